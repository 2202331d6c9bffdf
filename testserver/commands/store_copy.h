// Moves a whole store into an empty one of either kind (tktest-server copy):
// every table, row for row, in batches of one transaction each, so that an
// interrupted copy resumes where its target stops. The allocation state is
// the tables themselves (the serial numbers and MAC addresses on record),
// so the target hands out the numbers after the source's last.
//
// While the copy runs, the target carries a mark (store_backend.h) that
// keeps servers from opening it; the mark names the source by a fingerprint
// of its contents, and only a copy of the same, unchanged source resumes.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "testserver/store/store.h"

struct CopyOptions {
  bool fromPostgres = false;
  bool toPostgres = false;
  size_t batchRows = 5000;  // rows per transaction
  size_t stopAfter = 0;     // stop after this many batches (0: never), as an interruption would
};

struct CopyProgress {
  std::string table;
  int64_t done = 0;   // rows of the table in the target
  int64_t total = 0;  // rows of the table in the source
};

enum class CopyResult { kDone, kRefused, kFailed, kStopped };

// Copies `from` into `to` (opened with copyTarget). *message says why when
// refused or failed. `progress` is called after each batch and when a
// table is done.
CopyResult CopyStore(Store& from, Store& to, const CopyOptions& options,
                     const std::function<void(const CopyProgress&)>& progress, bool* resumed, int64_t* rows,
                     std::string* message);

// The rows of each table, in the same terms for both kinds (the daily
// counts added up over PostgreSQL's shards). False on a failed read.
bool CountTables(Store& store, std::vector<std::pair<std::string, int64_t>>* counts);

// Deletes the copy's mark: the target may be served.
bool FinishCopy(Store& to, std::string* message);

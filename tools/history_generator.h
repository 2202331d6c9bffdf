// A production history for tests and benchmarks: N devices over D days on
// S stations, with a production line's failure mix, sent through the test
// server's ingest code (the lines a station sends, parsed and stored as
// the server stores them). What it put in is returned, so that queries can
// be checked against it.
#pragma once
#include <cstdint>
#include <map>
#include <string>

#include "testserver/vocabulary/records.h"
#include "testserver/store/store.h"

struct HistoryOptions {
  int devices = 100;
  int days = 10;
  int stations = 3;              // station numbers 0x1701, 0x1702, ...; the last one drifts
  uint64_t seed = 1;
  TimeUs start = 1767225600LL * 1000000;  // 2026-01-01T00:00:00Z
  uint64_t firstSerial = 470010002;
  size_t batch = 500;            // requests per transaction (1: one each, as the server does)
  bool allocateSerials = false;  // hand the serial numbers out through the store first
};

// The failure mix: each run fails at most one of these rows, with this
// probability; a device that failed is retested (80 %, then 50 %).
struct HistoryFailure {
  int row;                       // index in the station's step list
  const char* level;             // "Fatal" stops the line after the row
  const char* details;
  double probability;
};
extern const HistoryFailure kHistoryFailures[5];

struct HistoryTruth {
  int64_t runs = 0;
  int64_t failedRuns = 0;
  int64_t devices = 0;
  int64_t firstPassDevices = 0;
  int64_t finalPassDevices = 0;
  int64_t calSets = 0;
  std::map<std::string, int64_t> stepRuns;      // rows sent per step name
  std::map<std::string, int64_t> stepFailures;  // of them not "Passed"
  TimeUs first = 0, last = 0;                   // times of the first and last run
  uint64_t lastSerial = 0;
};

// 0, or a StoreCode from the store.
int GenerateHistory(Store& store, const HistoryOptions& options, HistoryTruth* truth);

// The 32 names of the station's list, in order.
extern const char* const kHistoryStepNames[32];

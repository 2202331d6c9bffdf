// The store's backend on PostgreSQL, for several test servers in front of one
// database: the same records and answers as the SQLite file. Each call
// borrows a connection of a pool; a connection lost with the database
// server is replaced on a later call, so a server survives a restart of
// PostgreSQL (calls in between fail with kStoreFailed).
//
// Station texts (names, details, raw lines, point names and texts) are kept
// as bytea: PostgreSQL's text must be valid in the database's encoding and
// cannot hold NUL, while the store keeps what a station sent byte for byte.
#pragma once
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "testserver/postgres/postgres_connection.h"
#include "testserver/store/store_backend.h"

class PostgresBackend : public StoreBackend {
 public:
  int Open(const std::string& db, std::string* error) override;  // postgres_schema.cpp
  int SchemaVersionOnDisk(int* version) override;                // postgres_schema.cpp
  int CheckHealth(std::string* error) override;
  std::string LastError() override;
  int Allocate(bool serial, Range range, uint32_t station, uint64_t device, TimeUs time, uint64_t* value) override;
  int Ingest(const IngestRequest& request, IngestResult* result) override;
  int IngestMany(const std::vector<IngestRequest>& requests, std::vector<IngestResult>* results) override;
  int Read(const std::function<bool(ReadSession&)>& body) override;            // postgres_sessions.cpp
  int Write(const std::function<WriteOutcome(WriteSession&)>& body) override;  // postgres_sessions.cpp

  // One request's records (tk_ingest) on c, inside its transaction: one row
  // of run_id and cal_set_id (0 for none).
  static PgResult RunIngest(PgConnection& c, const IngestRequest& request);

 private:
  // The sequence of a range, created at its first use (postgres_writes.cpp).
  bool PrepareSequence(bool serial, Range range, std::string* name);
  // Schema (postgres_schema.cpp), inside the set-up transaction.
  bool CreateSchema(PgConnection& c, std::string* error);
  bool AddRecordColumns(PgConnection& c, int version, std::string* error);
  bool FillSeenMacs(PgConnection& c, std::string* error);

  std::unique_ptr<PgPool> pool_;
  std::mutex mutex_;
  std::set<std::string> sequences_;  // allocation sequences known to exist
  std::string lastError_;            // of the last failed call (under mutex_)
  void NoteError(const std::string& error);
};

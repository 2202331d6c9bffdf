// The store on PostgreSQL, for several test servers in front of one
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

#include "testserver/postgres_connection.h"
#include "testserver/store.h"

class PostgresStore : public Store {
 public:
  int Open(const std::string& db, std::string* error) override;
  int SchemaVersionOnDisk(int* version) override;
  int AllocateSerial(Range range, uint32_t station, TimeUs time, uint64_t* value) override;
  int AllocateMac(Range range, uint32_t station, uint64_t device, TimeUs time, uint64_t* value) override;
  int Ingest(const IngestRequest& request, IngestResult* result) override;
  int IngestUploaded(const UploadedRecord& record, UploadResult* result) override;  // postgres_store_upload.cpp
  int IngestMany(const std::vector<IngestRequest>& requests, std::vector<IngestResult>* results) override;
  int ListRuns(const RunFilter& filter, std::vector<RunSummary>* runs) override;
  int GetRun(int64_t id, RunDetail* run) override;
  int ExportSteps(const RunFilter& filter, const std::function<bool(const StepExportRow&)>& sink) override;
  int ExportCalPoints(const RunFilter& filter, const std::function<bool(const CalPointExportRow&)>& sink) override;
  int Yield(const YieldQuery& query, YieldReport* report) override;
  int ListDevices(std::vector<DeviceSummary>* devices) override;
  int GetDevice(uint64_t id, DeviceHistory* device) override;
  int ListSerials(std::vector<uint64_t>* serials) override;
  int CheckHealth(std::string* error) override;
  std::string LastError() override;
  int ReadQuery(const std::string& sql, const std::vector<SqlValue>& params,
                const std::function<bool(const SqlRow&)>& sink) override;

 private:
  int Allocate(bool serial, Range range, uint32_t station, uint64_t device, TimeUs time, uint64_t* value);
  // The sequence of a range, created at its first use (postgres_store.cpp).
  bool PrepareSequence(bool serial, Range range, std::string* name);
  // One request's records (tk_ingest) on c, inside its transaction: one row
  // of run_id and cal_set_id (0 for none).
  static PgResult RunIngest(PgConnection& c, const IngestRequest& request);
  // Schema (postgres_store_schema.cpp), inside the set-up transaction.
  bool CreateSchema(PgConnection& c, std::string* error);
  bool AddRecordColumns(PgConnection& c, int version, std::string* error);
  bool FillSeenMacs(PgConnection& c, std::string* error);
  // A read-only transaction on one snapshot around a query; false when the
  // database could not be reached or a statement failed.
  bool ReadTransaction(const std::function<bool(PgConnection&)>& body);

  std::unique_ptr<PgPool> pool_;
  std::mutex mutex_;
  std::set<std::string> sequences_;  // allocation sequences known to exist
  std::string lastError_;            // of the last failed write (under mutex_)
  void NoteError(const PgResult& result);
};

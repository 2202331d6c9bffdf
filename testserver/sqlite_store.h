// The store in one SQLite file (WAL journal, synchronous FULL). Writes go
// through one connection under a mutex; queries through a second,
// read-only connection, so that a long query never holds up a station.
#pragma once
#include <mutex>
#include <string>

#include "testserver/sqlite_db.h"
#include "testserver/store.h"

class SqliteStore : public Store {
 public:
  int Open(const std::string& db, std::string* error) override;
  int SchemaVersionOnDisk(int* version) override;
  int AllocateSerial(Range range, uint32_t station, TimeUs time, uint64_t* value) override;
  int AllocateMac(Range range, uint32_t station, uint64_t device, TimeUs time, uint64_t* value) override;
  int Ingest(const IngestRequest& request, IngestResult* result) override;
  int IngestUploaded(const UploadedRecord& record, UploadResult* result) override;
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
                const std::function<bool(const SqlRow&)>& sink) override;  // sqlite_store_read_query.cpp

  // The file the first release's store is copied to before its upgrade
  // (the first name of "<db>.release1", "<db>.release1.2", ... not taken).
  static std::string BackupPath(const std::string& db);

 private:
  // Inside an open write transaction (sqlite_store.cpp).
  bool EnsureStation(uint32_t station, TimeUs time);
  bool EnsureDevice(uint64_t device);
  bool NoteSeenMac(uint64_t mac, uint64_t device, TimeUs time);
  // The table of MAC addresses reported on devices, added to a store of
  // this schema version that lacks it and filled from its runs.
  int EnsureSeenMacs(std::string* error);
  bool InsertCalSet(const CalSetRecord& cal, int64_t* id);
  bool IngestOne(const IngestRequest& request, IngestResult* result);
  bool UpdateDevice(const RunRecord& run);
  bool InsertRun(const RunRecord& run, int64_t calSetBefore, int64_t* id);
  int Allocate(bool serial, Range range, uint32_t station, uint64_t device, TimeUs time, uint64_t* value);
  // Schema (sqlite_store_schema.cpp).
  int CreateSchema();
  int UpgradeFromRelease1(const std::string& path, std::string* error);
  int UpgradeFrom2(std::string* error);
  // Uploaded records (sqlite_store_upload.cpp), inside the write transaction.
  bool ClaimLine(const char* table, const std::string& raw, uint64_t device, uint32_t station,
                 const UploadedRecord& record, int64_t* id);
  // Reads inside a read transaction (sqlite_store_queries.cpp).
  bool ReadCalSet(SqliteDb& db, CalSet* set);
  // The read connection's snapshot: BEGIN / COMMIT around a query.
  struct ReadTransaction;

  // Keeps the database's message of a failed write (under writeMutex_).
  bool Failed();
  std::string lastError_;
  SqliteDb writer_;
  SqliteDb reader_;
  std::mutex writeMutex_;
  std::mutex readMutex_;
};

// The store in one SQLite file (WAL journal, synchronous FULL). Writes go
// through one connection under a mutex; reads through a second, read-only
// connection, so that a long query never holds up a station.
#pragma once
#include <mutex>
#include <string>

#include "testserver/sqlite/sqlite_db.h"
#include "testserver/store/store_backend.h"

class SqliteBackend : public StoreBackend {
 public:
  int Open(const std::string& db, std::string* error) override;   // sqlite_schema.cpp
  int SchemaVersionOnDisk(int* version) override;                 // sqlite_schema.cpp
  int CheckHealth(std::string* error) override;
  std::string LastError() override;
  int Allocate(bool serial, Range range, uint32_t station, uint64_t device, TimeUs time, uint64_t* value) override;
  int Ingest(const IngestRequest& request, IngestResult* result) override;
  int IngestMany(const std::vector<IngestRequest>& requests, std::vector<IngestResult>* results) override;
  int Read(const std::function<bool(ReadSession&)>& body) override;            // sqlite_sessions.cpp
  int Write(const std::function<WriteOutcome(WriteSession&)>& body) override;  // sqlite_sessions.cpp

  // The file the first release's store is copied to before its upgrade
  // (the first name of "<db>.release1", "<db>.release1.2", ... not taken).
  static std::string BackupPath(const std::string& db);

 private:
  friend class SqliteWriteSession;
  // Inside an open write transaction (sqlite_writes.cpp).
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
  // Schema (sqlite_schema.cpp).
  int CreateSchema();
  int UpgradeFromRelease1(const std::string& path, std::string* error);
  int UpgradeFrom2(std::string* error);

  // Keeps the reason of a failed call for LastError.
  void NoteError(const std::string& error);
  // Keeps the write connection's message (under writeMutex_).
  bool Failed();
  std::mutex errorMutex_;
  std::string lastError_;
  SqliteDb writer_;
  SqliteDb reader_;
  std::mutex writeMutex_;
  std::mutex readMutex_;
};

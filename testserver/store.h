// The test server's store: one interface, one implementation per database
// (sqlite_store.cpp; the backend is chosen from the --db value in
// store_backends.cpp). Every operation returns a StoreCode; no exception
// leaves the store. An implementation is safe to call from several threads.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testserver/records.h"

enum StoreCode : int {
  kStoreOk = 0,
  kStoreNotFound = 1,    // no such run / device
  kStoreExhausted = 2,   // the range has no value left
  kStoreFailed = 3,      // the database refused; nothing of the call was kept
};

// The schema version this release writes (the first release had no version
// record and counts as 1).
constexpr int kSchemaVersion = 3;

// What the old `show` printed, kept for the callers that read a device back.
struct DeviceInfo {
  uint64_t id = 0;
  uint64_t serial = 0;                 // 0 when none was handed out for it
  std::vector<uint64_t> macs;
  std::vector<std::string> results;    // "time station kind {...}" (time ISO 8601 UTC)
  std::vector<std::string> calPoints;  // each point's text as the station sent it
};

// A parameter of a read query, or a column of its rows.
struct SqlValue {
  enum Kind { kNull, kInt, kReal, kText } kind = kNull;
  int64_t integer = 0;
  double real = 0;
  std::string text;
  static SqlValue Int(int64_t value) { return {kInt, value, 0, {}}; }
  static SqlValue Text(std::string value) { return {kText, 0, 0, std::move(value)}; }
};
using SqlRow = std::vector<SqlValue>;

class Store {
 public:
  virtual ~Store() = default;

  // Opens (creating) the store; an older schema is upgraded in place first.
  // *error says why on failure.
  virtual int Open(const std::string& db, std::string* error) = 0;
  virtual int SchemaVersionOnDisk(int* version) = 0;

  // One transaction each, committed before they return. `device` 0: the
  // MAC's device is not known yet (IngestRequest::ownerlessMacs).
  virtual int AllocateSerial(Range range, uint32_t station, TimeUs time, uint64_t* value) = 0;
  virtual int AllocateMac(Range range, uint32_t station, uint64_t device, TimeUs time, uint64_t* value) = 0;
  // Stores one request's records in one transaction, committed before it
  // returns.
  virtual int Ingest(const IngestRequest& request, IngestResult* result) = 0;
  // Stores a station's run record delivered later, in one transaction: each
  // of its lines is stored as if it had arrived, marked uploaded, unless the
  // store holds it already (upload.h says how that is recognised); a record
  // delivered before stores nothing. A backend without it refuses
  // (kStoreFailed).
  virtual int IngestUploaded(const UploadedRecord& record, UploadResult* result);
  // Several requests in one transaction (a batch of uploaded or generated
  // runs); all are kept or none. calSetBefore of a request may only name a
  // set stored before the batch.
  virtual int IngestMany(const std::vector<IngestRequest>& requests, std::vector<IngestResult>* results) = 0;

  // Newest first.
  virtual int ListRuns(const RunFilter& filter, std::vector<RunSummary>* runs) = 0;
  virtual int GetRun(int64_t id, RunDetail* run) = 0;
  // Stream the records in time order; the sink returns false to stop.
  virtual int ExportSteps(const RunFilter& filter, const std::function<bool(const StepExportRow&)>& sink) = 0;
  virtual int ExportCalPoints(const RunFilter& filter,
                              const std::function<bool(const CalPointExportRow&)>& sink) = 0;
  virtual int Yield(const YieldQuery& query, YieldReport* report) = 0;
  // By identifier.
  virtual int ListDevices(std::vector<DeviceSummary>* devices) = 0;
  virtual int GetDevice(uint64_t id, DeviceHistory* device) = 0;
  virtual int ListSerials(std::vector<uint64_t>* serials) = 0;

  // Start-up check: the store can be read and written and is sound (SQLite:
  // its quick check). kStoreOk, or kStoreFailed with *error saying why. A
  // backend without a check of its own passes.
  virtual int CheckHealth(std::string* error) {
    (void)error;
    return kStoreOk;
  }
  // What the database said when the last write failed, for the log.
  virtual std::string LastError() { return ""; }
  // A read-only query of the dashboard's own (pareto, calibration values):
  // SQL that SQLite and PostgreSQL both accept, on the tables of the schema,
  // with parameters written ?1, ?2 ... bound from `params`. Each row goes to
  // the sink in order; the sink returns false to stop. One snapshot. A
  // backend without it answers kStoreFailed.
  virtual int ReadQuery(const std::string& sql, const std::vector<SqlValue>& params,
                        const std::function<bool(const SqlRow&)>& sink) {
    (void)sql, (void)params, (void)sink;
    return kStoreFailed;
  }

  // Conveniences on the queries above.
  bool Device(uint64_t id, DeviceInfo* info);
  std::vector<uint64_t> Devices();
  std::vector<uint64_t> AllSerials();
};

// The backend for a --db value (a file name: SQLite), not yet opened.
std::unique_ptr<Store> MakeStore(const std::string& db);
// MakeStore and Open; null with *error on failure.
std::unique_ptr<Store> OpenStore(const std::string& db, std::string* error);

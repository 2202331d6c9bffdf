// The test server's store: the factory's rules written once (what a query
// answers, how an upload is matched, how a yield window splits into days),
// above one backend per database (store_backend.h: sqlite/, postgres/;
// backends/ picks one from the --db value). Every operation returns a
// StoreCode; no exception leaves the store. Safe to call from several
// threads.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testserver/store/store_backend.h"
#include "testserver/vocabulary/records.h"

// What the old `show` printed, kept for the callers that read a device back.
struct DeviceInfo {
  uint64_t id = 0;
  uint64_t serial = 0;                 // 0 when none was handed out for it
  std::vector<uint64_t> macs;
  std::vector<std::string> results;    // "time station kind {...}" (time ISO 8601 UTC)
  std::vector<std::string> calPoints;  // each point's text as the station sent it
};

class Store {
 public:
  explicit Store(std::unique_ptr<StoreBackend> backend) : backend_(std::move(backend)) {}

  // Opens (creating) the store; an older schema is upgraded in place first.
  // *error says why on failure.
  int Open(const std::string& db, std::string* error) { return backend_->Open(db, error); }
  int SchemaVersionOnDisk(int* version) { return backend_->SchemaVersionOnDisk(version); }

  // One transaction each, committed before they return. `device` 0: the
  // MAC's device is not known yet (IngestRequest::ownerlessMacs).
  int AllocateSerial(Range range, uint32_t station, TimeUs time, uint64_t* value) {
    return backend_->Allocate(true, range, station, 0, time, value);
  }
  int AllocateMac(Range range, uint32_t station, uint64_t device, TimeUs time, uint64_t* value) {
    return backend_->Allocate(false, range, station, device, time, value);
  }
  // Stores one request's records in one transaction, committed before it
  // returns.
  int Ingest(const IngestRequest& request, IngestResult* result) { return backend_->Ingest(request, result); }
  // Stores a station's run record delivered later, in one transaction: each
  // of its lines is stored as if it had arrived, marked uploaded, unless the
  // store holds it already (upload.h says how that is recognised); a record
  // delivered before stores nothing (store_upload.cpp).
  int IngestUploaded(const UploadedRecord& record, UploadResult* result);
  // Several requests in one transaction (a batch of uploaded or generated
  // runs); all are kept or none. calSetBefore of a request may only name a
  // set stored before the batch.
  int IngestMany(const std::vector<IngestRequest>& requests, std::vector<IngestResult>* results) {
    return backend_->IngestMany(requests, results);
  }

  // The queries (store_queries.cpp, store_yield.cpp), each on one snapshot.
  // A read that fails anywhere makes the whole call kStoreFailed, with an
  // empty answer.
  // Newest first.
  int ListRuns(const RunFilter& filter, std::vector<RunSummary>* runs);
  int GetRun(int64_t id, RunDetail* run);
  // Stream the records in time order; the sink returns false to stop. Rows
  // handed to the sink before a failure stay handed out: the caller learns
  // of the failure from the result.
  int ExportSteps(const RunFilter& filter, const std::function<bool(const StepExportRow&)>& sink);
  int ExportCalPoints(const RunFilter& filter, const std::function<bool(const CalPointExportRow&)>& sink);
  int Yield(const YieldQuery& query, YieldReport* report);
  // By identifier.
  int ListDevices(std::vector<DeviceSummary>* devices);
  int GetDevice(uint64_t id, DeviceHistory* device);
  int ListSerials(std::vector<uint64_t>* serials);

  // Start-up check: the store can be read and written and is sound (SQLite:
  // its quick check). kStoreOk, or kStoreFailed with *error saying why.
  int CheckHealth(std::string* error) { return backend_->CheckHealth(error); }
  // What the database said when the last call failed, for the log.
  std::string LastError() { return backend_->LastError(); }
  // A read-only query of the dashboard's own (pareto, calibration values):
  // SQL that SQLite and PostgreSQL both accept, on the tables of the schema,
  // with parameters written ?1, ?2 ... bound from `params`. Each row goes to
  // the sink in order; the sink returns false to stop. One snapshot.
  int ReadQuery(const std::string& sql, const std::vector<SqlValue>& params,
                const std::function<bool(const SqlRow&)>& sink);

  // Conveniences on the queries above. ReadDevice: kStoreOk, kStoreNotFound
  // or kStoreFailed; Device: true when it was read.
  int ReadDevice(uint64_t id, DeviceInfo* info);
  bool Device(uint64_t id, DeviceInfo* info) { return ReadDevice(id, info) == kStoreOk; }
  std::vector<uint64_t> Devices();
  std::vector<uint64_t> AllSerials();

 private:
  std::unique_ptr<StoreBackend> backend_;
};

// What a database gives the store core (store.h): statements and their rows
// inside a read snapshot or a write transaction, the ingest of one request,
// the allocation of a number, and its own set-up and checks. Every rule of
// the factory (what a query answers, how an upload is matched, how a yield
// window splits into days) lives in the core, above these primitives; a
// backend keeps only what its database does differently.
//
// Statements are written once for both databases: SQL that SQLite and
// PostgreSQL both accept, parameters written ?1, ?2 ... and numbered
// without gaps (PostgreSQL types each one from its use).
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "testserver/vocabulary/records.h"

enum StoreCode : int {
  kStoreOk = 0,
  kStoreNotFound = 1,    // no such run / device
  kStoreExhausted = 2,   // the range has no value left
  kStoreFailed = 3,      // the database refused; nothing of the call was kept
};

// The schema version this release writes (the first release had no version
// record and counts as 1).
constexpr int kSchemaVersion = 3;
// A row of schema_version below zero marks a store that `tktest-server
// copy` is filling (its value names the source); the copy deletes it once
// the copy is complete and checked.

// A parameter of a statement, or a column of its rows.
struct SqlValue {
  enum Kind { kNull, kInt, kReal, kText } kind = kNull;
  int64_t integer = 0;
  double real = 0;
  std::string text;
  // A parameter compared with a column that keeps a station's text byte
  // for byte (raw lines: a BLOB in SQLite, bytea in PostgreSQL).
  bool bytes = false;
  static SqlValue Int(int64_t value) { return {kInt, value, 0, {}}; }
  static SqlValue U64(uint64_t value) { return Int(static_cast<int64_t>(value)); }
  static SqlValue Real(double value) { return {kReal, 0, value, {}}; }
  static SqlValue Text(std::string value) { return {kText, 0, 0, std::move(value)}; }
  static SqlValue Bytes(std::string value) { return {kText, 0, 0, std::move(value), true}; }
};
using SqlRow = std::vector<SqlValue>;

// The current row of a statement. Identifiers above 2^63 come back as
// negative integers (U64 restores them); a station's text comes back byte
// for byte; NULL reads as 0 or "".
class RowReader {
 public:
  virtual ~RowReader() = default;
  virtual int Columns() const = 0;
  virtual bool IsNull(int column) const = 0;
  virtual int64_t Int(int column) const = 0;  // integers, sums and booleans (0 or 1)
  virtual double Real(int column) const = 0;
  virtual std::string Text(int column) const = 0;
  virtual SqlValue Value(int column) const = 0;  // as the column's type says
  uint64_t U64(int column) const { return static_cast<uint64_t>(Int(column)); }
};

// The sink of a statement's rows: false stops the statement (not a failure).
using RowSink = std::function<bool(const RowReader&)>;

class ReadSession {
 public:
  virtual ~ReadSession() = default;
  // Runs one statement and hands each row to the sink. True only when the
  // statement ran to its end (or the sink stopped it) without an error: a
  // read that fails after some rows is a failure, never a short answer.
  // `stream`: the rows may be many (an export), read a part at a time.
  virtual bool Query(const std::string& sql, const std::vector<SqlValue>& params, const RowSink& sink,
                     bool stream = false) = 0;
  // What the database said about the statement that failed.
  virtual std::string Error() const = 0;
};

class WriteSession : public ReadSession {
 public:
  // One request's records, as StoreBackend::Ingest stores them, inside this
  // transaction.
  virtual bool Ingest(const IngestRequest& request, IngestResult* result) = 0;
  // Appended to a SELECT whose row the transaction is about to change, so
  // that a concurrent transaction of another server waits for it
  // (" FOR UPDATE" on PostgreSQL; SQLite takes one writer at a time).
  virtual const char* LockRows() const = 0;
  // The reason of a failure the database did not see (for LastError).
  virtual void Refuse(const std::string& why) = 0;
};

// How a write transaction ends.
enum class WriteOutcome { kCommit, kRollback, kFailed };

class StoreBackend {
 public:
  virtual ~StoreBackend() = default;

  virtual int Open(const std::string& db, std::string* error) = 0;
  virtual int SchemaVersionOnDisk(int* version) = 0;
  virtual int CheckHealth(std::string* error) = 0;
  // What the database said when the last call failed, for the log.
  virtual std::string LastError() = 0;

  // The next free serial number (serial) or MAC address of the range,
  // handed out to station (and device, 0 when not known yet) in one
  // committed transaction.
  virtual int Allocate(bool serial, Range range, uint32_t station, uint64_t device, TimeUs time,
                       uint64_t* value) = 0;
  // One request's records in one committed transaction; several in one.
  virtual int Ingest(const IngestRequest& request, IngestResult* result) = 0;
  virtual int IngestMany(const std::vector<IngestRequest>& requests, std::vector<IngestResult>* results) = 0;

  // Runs body inside one read-only snapshot. kStoreOk when body returned
  // true and the snapshot ended cleanly; kStoreFailed otherwise. A backend
  // may run body again after a lost connection (body starts its answer
  // afresh each time).
  virtual int Read(const std::function<bool(ReadSession&)>& body) = 0;
  // Runs body inside one write transaction and commits it when it returns
  // kCommit. kStoreOk for a commit or a rollback body chose; kStoreFailed
  // (the reason kept for LastError) otherwise. A backend may run body
  // again after a serialization failure.
  virtual int Write(const std::function<WriteOutcome(WriteSession&)>& body) = 0;
};

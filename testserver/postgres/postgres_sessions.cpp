// The PostgreSQL backend's statements for the store core: the core's ?N
// parameters become $N, station texts kept as bytea come back as their
// bytes, reads run in a read-only transaction on one snapshot, and a long
// read (an export) goes through a cursor, a few thousand rows at a time, so
// that millions of rows do not sit in memory.
#include <cstdio>

#include "testserver/postgres/postgres_backend.h"

namespace {

constexpr int kFetchRows = 5000;

// Type OIDs of PostgreSQL's built-in types (pg_type.h).
constexpr uint32_t kBoolOid = 16, kByteaOid = 17, kInt8Oid = 20, kInt2Oid = 21, kInt4Oid = 23, kOidOid = 26,
                   kFloat4Oid = 700, kFloat8Oid = 701, kNumericOid = 1700;

// ?N outside string literals and quoted names becomes $N.
std::string Numbered(const std::string& sql) {
  std::string out;
  out.reserve(sql.size());
  char quote = 0;
  for (char c : sql) {
    if (quote != 0) {
      if (c == quote) quote = 0;
      out.push_back(c);
    } else if (c == '\'' || c == '"') {
      quote = c;
      out.push_back(c);
    } else {
      out.push_back(c == '?' ? '$' : c);
    }
  }
  return out;
}

PgParam Param(const SqlValue& value) {
  switch (value.kind) {
    case SqlValue::kNull: return PgParam();
    case SqlValue::kInt: return PgParam(value.integer);
    case SqlValue::kReal: {
      char text[32];
      snprintf(text, sizeof text, "%.17g", value.real);
      return PgParam(std::string(text));
    }
    case SqlValue::kText:
      // Sent as bytes: compared with a bytea column (a station text) or a
      // text column alike, whatever bytes it holds.
      return PgParam::Bytes(value.text);
  }
  return PgParam();
}

class PgRow : public RowReader {
 public:
  PgRow(const PgResult& result, int row) : result_(result), row_(row) {}
  int Columns() const override { return result_.columns(); }
  bool IsNull(int column) const override { return result_.IsNull(row_, column); }
  int64_t Int(int column) const override {
    return result_.type(column) == kBoolOid ? (result_.Bool(row_, column) ? 1 : 0) : result_.Int(row_, column);
  }
  double Real(int column) const override { return result_.Double(row_, column); }
  std::string Text(int column) const override {
    return result_.type(column) == kByteaOid ? result_.Bytes(row_, column) : result_.Text(row_, column);
  }
  SqlValue Value(int column) const override {
    if (IsNull(column)) return SqlValue{};
    switch (result_.type(column)) {
      case kBoolOid:
      case kInt2Oid:
      case kInt4Oid:
      case kInt8Oid:
      case kOidOid: return SqlValue::Int(Int(column));
      case kFloat4Oid:
      case kFloat8Oid:
      case kNumericOid: return SqlValue::Real(Real(column));
      default: return SqlValue::Text(Text(column));
    }
  }
  void At(int row) { row_ = row; }

 private:
  const PgResult& result_;
  int row_;
};

}  // namespace

// Statements on one connection inside the backend's transaction; the
// failed statement's result is kept for the error and for the transaction's
// decision to run again.
class PgSession : public WriteSession {
 public:
  explicit PgSession(PgConnection& c) : c_(c) {}

  bool Query(const std::string& sql, const std::vector<SqlValue>& params, const RowSink& sink,
             bool stream) override {
    std::vector<PgParam> values;
    values.reserve(params.size());
    for (const SqlValue& value : params) values.push_back(Param(value));
    if (!stream) {
      PgResult result = c_.Exec(Numbered(sql), values);
      if (!result.ok()) return Fail(std::move(result));
      PgRow row(result, 0);
      for (int r = 0; r < result.rows(); ++r) {
        row.At(r);
        if (sink && !sink(row)) break;
      }
      return true;
    }
    const std::string cursor = "tk_rows_" + std::to_string(++cursors_);
    PgResult declared = c_.Exec("DECLARE " + cursor + " NO SCROLL CURSOR FOR " + Numbered(sql), values);
    if (!declared.ok()) return Fail(std::move(declared));
    for (;;) {
      PgResult part = c_.Exec("FETCH " + std::to_string(kFetchRows) + " FROM " + cursor);
      if (!part.ok()) return Fail(std::move(part));
      PgRow row(part, 0);
      for (int r = 0; r < part.rows(); ++r) {
        row.At(r);
        if (sink && !sink(row)) return true;
      }
      if (part.rows() < kFetchRows) return true;
    }
  }
  std::string Error() const override { return refusal_.empty() ? failed_.error() : refusal_; }
  bool Ingest(const IngestRequest& request, IngestResult* result) override {
    PgResult stored = PostgresBackend::RunIngest(c_, request);
    if (!stored.ok() || stored.rows() != 1) return Fail(std::move(stored));
    result->runId = stored.Int(0, 0);
    result->calSetId = stored.Int(0, 1);
    return true;
  }
  const char* LockRows() const override { return " FOR UPDATE"; }
  void Refuse(const std::string& why) override { refusal_ = why; }

  // A deadlock or serialization failure: the transaction may run again.
  bool Retry() const { return refusal_.empty() && failed_.retry(); }

 private:
  bool Fail(PgResult result) {
    failed_ = std::move(result);
    return false;
  }

  PgConnection& c_;
  PgResult failed_;
  std::string refusal_;
  int cursors_ = 0;
};

int PostgresBackend::Read(const std::function<bool(ReadSession&)>& body) {
  if (!pool_) return kStoreFailed;
  std::string error;
  bool ok = pool_->Transaction(
      [&](PgConnection& c) {
        PgSession session(c);
        if (body(session)) return PgOutcome::kCommit;
        error = session.Error();
        // A connection lost with the database server: the snapshot is
        // taken again once, on a new connection.
        return c.connected() ? PgOutcome::kFailed : PgOutcome::kRetry;
      },
      "ISOLATION LEVEL REPEATABLE READ, READ ONLY");
  if (!ok) NoteError(error.empty() ? "the read did not end cleanly (the connection to PostgreSQL broke)" : error);
  return ok ? kStoreOk : kStoreFailed;
}

int PostgresBackend::Write(const std::function<WriteOutcome(WriteSession&)>& body) {
  if (!pool_) return kStoreFailed;
  std::string error;
  bool ok = pool_->Transaction([&](PgConnection& c) {
    PgSession session(c);
    WriteOutcome outcome = body(session);
    if (outcome == WriteOutcome::kCommit) return PgOutcome::kCommit;
    if (outcome == WriteOutcome::kRollback) return PgOutcome::kRollback;
    error = session.Error();
    // A lost connection ends the call with the storage status; a deadlock
    // or serialization failure (rolled back by the server) runs it again.
    return session.Retry() ? PgOutcome::kRetry : PgOutcome::kFailed;
  });
  if (!ok) NoteError(error.empty() ? "the transaction did not commit (the connection to PostgreSQL broke)" : error);
  return ok ? kStoreOk : kStoreFailed;
}

// The SQLite backend's statements for the store core: reads on the read
// connection inside one read transaction (one snapshot), writes on the write
// connection inside BEGIN IMMEDIATE; every statement stepped to its end and
// reset before its transaction ends.
#include "testserver/sqlite/sqlite_backend.h"

#include "testserver/store/ingest.h"

namespace {

// Reads the current row of a statement while it is being stepped. It holds the statement without
// owning it, so its values last only until the next step or reset.
class SqliteRow : public RowReader {
 public:
  explicit SqliteRow(sqlite3_stmt* statement) : statement_(statement) {}
  int Columns() const override { return sqlite3_column_count(statement_); }
  bool IsNull(int column) const override { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }
  int64_t Int(int column) const override { return sqlite3_column_int64(statement_, column); }
  double Real(int column) const override { return sqlite3_column_double(statement_, column); }
  // Reads the column as a blob, so the stored bytes come back unchanged, embedded zero bytes
  // included. A NULL or zero-length value gives an empty string.
  std::string Text(int column) const override {
    const void* bytes = sqlite3_column_blob(statement_, column);
    int size = sqlite3_column_bytes(statement_, column);
    return bytes != nullptr && size > 0 ? std::string(static_cast<const char*>(bytes), static_cast<size_t>(size))
                                        : std::string();
  }
  // Integer and real columns keep their type, and NULL gives a value-initialized SqlValue. Text
  // and blob columns both come back as text.
  SqlValue Value(int column) const override {
    switch (sqlite3_column_type(statement_, column)) {
      case SQLITE_INTEGER: return SqlValue::Int(Int(column));
      case SQLITE_FLOAT: return SqlValue::Real(Real(column));
      case SQLITE_NULL: return SqlValue{};
      default: return SqlValue::Text(Text(column));
    }
  }

 private:
  sqlite3_stmt* statement_;
};

// Every value is bound with SQLITE_TRANSIENT, so SQLite copies the bytes and the caller's string
// may go away before the statement is stepped.
void Bind(sqlite3_stmt* statement, int index, const SqlValue& value) {
  switch (value.kind) {
    case SqlValue::kNull: sqlite3_bind_null(statement, index); break;
    case SqlValue::kInt: sqlite3_bind_int64(statement, index, value.integer); break;
    case SqlValue::kReal: sqlite3_bind_double(statement, index, value.real); break;
    // A text value marked as bytes is bound as a blob, any other as text. Both pass the byte
    // length, so no terminating zero is needed.
    case SqlValue::kText:
      if (value.bytes)
        sqlite3_bind_blob(statement, index, value.text.data(), static_cast<int>(value.text.size()), SQLITE_TRANSIENT);
      else
        sqlite3_bind_text(statement, index, value.text.data(), static_cast<int>(value.text.size()), SQLITE_TRANSIENT);
      break;
  }
}

// One statement on db, every row to the sink; true when it ended without
// an error (or the sink stopped it).
bool RunStatement(SqliteDb& db, const std::string& sql, const std::vector<SqlValue>& params, const RowSink& sink) {
  SqliteQuery query(db, sql, true);
  // A statement that fails to prepare gives false before anything is bound.
  if (!query.ok()) return false;
  // Parameters bind in order from 1, so a list of three values fills ?1, ?2 and ?3.
  for (size_t i = 0; i < params.size(); ++i) Bind(query.statement(), static_cast<int>(i + 1), params[i]);
  SqliteRow row(query.statement());
  int code;
  // An empty sink is allowed; the rows are then stepped through and dropped.
  while ((code = query.Step()) == SQLITE_ROW)
    if (sink && !sink(row)) return true;
  // Any final code other than SQLITE_DONE, such as a busy or constraint error, gives false.
  return code == SQLITE_DONE;
}

class SqliteReadSession : public ReadSession {
 public:
  explicit SqliteReadSession(SqliteDb& db) : db_(db) {}
  // The trailing flag is not used by this backend.
  bool Query(const std::string& sql, const std::vector<SqlValue>& params, const RowSink& sink, bool) override {
    return RunStatement(db_, sql, params, sink);
  }
  std::string Error() const override { return db_.Error(); }

 private:
  SqliteDb& db_;
};

}  // namespace

// Runs statements on the backend's write connection, inside the transaction that Write opened, and
// hands ingest to the backend's IngestOne on that same transaction.
class SqliteWriteSession : public WriteSession {
 public:
  SqliteWriteSession(SqliteBackend& backend) : backend_(backend) {}
  bool Query(const std::string& sql, const std::vector<SqlValue>& params, const RowSink& sink, bool) override {
    return RunStatement(backend_.writer_, sql, params, sink);
  }
  // A reason given through Refuse takes the place of the connection's own message.
  std::string Error() const override { return refusal_.empty() ? backend_.writer_.Error() : refusal_; }
  bool Ingest(const IngestRequest& request, IngestResult* result) override {
    return backend_.IngestOne(request, result);
  }
  const char* LockRows() const override { return ""; }
  void Refuse(const std::string& why) override { refusal_ = why; }

 private:
  SqliteBackend& backend_;
  std::string refusal_;
};

// Holds readMutex_ for the whole snapshot. It returns kStoreFailed at once if the read connection
// has no handle.
int SqliteBackend::Read(const std::function<bool(ReadSession&)>& body) {
  std::lock_guard<std::mutex> lock(readMutex_);
  if (reader_.handle() == nullptr) return kStoreFailed;
  if (reader_.Exec("BEGIN") != SQLITE_OK) {
    NoteError(reader_.Error());
    return kStoreFailed;
  }
  SqliteReadSession session(reader_);
  bool ok = body(session);
  // The body's message is noted before COMMIT, so a later COMMIT failure does not hide it.
  if (!ok) NoteError(session.Error());
  // The end of the snapshot is checked too: nothing is answered from a
  // transaction that did not end cleanly.
  if (reader_.Exec("COMMIT") != SQLITE_OK) {
    // When the body already failed, its noted message is kept rather than replaced by the
    // COMMIT's.
    if (ok) NoteError(reader_.Error());
    reader_.Exec("ROLLBACK");
    return kStoreFailed;
  }
  return ok ? kStoreOk : kStoreFailed;
}

// kCommit with a successful COMMIT gives kStoreOk. kRollback rolls back and still gives kStoreOk.
// kFailed notes the session's error (a refusal first) and gives kStoreFailed. kCommit whose COMMIT
// fails notes the writer's error, rolls back and gives kStoreFailed.
int SqliteBackend::Write(const std::function<WriteOutcome(WriteSession&)>& body) {
  std::lock_guard<std::mutex> lock(writeMutex_);
  // The comma expression notes the writer's error and then returns kStoreFailed.
  if (writer_.Exec("BEGIN IMMEDIATE") != SQLITE_OK) return (Failed(), kStoreFailed);
  SqliteWriteSession session(*this);
  WriteOutcome outcome = body(session);
  if (outcome == WriteOutcome::kCommit && writer_.Exec("COMMIT") == SQLITE_OK) return kStoreOk;
  if (outcome == WriteOutcome::kFailed) NoteError(session.Error());
  else if (outcome == WriteOutcome::kCommit) Failed();
  writer_.Exec("ROLLBACK");
  return outcome == WriteOutcome::kRollback ? kStoreOk : kStoreFailed;
}

// SQLite connection and statement helpers.
#include "testserver/sqlite/sqlite_db.h"

// The statement comes from the connection's cache, keyed by the literal's address. The same text
// at two addresses gets two entries. It is not owned, so the destructor resets it instead of
// finalizing it.
SqliteQuery::SqliteQuery(SqliteDb& db, const char* sql) : db_(db) { statement_ = db.Cached(sql); }

// A failed prepare leaves the statement null. Binds then do nothing, and Step returns
// SQLITE_ERROR.
SqliteQuery::SqliteQuery(SqliteDb& db, const std::string& sql) : db_(db), owned_(true) {
  if (sqlite3_prepare_v2(db.handle(), sql.c_str(), -1, &statement_, nullptr) != SQLITE_OK) statement_ = nullptr;
}

// Kept returns null when the kept map is full or preparation fails. The query then falls back to
// an owned one-off statement.
SqliteQuery::SqliteQuery(SqliteDb& db, const std::string& sql, bool keep) : db_(db) {
  statement_ = keep ? db.Kept(sql) : nullptr;
  if (statement_ != nullptr) return;
  owned_ = true;
  if (sqlite3_prepare_v2(db.handle(), sql.c_str(), -1, &statement_, nullptr) != SQLITE_OK) statement_ = nullptr;
}

// Shared statements are reset and their bindings cleared, so the next user starts clean and no
// statement stays open.
SqliteQuery::~SqliteQuery() {
  if (statement_ == nullptr) return;
  if (owned_) {
    sqlite3_finalize(statement_);
  } else {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }
}

SqliteQuery& SqliteQuery::Bind(int index, int64_t value) {
  if (statement_ != nullptr) sqlite3_bind_int64(statement_, index, value);
  return *this;
}

SqliteQuery& SqliteQuery::Bind(int index, double value) {
  if (statement_ != nullptr) sqlite3_bind_double(statement_, index, value);
  return *this;
}

SqliteQuery& SqliteQuery::Bind(int index, const std::string& text) {
  if (statement_ != nullptr)
    sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  return *this;
}

SqliteQuery& SqliteQuery::BindBlob(int index, const std::string& bytes) {
  if (statement_ != nullptr)
    sqlite3_bind_blob(statement_, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
  return *this;
}

SqliteQuery& SqliteQuery::BindNull(int index) {
  if (statement_ != nullptr) sqlite3_bind_null(statement_, index);
  return *this;
}

int SqliteQuery::Step() { return statement_ != nullptr ? sqlite3_step(statement_) : SQLITE_ERROR; }

// Run discards rows. A statement giving two rows steps ROW, ROW, DONE and returns true. It is
// reset in every case.
bool SqliteQuery::Run() {
  int code;
  while ((code = Step()) == SQLITE_ROW) {
  }
  Reset();
  return code == SQLITE_DONE;
}

void SqliteQuery::Reset() {
  if (statement_ != nullptr) sqlite3_reset(statement_);
}

int64_t SqliteQuery::Int(int column) const { return sqlite3_column_int64(statement_, column); }
double SqliteQuery::Real(int column) const { return sqlite3_column_double(statement_, column); }
bool SqliteQuery::IsNull(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }

std::string SqliteQuery::Text(int column) const {
  // The column is read as a blob, so embedded NULs are kept. A NULL or empty value gives an empty
  // string.
  const void* data = sqlite3_column_blob(statement_, column);
  int size = sqlite3_column_bytes(statement_, column);
  return data != nullptr ? std::string(static_cast<const char*>(data), static_cast<size_t>(size)) : std::string();
}

SqliteDb::~SqliteDb() { Close(); }

int SqliteDb::Open(const std::string& path, int flags) {
  // Any previous connection and its statements are closed first. On failure, the handle
  // sqlite3_open_v2 sets is kept, so Error() can report its message.
  Close();
  int code = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
  if (code != SQLITE_OK) return code;
  // A locked database is waited on for up to 10 s before SQLITE_BUSY. Extended codes are off, so
  // callers compare plain codes.
  sqlite3_busy_timeout(db_, 10000);
  sqlite3_extended_result_codes(db_, 0);
  return SQLITE_OK;
}

void SqliteDb::Close() {
  // All statements are finalized before sqlite3_close, because sqlite3_close refuses to close
  // while prepared statements remain.
  for (auto& entry : cache_) sqlite3_finalize(entry.second);
  cache_.clear();
  for (auto& entry : kept_) sqlite3_finalize(entry.second);
  kept_.clear();
  if (db_ != nullptr) sqlite3_close(db_);
  db_ = nullptr;
}

int SqliteDb::Exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }

bool SqliteDb::HasTable(const char* name) {
  SqliteQuery query(*this, std::string("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1"));
  query.Bind(1, std::string(name));
  return query.Step() == SQLITE_ROW;
}

sqlite3_stmt* SqliteDb::Cached(const char* sql) {
  auto found = cache_.find(sql);
  if (found != cache_.end()) return found->second;
  sqlite3_stmt* statement = nullptr;
  // A failed prepare is not cached, so the same literal is prepared again at its next use.
  if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) != SQLITE_OK) return nullptr;
  cache_[sql] = statement;
  return statement;
}

sqlite3_stmt* SqliteDb::Kept(const std::string& sql) {
  auto found = kept_.find(sql);
  if (found != kept_.end()) return found->second;
  // Once the limit is reached, new texts get null, while texts already kept are still found above.
  if (kept_.size() >= kMaxKeptStatements) return nullptr;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v3(db_, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) != SQLITE_OK) {
    sqlite3_finalize(statement);
    return nullptr;
  }
  kept_[sql] = statement;
  return statement;
}

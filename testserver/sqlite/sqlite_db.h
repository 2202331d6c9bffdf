// A thin SQLite connection for the SQLite store: cached prepared statements
// that are always reset after use, so that no statement is still open when
// its transaction ends (an open statement keeps the write-ahead log from
// being checkpointed).
#pragma once
#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <string>

class SqliteDb;

constexpr size_t kMaxKeptStatements = 256;

// One use of a prepared statement: bind, step, read; reset when it goes out
// of scope (or at Reset()).
class SqliteQuery {
 public:
  SqliteQuery(SqliteDb& db, const char* sql);      // cached statement
  SqliteQuery(SqliteDb& db, const std::string& sql);  // one-off statement
  // A statement built at run time, kept prepared by its text (up to
  // kMaxKeptStatements of them; one-off beyond).
  SqliteQuery(SqliteDb& db, const std::string& sql, bool keep);
  ~SqliteQuery();
  SqliteQuery(const SqliteQuery&) = delete;
  SqliteQuery& operator=(const SqliteQuery&) = delete;

  bool ok() const { return statement_ != nullptr; }
  sqlite3_stmt* statement() const { return statement_; }
  SqliteQuery& Bind(int index, int64_t value);
  SqliteQuery& BindU64(int index, uint64_t value) { return Bind(index, static_cast<int64_t>(value)); }
  SqliteQuery& Bind(int index, double value);
  SqliteQuery& Bind(int index, const std::string& text);
  SqliteQuery& BindBlob(int index, const std::string& bytes);
  SqliteQuery& BindNull(int index);
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int Step();
  // Step until done: true when the statement finished without error.
  bool Run();
  void Reset();

  int64_t Int(int column) const;
  uint64_t U64(int column) const { return static_cast<uint64_t>(Int(column)); }
  double Real(int column) const;
  bool IsNull(int column) const;
  std::string Text(int column) const;  // every byte, NUL included

 private:
  SqliteDb& db_;
  sqlite3_stmt* statement_ = nullptr;
  bool owned_ = false;
};

class SqliteDb {
 public:
  SqliteDb() = default;
  ~SqliteDb();
  SqliteDb(const SqliteDb&) = delete;
  SqliteDb& operator=(const SqliteDb&) = delete;

  int Open(const std::string& path, int flags);
  void Close();
  sqlite3* handle() const { return db_; }
  int Exec(const char* sql);
  int Exec(const std::string& sql) { return Exec(sql.c_str()); }
  std::string Error() const { return db_ != nullptr ? sqlite3_errmsg(db_) : "not open"; }
  bool HasTable(const char* name);

 private:
  friend class SqliteQuery;
  sqlite3_stmt* Cached(const char* sql);
  sqlite3_stmt* Kept(const std::string& sql);
  sqlite3* db_ = nullptr;
  std::map<const char*, sqlite3_stmt*> cache_;  // keyed by the literal's address
  std::map<std::string, sqlite3_stmt*> kept_;   // keyed by the text
};

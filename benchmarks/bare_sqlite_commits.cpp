/*
 * Times `count` one-row commits, each in its own BEGIN IMMEDIATE … COMMIT, into a table created on
 * open with WAL journaling and synchronous FULL, and returns commits per second; after the open,
 * no statement's result is checked.
 */
#include "benchmarks/bare_sqlite_commits.h"

#include <sqlite3.h>

#include <chrono>

double BareSqliteCommits(const std::string& path, int count) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
    sqlite3_close(db);
    return 0;
  }
  sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "CREATE TABLE t(value INTEGER PRIMARY KEY, station TEXT, time INTEGER)", nullptr, nullptr,
               nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?1, 'x', 0)", -1, &insert, nullptr);
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_bind_int(insert, 1, i + 1);
    sqlite3_step(insert);
    sqlite3_reset(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  sqlite3_finalize(insert);
  sqlite3_close(db);
  return count / seconds;
}

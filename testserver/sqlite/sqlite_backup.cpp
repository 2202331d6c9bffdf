// SQLite's online backup for tktest-server backup and restore.
#include "testserver/sqlite/sqlite_backup.h"

#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>

#include "testserver/sqlite/sqlite_db.h"
#include "testserver/store/store_backend.h"

namespace {

// Every page of `from` into `to` in one step: one read transaction on the
// source, so the copy is one consistent state of it.
bool CopyPages(sqlite3* from, sqlite3* to, std::string* error) {
  // sqlite3_backup_init copies the "main" database of `from` into the "main" database of `to`.
  // When it fails, SQLite records the error on the destination connection, so the message is read
  // from `to`.
  sqlite3_backup* backup = sqlite3_backup_init(to, "main", from, "main");
  if (backup == nullptr) {
    *error = sqlite3_errmsg(to);
    return false;
  }
  int code;
  do {
    // A page count of -1 copies all remaining pages in one step. SQLITE_BUSY or SQLITE_LOCKED
    // waits 50 ms and tries again, and SQLITE_OK keeps the loop going. SQLITE_DONE or any other
    // code ends it.
    code = sqlite3_backup_step(backup, -1);
    if (code == SQLITE_BUSY || code == SQLITE_LOCKED) sqlite3_sleep(50);
  } while (code == SQLITE_OK || code == SQLITE_BUSY || code == SQLITE_LOCKED);
  // finish releases the backup on success and on failure alike. The outcome comes from the last
  // step code, not from finish's result.
  sqlite3_backup_finish(backup);
  if (code != SQLITE_DONE) {
    *error = sqlite3_errstr(code);
    return false;
  }
  return true;
}

// integrity_check gives a single row "ok" for a sound file; otherwise its first row describes a
// problem. Only that first row is read and reported.
bool IntegrityOk(SqliteDb& db, std::string* why) {
  SqliteQuery check(db, std::string("PRAGMA integrity_check"));
  if (check.Step() != SQLITE_ROW) {
    *why = "cannot check it: " + db.Error();
    return false;
  }
  std::string answer = check.Text(0);
  if (answer != "ok") {
    *why = "the integrity check failed: " + answer;
    return false;
  }
  return true;
}

}  // namespace

// The readability check comes first, so an unreadable file gets its own message instead of an open
// error.
bool IsSoundSqliteStore(const std::string& file, std::string* why) {
  if (access(file.c_str(), R_OK) != 0) {
    *why = "cannot read " + file;
    return false;
  }
  SqliteDb db;
  if (db.Open(file, SQLITE_OPEN_READONLY) != SQLITE_OK) {
    *why = "not an SQLite file: " + db.Error();
    return false;
  }
  // A file that is not a database fails here ("file is not a database").
  if (db.HasTable("schema_version")) {
    // MAX is checked against the versions this release reads. A negative MIN marks an unfinished
    // copy. For example, rows {3, -1} pass the range check with 3 and are then refused for -1.
    SqliteQuery version(db, std::string("SELECT MAX(version), MIN(version) FROM schema_version"));
    if (version.Step() != SQLITE_ROW) {
      *why = "cannot read its schema version: " + db.Error();
      return false;
    }
    if (version.Int(0) < 1 || version.Int(0) > kSchemaVersion) {
      *why = "its schema version " + std::to_string(version.Int(0)) + " is not one this release reads";
      return false;
    }
    if (version.Int(1) < 0) {
      *why = "it is the target of an unfinished tktest-server copy";
      return false;
    }
  } else if (!(db.HasTable("serials") && db.HasTable("results"))) {
    // With neither a version table nor the first release's tables, this query separates a file
    // SQLite cannot read from a readable database of another program.
    SqliteQuery any(db, std::string("SELECT COUNT(*) FROM sqlite_master"));
    if (any.Step() != SQLITE_ROW) {
      *why = "not an SQLite database: " + db.Error();
      return false;
    }
    *why = "not a store of tktest-server (it has no schema version)";
    return false;
  }
  // Versioned stores, and first-release stores with serials and results, both end in the integrity
  // check.
  return IntegrityOk(db, why);
}

// The copy goes to file + ".partial" and is checked there. Only a rename replaces `file`, so an
// existing backup at `file` stays untouched unless a checked copy is ready.
int BackupSqliteStore(const std::string& db, const std::string& file, std::string* error) {
  SqliteDb source;
  if (access(db.c_str(), R_OK) != 0 || source.Open(db, SQLITE_OPEN_READONLY) != SQLITE_OK) {
    *error = "cannot open the store " + db;
    return 1;
  }
  std::string partial = file + ".partial";
  // This removes a partial file left by an earlier run, so the copy starts from no file. The
  // call's failure is ignored when there is none.
  unlink(partial.c_str());
  {
    // The target lives in its own block so its connection is closed before the copy is reopened
    // for checking and renamed.
    SqliteDb target;
    if (target.Open(partial, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) != SQLITE_OK) {
      *error = "cannot create " + partial + ": " + target.Error();
      return 1;
    }
    if (!CopyPages(source.handle(), target.handle(), error)) {
      *error = "the backup failed: " + *error;
      // The connection is closed before unlink, so no open handle still refers to the removed
      // file.
      target.Close();
      unlink(partial.c_str());
      return 1;
    }
    // A backup is one self-contained file, whatever the store's journal.
    target.Exec("PRAGMA journal_mode=DELETE");
  }
  std::string why;
  // The same check a restore applies to its input, run on the finished copy.
  if (!IsSoundSqliteStore(partial, &why)) {
    *error = "the copy is not sound, no backup written: " + why;
    unlink(partial.c_str());
    return 1;
  }
  if (rename(partial.c_str(), file.c_str()) != 0) {
    *error = "cannot rename " + partial + " to " + file;
    unlink(partial.c_str());
    return 1;
  }
  return 0;
}

int RestoreSqliteStore(const std::string& file, const std::string& db, std::string* error) {
  std::string why;
  // Nothing touches the store `db` until `file` passes the soundness check.
  if (!IsSoundSqliteStore(file, &why)) {
    *error = file + ": " + why;
    return 1;
  }
  SqliteDb source, target;
  if (source.Open(file, SQLITE_OPEN_READONLY) != SQLITE_OK) {
    *error = "cannot open " + file + ": " + source.Error();
    return 1;
  }
  // CREATE lets a restore fill a store path that does not exist yet.
  if (target.Open(db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) != SQLITE_OK) {
    *error = "cannot open the store " + db + ": " + target.Error();
    return 1;
  }
  if (!CopyPages(source.handle(), target.handle(), error)) {
    *error = "the restore failed: " + *error;
    return 1;
  }
  return 0;
}

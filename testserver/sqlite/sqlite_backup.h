// Whole-file copies of an SQLite store through SQLite's online backup: a
// consistent snapshot of a store that a server is writing (WAL readers do
// not stop writers), checked before it takes a backup's or a store's place.
#pragma once
#include <string>

// Copies the store `db` into `file` (replaced only once the copy is
// complete and passes the integrity check). 0, or 1 with *error.
int BackupSqliteStore(const std::string& db, const std::string& file, std::string* error);

// True when `file` is an SQLite store of this program (a schema version
// this release reads, or the first release's tables) that passes the
// integrity check; *why otherwise.
bool IsSoundSqliteStore(const std::string& file, std::string* why);

// Replaces the store `db` by the copy `file` (which must be a sound store).
// 0, or 1 with *error.
int RestoreSqliteStore(const std::string& file, const std::string& db, std::string* error);

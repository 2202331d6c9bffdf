// tktest-server backup and restore: SQLite stores only (sqlite_backup.h);
// a PostgreSQL database is backed up with the database's own tools.
#include <sys/stat.h>

#include <cstdio>

#include "testserver/backends/store_backends.h"
#include "testserver/commands/command.h"
#include "testserver/commands/store_lock.h"
#include "testserver/sqlite/sqlite_backup.h"

namespace {

// Returns true, after a message on stderr naming the refused command, when db is a PostgreSQL
// connection string; false lets the caller go on with the SQLite path.
bool RefusePostgres(const std::string& db, const char* what) {
  if (!IsPostgresConnectionString(db)) return false;
  fprintf(stderr,
          "tktest-server: %s works on SQLite stores only; for a PostgreSQL store use the database's own tools "
          "(pg_dump -Fc, pg_restore, or continuous archiving)\n",
          what);
  return true;
}

}  // namespace

void AddBackupCommands(CLI::App& app, int* exitCode) {
  // The option values live in shared_ptrs because the callback runs during app.parse, after this
  // function has returned, and must still reach the strings CLI11 fills in.
  auto backupDb = std::make_shared<std::string>(kDefaultDb);
  auto backupTo = std::make_shared<std::string>();
  CLI::App* backup =
      app.add_subcommand("backup", "copy an SQLite store, while its server runs, into a checked file");
  backup->add_option("--db", *backupDb, "the store (default tktest-server.db)");
  backup->add_option("--to", *backupTo, "the backup file (replaced once the new copy is checked)")->required();
  // The exit code is set to 1 first, so every early return reports a failure; only the last step
  // of the callback sets 0.
  backup->callback([backupDb, backupTo, exitCode] {
    *exitCode = 1;
    if (RefusePostgres(*backupDb, "backup")) return;
    std::string error;
    // No store lock is taken for a backup, unlike restore below; a nonzero return leaves its cause
    // in error, which is printed as it stands.
    if (BackupSqliteStore(*backupDb, *backupTo, &error) != 0) {
      fprintf(stderr, "tktest-server: %s\n", error.c_str());
      return;
    }
    printf("backed up %s to %s (integrity check ok)\n", backupDb->c_str(), backupTo->c_str());
    *exitCode = 0;
  });

  auto restoreDb = std::make_shared<std::string>(kDefaultDb);
  auto restoreFrom = std::make_shared<std::string>();
  CLI::App* restore = app.add_subcommand("restore", "put a backup back in the store's place, with the server stopped");
  restore->add_option("--db", *restoreDb, "the store to replace (default tktest-server.db)");
  restore->add_option("--from", *restoreFrom, "the backup file")->required();
  restore->callback([restoreDb, restoreFrom, exitCode] {
    *exitCode = 1;
    if (RefusePostgres(*restoreDb, "restore")) return;
    std::string error;
    StoreFileLock lock;
    // The lock object stays in scope until the callback returns, so it covers RestoreSqliteStore;
    // when Take fails, the store is left untouched and the lock's own error is shown.
    if (!lock.Take(*restoreDb, true, true, &error)) {
      fprintf(stderr, "tktest-server: %s\n", error.c_str());
      return;
    }
    if (RestoreSqliteStore(*restoreFrom, *restoreDb, &error) != 0) {
      fprintf(stderr, "tktest-server: %s\n", error.c_str());
      return;
    }
    printf("restored %s from %s\n", restoreDb->c_str(), restoreFrom->c_str());
    *exitCode = 0;
  });
}

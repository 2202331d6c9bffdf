// The store's backends, chosen from the --db value. A libpq connection
// string (IsPostgresConnectionString) is a PostgreSQL database; anything
// else is an SQLite file.
#include <memory>

#include "testserver/postgres_store.h"
#include "testserver/sqlite_store.h"
#include "testserver/store.h"

std::unique_ptr<Store> MakeStore(const std::string& db) {
  if (IsPostgresConnectionString(db)) return std::make_unique<PostgresStore>();
  return std::make_unique<SqliteStore>();
}

std::unique_ptr<Store> OpenStore(const std::string& db, std::string* error) {
  std::unique_ptr<Store> store = MakeStore(db);
  if (!store) {
    *error = "no store for " + db;
    return nullptr;
  }
  if (store->Open(db, error) != kStoreOk) return nullptr;
  return store;
}

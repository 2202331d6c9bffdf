// The store's backends, chosen from the --db value. A file name (anything
// that is not a database URL) is an SQLite file.
#include <memory>

#include "testserver/sqlite_store.h"
#include "testserver/store.h"

std::unique_ptr<Store> MakeStore(const std::string& db) {
  (void)db;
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

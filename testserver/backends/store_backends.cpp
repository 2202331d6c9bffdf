// The store's backends, chosen from the --db value.
#include "testserver/backends/store_backends.h"

#include "testserver/postgres/postgres_backend.h"
#include "testserver/sqlite/sqlite_backend.h"

// Picks PostgreSQL for a URI prefix or a keyword=value string and SQLite for anything else, and
// OpenStore builds and opens the chosen store. The keyword test looks only at the text before the
// first '=': "dbname=factory" passes, "C:\data.db" has no '=', and "./a=b" fails on the '.'.
bool IsPostgresConnectionString(const std::string& text) {
  if (text.rfind("postgresql://", 0) == 0 || text.rfind("postgres://", 0) == 0) return true;
  // keyword=value: the first word is a lower-case keyword followed by "=".
  size_t equals = text.find('=');
  if (equals == std::string::npos || equals == 0) return false;
  for (size_t i = 0; i < equals; ++i) {
    char c = text[i];
    if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
  }
  return true;
}

std::unique_ptr<Store> MakeStore(const std::string& db) {
  if (IsPostgresConnectionString(db)) return std::make_unique<Store>(std::make_unique<PostgresBackend>());
  return std::make_unique<Store>(std::make_unique<SqliteBackend>());
}

std::unique_ptr<Store> OpenStore(const std::string& db, std::string* error) {
  std::unique_ptr<Store> store = MakeStore(db);
  if (!store) {
    *error = "no store for " + db;
    return nullptr;
  }
  // Any status but kStoreOk drops the new store, and the caller gets null.
  if (store->Open(db, error) != kStoreOk) return nullptr;
  return store;
}

// The store's backends, chosen from the --db value: a libpq connection
// string (IsPostgresConnectionString) is a PostgreSQL database; anything
// else is an SQLite file.
#pragma once
#include <memory>
#include <string>

#include "testserver/store/store.h"

// True when --db names a PostgreSQL database rather than an SQLite file: a
// "postgresql://" or "postgres://" URI, or libpq "keyword=value" pairs
// ("host=db1 dbname=factory"). Anything else is a file path.
bool IsPostgresConnectionString(const std::string& text);
// The backend for a --db value, not yet opened.
std::unique_ptr<Store> MakeStore(const std::string& db);
// MakeStore and Open; null with *error on failure.
std::unique_ptr<Store> OpenStore(const std::string& db, std::string* error);

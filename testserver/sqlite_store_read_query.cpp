// The SQLite store's read-only queries for the dashboard: on the read
// connection, inside one read transaction, the statement finalised before
// the transaction ends.
#include "testserver/sqlite_store.h"

namespace {

// Converts one column by the type SQLite reports for it in the current row. Integers and floats
// keep their numeric kind and NULL leaves the default kNull. Anything else (text or blob) is
// copied byte for byte into text, so embedded zero bytes survive.
SqlValue Column(sqlite3_stmt* statement, int column) {
  SqlValue value;
  switch (sqlite3_column_type(statement, column)) {
    case SQLITE_INTEGER:
      value.kind = SqlValue::kInt;
      value.integer = sqlite3_column_int64(statement, column);
      break;
    case SQLITE_FLOAT:
      value.kind = SqlValue::kReal;
      value.real = sqlite3_column_double(statement, column);
      break;
    case SQLITE_NULL:
      break;
    default: {
      value.kind = SqlValue::kText;
      const void* bytes = sqlite3_column_blob(statement, column);
      int size = sqlite3_column_bytes(statement, column);
      // A zero-length value can come back as a null pointer; this check leaves text empty while
      // kind stays kText.
      if (bytes != nullptr && size > 0) value.text.assign(static_cast<const char*>(bytes), static_cast<size_t>(size));
    }
  }
  return value;
}

}  // namespace

int SqliteStore::ReadQuery(const std::string& sql, const std::vector<SqlValue>& params,
                           const std::function<bool(const SqlRow&)>& sink) {
  // Serialises use of the single reader connection; preparing, binding and stepping all happen
  // under this lock.
  std::lock_guard<std::mutex> lock(readMutex_);
  sqlite3* db = reader_.handle();
  if (db == nullptr) return kStoreFailed;
  // A read-only connection: the statement cannot write, whatever it says.
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &statement, nullptr) != SQLITE_OK ||
      statement == nullptr) {
    sqlite3_finalize(statement);
    return kStoreFailed;
  }
  // params[0] binds to ?1, params[1] to ?2, and so on.
  for (size_t i = 0; i < params.size(); ++i) {
    const SqlValue& value = params[i];
    int index = static_cast<int>(i + 1);
    switch (value.kind) {
      case SqlValue::kNull: sqlite3_bind_null(statement, index); break;
      case SqlValue::kInt: sqlite3_bind_int64(statement, index, value.integer); break;
      case SqlValue::kReal: sqlite3_bind_double(statement, index, value.real); break;
      case SqlValue::kText:
        // SQLITE_TRANSIENT makes SQLite copy the text, so params need not outlive the statement.
        sqlite3_bind_text(statement, index, value.text.data(), static_cast<int>(value.text.size()), SQLITE_TRANSIENT);
        break;
    }
  }
  if (reader_.Exec("BEGIN") != SQLITE_OK) {
    sqlite3_finalize(statement);
    return kStoreFailed;
  }
  int columns = sqlite3_column_count(statement);
  // One row is reused for every step, so the sink sees the same vector overwritten each time and
  // must copy anything it keeps.
  SqlRow row(static_cast<size_t>(columns));
  int step;
  while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
    for (int c = 0; c < columns; ++c) row[static_cast<size_t>(c)] = Column(statement, c);
    // A stop by the sink counts as success: forcing SQLITE_DONE makes the call return kStoreOk.
    if (!sink(row)) {
      step = SQLITE_DONE;
      break;
    }
  }
  sqlite3_finalize(statement);
  reader_.Exec("COMMIT");
  // Only the last step decides the result: SQLITE_DONE gives kStoreOk, and an error from
  // sqlite3_step gives kStoreFailed.
  return step == SQLITE_DONE ? kStoreOk : kStoreFailed;
}

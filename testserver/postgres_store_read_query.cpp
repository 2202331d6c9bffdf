// The PostgreSQL store's read-only queries for the dashboard: the SQL's
// ?1, ?2 ... become $1, $2 ..., the statement runs in a read-only
// transaction on one snapshot, and each value comes back as the SQLite
// store gives it (station texts kept as bytea return as their bytes).
#include <cstdio>

#include "testserver/postgres_store.h"

namespace {

// Type OIDs of PostgreSQL's built-in types (pg_type.h).
constexpr uint32_t kBoolOid = 16, kByteaOid = 17, kInt8Oid = 20, kInt2Oid = 21, kInt4Oid = 23, kOidOid = 26,
                   kFloat4Oid = 700, kFloat8Oid = 701, kNumericOid = 1700;

// ?N outside string literals and quoted names becomes $N.
std::string Numbered(const std::string& sql) {
  std::string out;
  out.reserve(sql.size());
  char quote = 0;
  for (char c : sql) {
    if (quote != 0) {
      if (c == quote) quote = 0;
      out.push_back(c);
    } else if (c == '\'' || c == '"') {
      quote = c;
      out.push_back(c);
    } else {
      out.push_back(c == '?' ? '$' : c);
    }
  }
  return out;
}

PgParam Param(const SqlValue& value) {
  switch (value.kind) {
    case SqlValue::kNull: return PgParam();
    case SqlValue::kInt: return PgParam(value.integer);
    case SqlValue::kReal: {
      char text[32];
      snprintf(text, sizeof text, "%.17g", value.real);
      return PgParam(std::string(text));
    }
    case SqlValue::kText:
      // Sent as bytes: compared with a bytea column (a station text) or a
      // text column alike, whatever bytes it holds.
      return PgParam::Bytes(value.text);
  }
  return PgParam();
}

SqlValue Column(const PgResult& result, int row, int column) {
  SqlValue value;
  if (result.IsNull(row, column)) return value;
  switch (result.type(column)) {
    case kBoolOid:
      value.kind = SqlValue::kInt;
      value.integer = result.Bool(row, column) ? 1 : 0;
      break;
    case kInt2Oid:
    case kInt4Oid:
    case kInt8Oid:
    case kOidOid:
      value.kind = SqlValue::kInt;
      value.integer = result.Int(row, column);
      break;
    case kFloat4Oid:
    case kFloat8Oid:
    case kNumericOid:
      value.kind = SqlValue::kReal;
      value.real = result.Double(row, column);
      break;
    case kByteaOid:
      value.kind = SqlValue::kText;
      value.text = result.Bytes(row, column);
      break;
    default:
      value.kind = SqlValue::kText;
      value.text = result.Text(row, column);
  }
  return value;
}

}  // namespace

int PostgresStore::ReadQuery(const std::string& sql, const std::vector<SqlValue>& params,
                             const std::function<bool(const SqlRow&)>& sink) {
  if (!pool_) return kStoreFailed;
  std::vector<PgParam> values;
  values.reserve(params.size());
  for (const SqlValue& value : params) values.push_back(Param(value));
  std::string statement = Numbered(sql);
  bool delivered = false;
  bool ok = ReadTransaction([&](PgConnection& c) {
    // Rows already handed to the sink cannot be taken back: a transaction
    // run again after a lost connection fails instead of repeating them.
    if (delivered) return false;
    PgResult result = c.Exec(statement, values);
    if (!result.ok()) return false;
    SqlRow row(static_cast<size_t>(result.columns()));
    for (int r = 0; r < result.rows(); ++r) {
      for (int col = 0; col < result.columns(); ++col) row[static_cast<size_t>(col)] = Column(result, r, col);
      delivered = true;
      if (!sink(row)) break;
    }
    return true;
  });
  return ok ? kStoreOk : kStoreFailed;
}

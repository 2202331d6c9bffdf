// tktest-server copy's engine (store_copy.h).
#include "testserver/commands/store_copy.h"

#include <chrono>

namespace {

// A table copied row for row, in the order of its key (its first
// keyColumns columns). bytes: the column keeps a station's line byte for
// byte (a BLOB in SQLite).
struct Table {
  // name and columns are used verbatim in the SQL built below.
  const char* name;
  std::vector<const char*> columns;
  // Rows are paged by their first keyColumns columns: 1 for a single key, and 2 for (run_id,
  // row_index) style keys.
  size_t keyColumns;
  // The index within columns of the raw column: 10 is raw in runs and 7 is raw in cal_sets. -1
  // means the table has none.
  int bytesColumn = -1;
};

// Tables are copied in this order, and Copier's totals_ is filled in the same order, so index t
// refers to the same table in both.
const std::vector<Table>& Tables() {
  static const std::vector<Table> tables = {
      {"stations", {"id", "first_seen_us"}, 1},
      {"devices",
       {"id", "serial_station", "serial_time_us", "run_count", "cal_point_count", "first_run_us", "first_station",
        "first_passed", "last_run_us", "last_passed"},
       1},
      {"macs", {"value", "device_id", "station_id", "time_us"}, 1},
      {"seen_macs", {"value", "device_id", "time_us"}, 1},
      {"uploaded_records", {"record_id", "station_id", "received_us", "stored", "matched"}, 1},
      {"runs",
       {"id", "device_id", "station_id", "time_us", "kind", "passed", "unparsed", "verdict", "step_count",
        "cal_set_id", "raw", "record_id", "uploaded"},
       1, 10},
      {"steps", {"run_id", "row_index", "name", "level", "details"}, 2},
      {"step_failures", {"run_id", "row_index", "time_us", "station_id", "name", "level", "details"}, 2},
      {"cal_sets",
       {"id", "device_id", "station_id", "time_us", "unparsed", "point_count", "run_id", "raw", "record_id",
        "uploaded"},
       1, 7},
      {"cal_points", {"set_id", "point_index", "name", "value", "text"}, 2},
  };
  return tables;
}

// The daily counts: PostgreSQL keeps each row in shards (postgres_schema.cpp),
// added up when read and written to shard 0; copied whole, in one
// transaction each.
struct DailyTable {
  const char* name;
  std::vector<const char*> keys;
  // Columns summed over a key's rows by DailySelect.
  std::vector<const char*> counts;
};

const std::vector<DailyTable>& DailyTables() {
  static const std::vector<DailyTable> tables = {
      {"daily_runs", {"day", "station_id"}, {"runs", "failures"}},
      {"daily_devices", {"day", "station_id"}, {"devices", "first_passed", "final_passed"}},
      {"daily_steps", {"day", "step"}, {"runs", "failures"}},
      {"daily_failures", {"day", "step", "level", "details"}, {"count"}},
  };
  return tables;
}

// Joins the first count names, putting suffix after each. Join({"run_id", "row_index", ...}, 2, ",
// ", " DESC") gives "run_id DESC, row_index DESC".
std::string Join(const std::vector<const char*>& names, size_t count, const char* separator,
                 const char* suffix = "") {
  std::string out;
  for (size_t i = 0; i < count && i < names.size(); ++i) {
    if (i > 0) out += separator;
    out += names[i];
    out += suffix;
  }
  return out;
}

// For daily_runs this gives "SELECT day, station_id, CAST(SUM(runs) AS BIGINT), CAST(SUM(failures)
// AS BIGINT) FROM daily_runs GROUP BY day, station_id ORDER BY day, station_id". That is one row
// per key, whatever the number of shards.
std::string DailySelect(const DailyTable& table) {
  std::string keys = Join(table.keys, table.keys.size(), ", ");
  std::string sql = "SELECT " + keys;
  for (const char* count : table.counts) sql += std::string(", CAST(SUM(") + count + ") AS BIGINT)";
  return sql + " FROM " + table.name + " GROUP BY " + keys + " ORDER BY " + keys;
}

// Numbering continues across rows: Placeholders(2, 3) gives "(?1, ?2, ?3), (?4, ?5, ?6)".
std::string Placeholders(size_t rows, size_t columns) {
  std::string out;
  size_t n = 1;
  for (size_t r = 0; r < rows; ++r) {
    out += r == 0 ? "(" : ", (";
    for (size_t c = 0; c < columns; ++c) {
      if (c > 0) out += ", ";
      out += "?" + std::to_string(n++);
    }
    out += ")";
  }
  return out;
}

// Inserts rows (each with the table's columns) inside a write
// transaction, a few hundred per statement.
bool InsertRows(WriteSession& session, const std::string& table, const std::string& columns, size_t width,
                const std::vector<SqlRow>& rows) {
  // Keeps each statement at no more than 4000 parameters. With runs' 13 columns that is 4000 / 13
  // = 307 rows, or 3991 parameters. A width above 4000 still gets one row per statement.
  const size_t perStatement = std::max<size_t>(1, 4000 / width);
  for (size_t start = 0; start < rows.size(); start += perStatement) {
    size_t count = std::min(perStatement, rows.size() - start);
    std::vector<SqlValue> params;
    params.reserve(count * width);
    for (size_t r = start; r < start + count; ++r) params.insert(params.end(), rows[r].begin(), rows[r].end());
    std::string sql = "INSERT INTO " + table + "(" + columns + ") VALUES " + Placeholders(count, width);
    // An INSERT returns no rows, so the row callback only has to accept.
    if (!session.Query(sql, params, [](const RowReader&) { return true; })) return false;
  }
  return true;
}

SqlRow ReadRow(const RowReader& row) {
  SqlRow values(static_cast<size_t>(row.Columns()));
  for (int c = 0; c < row.Columns(); ++c) values[static_cast<size_t>(c)] = row.Value(c);
  return values;
}

// Each string ends with the byte 0xFF, so the name "ab" with count "1" hashes differently from "a"
// with "b1".
uint64_t Fnv(uint64_t hash, const std::string& text) {
  for (unsigned char c : text) hash = (hash ^ c) * 1099511628211ull;
  return (hash ^ 0xFF) * 1099511628211ull;
}

// Runs one copy: fingerprint the source, claim the target, copy each keyed table in batches, copy
// the daily tables whole, and on PostgreSQL move the identifier sequences past the copied rows.
class Copier {
 public:
  Copier(Store& from, Store& to, const CopyOptions& options, const std::function<void(const CopyProgress&)>& progress)
      : from_(from), to_(to), options_(options), progress_(progress) {}

  // The whole copy runs inside one read session of the source. The callback returns false once
  // RunOn has failed.
  CopyResult Run(bool* resumed, int64_t* rows, std::string* message) {
    CopyResult result = CopyResult::kFailed;
    int code = from_.Backend().Read([&](ReadSession& source) {
      result = RunOn(source, resumed, message);
      return result != CopyResult::kFailed;
    });
    // A message set by RunOn is kept. Only a read failure that RunOn never reported gets the
    // generic one.
    if (code != kStoreOk && message->empty()) *message = "cannot read the source: " + from_.LastError();
    *rows = rows_;
    return result;
  }

 private:
  CopyResult RunOn(ReadSession& source, bool* resumed, std::string* message) {
    message->clear();
    rows_ = 0;
    batches_ = 0;
    // The source's fingerprint and the rows of each table.
    uint64_t hash = 14695981039346656037ull;
    for (const Table& table : Tables()) {
      int64_t count = 0;
      std::string last;
      // The newest row's number or time (a bytea key has no MAX in PostgreSQL).
      const std::string newest = std::string(table.name) == "uploaded_records" ? "received_us" : table.columns[0];
      bool ok = source.Query("SELECT COUNT(*), MAX(" + newest + ") FROM " + table.name, {},
                             [&](const RowReader& row) {
                               count = row.Int(0);
                               last = row.Text(1);
                               return true;
                             });
      if (!ok) return Fail(message, std::string("cannot read the source's ") + table.name + ": " + source.Error());
      totals_.push_back(count);
      // The fingerprint mixes each table's name, row count and newest key. A source that gained or
      // lost rows therefore gets a different mark.
      hash = Fnv(Fnv(Fnv(hash, table.name), std::to_string(count)), last);
    }
    for (const DailyTable& table : DailyTables()) {
      int64_t count = 0;
      bool ok = source.Query("SELECT COUNT(*) FROM (" + DailySelect(table) + ") AS g", {}, [&](const RowReader& row) {
        count = row.Int(0);
        return true;
      });
      if (!ok) return Fail(message, std::string("cannot read the source's ") + table.name + ": " + source.Error());
      hash = Fnv(Fnv(hash, table.name), std::to_string(count));
    }
    // A negative INTEGER (32 bits in PostgreSQL) names the source.
    int64_t mark = -1 - static_cast<int64_t>(hash % 2147483646ull);
    CopyResult claimed = Claim(mark, resumed, message);
    // kRefused stops here, before any row is written. A resumed claim still returns kDone and
    // carries on.
    if (claimed != CopyResult::kDone) return claimed;
    for (size_t t = 0; t < Tables().size(); ++t) {
      CopyResult r = CopyTable(source, Tables()[t], totals_[t], message);
      if (r != CopyResult::kDone) return r;
    }
    for (const DailyTable& table : DailyTables()) {
      CopyResult r = CopyDaily(source, table, message);
      if (r != CopyResult::kDone) return r;
    }
    if (options_.toPostgres) {
      // The runs' and sets' identifiers continue after the copied ones.
      int code = to_.Backend().Write([&](WriteSession& target) {
        for (const char* table : {"runs", "cal_sets"}) {
          // setval with false makes the next nextval return MAX(id) + 1, or 1 for an empty table.
          std::string sql = std::string("SELECT setval(pg_get_serial_sequence('") + table +
                            "', 'id'), (SELECT COALESCE(MAX(id), 0) + 1 FROM " + table + "), false)";
          if (!target.Query(sql, {}, [](const RowReader&) { return true; })) return WriteOutcome::kFailed;
        }
        return WriteOutcome::kCommit;
      });
      if (code != kStoreOk) return Fail(message, "cannot set the target's identifiers: " + to_.LastError());
    }
    return CopyResult::kDone;
  }

  CopyResult Fail(std::string* message, const std::string& why) {
    *message = why;
    return CopyResult::kFailed;
  }

  // Checks that the target is empty (or an interrupted copy of this very
  // source) and marks it, in one transaction.
  CopyResult Claim(int64_t mark, bool* resumed, std::string* message) {
    CopyResult result = CopyResult::kDone;
    int code = to_.Backend().Write([&](WriteSession& target) {
      result = CopyResult::kDone;
      std::vector<int64_t> marks;
      if (!target.Query("SELECT version FROM schema_version WHERE version < 0", {}, [&](const RowReader& row) {
            marks.push_back(row.Int(0));
            return true;
          }))
        return WriteOutcome::kFailed;
      if (!marks.empty()) {
        // Resuming requires exactly one negative version, equal to this source's mark.
        if (marks.size() == 1 && marks[0] == mark) {
          *resumed = true;
          return WriteOutcome::kRollback;
        }
        result = CopyResult::kRefused;
        *message = "the target holds an unfinished copy of another store, or of this one before it changed: "
                   "start again with an empty target";
        return WriteOutcome::kRollback;
      }
      std::vector<std::string> tables;
      for (const Table& table : Tables()) tables.push_back(table.name);
      for (const DailyTable& table : DailyTables()) tables.push_back(table.name);
      for (const std::string& table : tables) {
        bool any = false;
        // Returning false stops the query after its first row; one row is enough to call the table
        // not empty.
        if (!target.Query("SELECT 1 FROM " + table + " LIMIT 1", {}, [&](const RowReader&) {
              any = true;
              return false;
            }))
          return WriteOutcome::kFailed;
        if (any) {
          result = CopyResult::kRefused;
          *message = "the target is not empty (it holds " + table + "): copy only into a new, empty store";
          return WriteOutcome::kRollback;
        }
      }
      *resumed = false;
      // The mark is written in the same transaction as the emptiness checks. It stays until
      // FinishCopy deletes it.
      if (!target.Query("INSERT INTO schema_version(version) VALUES(?1)", {SqlValue::Int(mark)},
                        [](const RowReader&) { return true; }))
        return WriteOutcome::kFailed;
      return WriteOutcome::kCommit;
    });
    if (code != kStoreOk) return Fail(message, "cannot prepare the target: " + to_.LastError());
    return result;
  }

  // Copies one table in key order, in batches of batchRows, each batch its own write transaction.
  // The target's highest key and its count tell where an interrupted copy resumes.
  CopyResult CopyTable(ReadSession& source, const Table& table, int64_t total, std::string* message) {
    const std::string columns = Join(table.columns, table.columns.size(), ", ");
    const std::string keys = Join(table.columns, table.keyColumns, ", ");
    const std::string keysDesc = Join(table.columns, table.keyColumns, ", ", " DESC");
    // Where the target stops: each batch was one transaction.
    SqlRow last;
    int64_t done = 0;
    // An empty target table leaves last empty, so the first batch starts from the source's
    // beginning.
    int code = to_.Backend().Read([&](ReadSession& target) {
      last.clear();
      return target.Query("SELECT " + keys + " FROM " + table.name + " ORDER BY " + keysDesc + " LIMIT 1", {},
                          [&](const RowReader& row) {
                            last = ReadRow(row);
                            return true;
                          }) &&
             target.Query(std::string("SELECT COUNT(*) FROM ") + table.name, {}, [&](const RowReader& row) {
               done = row.Int(0);
               return true;
             });
    });
    if (code != kStoreOk) return Fail(message, std::string("cannot read the target's ") + table.name);
    for (;;) {
      // Progress is reported before every batch, including the last, empty fetch.
      progress_({table.name, done, total});
      // batches_ counts across all tables and is never reset per table. A stopped copy leaves its
      // mark in place, so the next run resumes.
      if (options_.stopAfter > 0 && batches_ >= options_.stopAfter) return CopyResult::kStopped;
      std::string sql = "SELECT " + columns + " FROM " + table.name;
      std::vector<SqlValue> params;
      if (!last.empty()) {
        // A single key gives "WHERE id > ?1". Two keys give "WHERE (run_id, row_index) > (?1,
        // ?2)": Placeholders(1, 2) is "(?1, ?2)", whose opening parenthesis substr drops.
        sql += table.keyColumns == 1 ? " WHERE " + keys + " > ?1"
                                     : " WHERE (" + keys + ") > (" + Placeholders(1, table.keyColumns).substr(1);
        for (SqlValue value : last) {
          value.bytes = false;
          params.push_back(value);
        }
      }
      // Ordering by the same key the WHERE compares is what lets each batch begin just after the
      // previous one.
      sql += " ORDER BY " + keys + " LIMIT " + std::to_string(options_.batchRows);
      std::vector<SqlRow> rows;
      if (!source.Query(sql, params, [&](const RowReader& row) {
            rows.push_back(ReadRow(row));
            return true;
          }))
        return Fail(message, std::string("cannot read the source's ") + table.name + ": " + source.Error());
      // An empty batch means every source row past the target's last key has been copied.
      if (rows.empty()) return CopyResult::kDone;
      // On a SQLite target the raw column is flagged as bytes, so it is stored as a BLOB.
      if (table.bytesColumn >= 0 && !options_.toPostgres)
        for (SqlRow& row : rows) row[static_cast<size_t>(table.bytesColumn)].bytes = true;
      // One transaction per batch: a batch is either wholly in the target or absent, so the
      // target's highest key always marks a batch boundary.
      int written = to_.Backend().Write([&](WriteSession& target) {
        return InsertRows(target, table.name, columns, table.columns.size(), rows) ? WriteOutcome::kCommit
                                                                                    : WriteOutcome::kFailed;
      });
      if (written != kStoreOk)
        return Fail(message, std::string("cannot write the target's ") + table.name + ": " + to_.LastError());
      // Only the key columns of the batch's final row are kept, as the bound for the next query.
      last.assign(rows.back().begin(), rows.back().begin() + static_cast<long>(table.keyColumns));
      done += static_cast<int64_t>(rows.size());
      rows_ += static_cast<int64_t>(rows.size());
      ++batches_;
    }
  }

  // Reads the source's daily counts summed per key, and writes them in a single transaction. On
  // PostgreSQL each row is written to shard 0.
  CopyResult CopyDaily(ReadSession& source, const DailyTable& table, std::string* message) {
    std::vector<SqlRow> rows;
    if (!source.Query(DailySelect(table), {}, [&](const RowReader& row) {
          rows.push_back(ReadRow(row));
          if (options_.toPostgres) rows.back().push_back(SqlValue::Int(0));  // shard
          return true;
        }))
      return Fail(message, std::string("cannot read the source's ") + table.name + ": " + source.Error());
    std::vector<const char*> columns = table.keys;
    columns.insert(columns.end(), table.counts.begin(), table.counts.end());
    if (options_.toPostgres) columns.push_back("shard");
    bool copied = false;
    int code = to_.Backend().Write([&](WriteSession& target) {
      copied = false;
      if (!target.Query(std::string("SELECT 1 FROM ") + table.name + " LIMIT 1", {}, [&](const RowReader&) {
            copied = true;
            return false;
          }))
        return WriteOutcome::kFailed;
      // Because the table is written in one transaction, any row means an earlier run copied all
      // of it. The rollback leaves it as it is.
      if (copied) return WriteOutcome::kRollback;  // one transaction: it is all there
      return InsertRows(target, table.name, Join(columns, columns.size(), ", "), columns.size(), rows)
                 ? WriteOutcome::kCommit
                 : WriteOutcome::kFailed;
    });
    if (code != kStoreOk)
      return Fail(message, std::string("cannot write the target's ") + table.name + ": " + to_.LastError());
    // Rows skipped because they were already present are not added to the count a second time.
    if (!copied) rows_ += static_cast<int64_t>(rows.size());
    // The daily table is reported as complete whether it was written now or earlier.
    progress_({table.name, static_cast<int64_t>(rows.size()), static_cast<int64_t>(rows.size())});
    return CopyResult::kDone;
  }

  Store& from_;
  Store& to_;
  // References to the caller's options and progress callback. CopyStore's Copier lives only for
  // the call, so they outlive it.
  const CopyOptions& options_;
  const std::function<void(const CopyProgress&)>& progress_;
  // Source row counts, one per entry of Tables() and in its order, each used as that table's
  // progress total.
  std::vector<int64_t> totals_;
  int64_t rows_ = 0;
  size_t batches_ = 0;
};

}  // namespace

CopyResult CopyStore(Store& from, Store& to, const CopyOptions& options,
                     const std::function<void(const CopyProgress&)>& progress, bool* resumed, int64_t* rows,
                     std::string* message) {
  Copier copier(from, to, options, progress);
  return copier.Run(resumed, rows, message);
}

// Counts the rows of each table, with the daily tables counted as grouped keys. A sharded store
// and an unsharded one holding the same counts therefore report the same numbers. A count comes
// back as -1 when the query returned no row.
bool CountTables(Store& store, std::vector<std::pair<std::string, int64_t>>* counts) {
  counts->clear();
  std::vector<std::pair<std::string, std::string>> queries;
  for (const Table& table : Tables())
    queries.emplace_back(table.name, std::string("SELECT COUNT(*) FROM ") + table.name);
  for (const DailyTable& table : DailyTables())
    queries.emplace_back(table.name, "SELECT COUNT(*) FROM (" + DailySelect(table) + ") AS g");
  for (const auto& [name, sql] : queries) {
    int64_t count = -1;
    if (store.ReadQuery(sql, {}, [&](const SqlRow& row) {
          count = row.empty() ? -1 : row[0].integer;
          return true;
        }) != kStoreOk)
      return false;
    counts->emplace_back(name, count);
  }
  return true;
}

// Deleting the negative mark ends the copy. A later copy into this target is then refused as not
// empty rather than resumed.
bool FinishCopy(Store& to, std::string* message) {
  int code = to.Backend().Write([&](WriteSession& target) {
    return target.Query("DELETE FROM schema_version WHERE version < 0", {}, [](const RowReader&) { return true; })
               ? WriteOutcome::kCommit
               : WriteOutcome::kFailed;
  });
  if (code != kStoreOk) *message = "cannot finish the target: " + to.LastError();
  return code == kStoreOk;
}

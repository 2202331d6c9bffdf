// The PostgreSQL store's queries: the SQLite store's queries
// (sqlite_store_queries.cpp) in PostgreSQL's dialect, each inside one
// read-only transaction (one snapshot), with the same answers. Exports read
// through a cursor, a few thousand rows at a time, so that an export of
// millions of rows does not sit in memory.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <tuple>

#include "testserver/postgres_store.h"
#include "testserver/time_text.h"

namespace {

// Unset bounds widen to the whole TimeUs range, so an open filter still binds two parameters;
// since the upper test is strict, a row at exactly kLatest is never matched.
constexpr TimeUs kEarliest = std::numeric_limits<TimeUs>::min();
constexpr TimeUs kLatest = std::numeric_limits<TimeUs>::max();
// Rows per FETCH: it bounds the rows held in memory during an export, and a page shorter than this
// ends the cursor loop.
constexpr int kFetchRows = 5000;

// The WHERE terms of a run filter on the runs table `r` ($1 since, $2
// until, then station and device when the filter has them).
std::string RunWhere(const RunFilter& filter, const char* table, std::vector<PgParam>* params) {
  // Parameters are numbered by their position in params, so each optional term takes the number
  // params has just after its push: with both station and device set, station is $3 and device is
  // $4.
  std::string t = table;
  *params = {filter.since.value_or(kEarliest), filter.until.value_or(kLatest)};
  std::string where = " WHERE " + t + ".time_us >= $1 AND " + t + ".time_us < $2";
  if (filter.failedOnly && t == "r") where += " AND r.passed = 0";  // the partial index's own term
  if (filter.station) {
    params->push_back(*filter.station);
    where += " AND " + t + ".station_id = $" + std::to_string(params->size());
  }
  if (filter.device) {
    params->push_back(*filter.device);
    where += " AND " + t + ".device_id = $" + std::to_string(params->size());
  }
  return where;
}

// Twelve columns, read by ReadSummary in this order; a column added or moved here must also move
// there and in kAfterSummary.
const char kSummaryColumns[] =
    "r.id, r.device_id, r.station_id, r.time_us, r.kind, r.passed, r.unparsed, r.verdict, r.step_count, "
    "COALESCE(r.cal_set_id, 0), r.uploaded, r.record_id";
// The column after them (raw, where a query reads it).
constexpr int kAfterSummary = 12;

// `at` is the column where the summary columns begin, so a query can put other columns before
// them; every caller here passes 0.
RunSummary ReadSummary(const PgResult& result, int row, int at) {
  RunSummary run;
  run.id = result.Int(row, at);
  run.device = result.U64(row, at + 1);
  run.station = static_cast<uint32_t>(result.Int(row, at + 2));
  run.time = result.Int(row, at + 3);
  run.kind = result.Text(row, at + 4);
  run.passed = result.Int(row, at + 5) != 0;
  run.unparsed = result.Int(row, at + 6) != 0;
  run.verdict = result.Bytes(row, at + 7);
  run.stepCount = static_cast<int>(result.Int(row, at + 8));
  run.calSetId = result.Int(row, at + 9);
  run.uploaded = result.Int(row, at + 10) != 0;
  // recordId is read as bytes, like the other station texts.
  run.recordId = result.Bytes(row, at + 11);  // "" when no record named it
  return run;
}

// point_index, name, value, text from column `at` on.
CalPointRow ReadPoint(const PgResult& result, int row, int at) {
  CalPointRow point;
  point.index = static_cast<int>(result.Int(row, at));
  point.name = result.Bytes(row, at + 1);
  // A NULL value means the point was stored as text, either a text point or a non-finite number
  // kept as its text.
  if (!result.IsNull(row, at + 2)) {
    point.hasValue = true;
    point.value = result.Double(row, at + 2);
  } else {
    point.text = result.Bytes(row, at + 3);
    char* end = nullptr;
    // A text that strtod reads whole as a non-finite number, such as "nan" or "inf", becomes a
    // value again, as on the write side. The leading-space check exists because strtod skips
    // leading whitespace, so " inf" stays text; an empty text also stays text, and a finite number
    // here stays text as well.
    double value = strtod(point.text.c_str(), &end);
    if (!point.text.empty() && point.text[0] != ' ' && end == point.text.c_str() + point.text.size() &&
        !std::isfinite(value)) {
      point.hasValue = true;
      point.value = value;
    }
  }
  return point;
}

// Floor division, so days before the epoch round down rather than toward zero: time -1 gives (-1 -
// kMicrosPerDay + 1) / kMicrosPerDay = -1, and time 0 gives day 0.
int64_t DayOf(TimeUs time) { return time >= 0 ? time / kMicrosPerDay : (time - kMicrosPerDay + 1) / kMicrosPerDay; }

// Eight upper-case hex digits, zero-padded: station 255 gives "000000FF". The 16-byte buffer holds
// the 8 digits and the NUL.
std::string StationCode(uint32_t station) {
  char text[16];
  snprintf(text, sizeof text, "%08X", station);
  return text;
}

// A failure retries only when the connection was lost; a statement the database refused fails at
// once.
PgOutcome Outcome(bool ok, const PgResult& last) {
  if (ok) return PgOutcome::kCommit;
  return last.lost() ? PgOutcome::kRetry : PgOutcome::kFailed;
}

// Reads `sql` through a cursor, calling `row` for each result row until it
// returns false. Inside a transaction. `delivered` tells whether a row went
// out (then a lost connection must not run the export again).
bool ReadCursor(PgConnection& c, const std::string& sql, const std::vector<PgParam>& params,
                const std::function<bool(const PgResult&, int)>& row, bool* delivered, PgResult* last) {
  *last = c.Exec("DECLARE tk_export NO SCROLL CURSOR FOR " + sql, params);
  // `last` holds the failed result, so the caller can tell a lost connection from a refused
  // statement through Outcome.
  if (!last->ok()) return false;
  for (;;) {
    *last = c.Exec("FETCH " + std::to_string(kFetchRows) + " FROM tk_export");
    if (!last->ok()) return false;
    // `delivered` is set before the sink sees the row, so even a row the sink refuses counts as
    // sent.
    for (int r = 0; r < last->rows(); ++r) {
      *delivered = true;
      // A sink that returns false stops the export early; this is still success, and the
      // transaction commits.
      if (!row(*last, r)) return true;
    }
    // When the row count is an exact multiple of kFetchRows, one more FETCH comes back empty and
    // ends the loop here.
    if (last->rows() < kFetchRows) return true;
  }
}

}  // namespace

// A body that fails while the connection is up is a query error and is not retried; if the
// connection dropped, the whole body runs again on a fresh one. So each body resets its outputs at
// the start.
bool PostgresStore::ReadTransaction(const std::function<bool(PgConnection&)>& body) {
  return pool_->Transaction(
      [&](PgConnection& c) {
        if (body(c)) return PgOutcome::kCommit;
        return c.connected() ? PgOutcome::kFailed : PgOutcome::kRetry;
      },
      "ISOLATION LEVEL REPEATABLE READ, READ ONLY");
}

int PostgresStore::ListRuns(const RunFilter& filter, std::vector<RunSummary>* runs) {
  runs->clear();
  bool ok = ReadTransaction([&](PgConnection& c) {
    // Cleared again inside the body, because a retry after a lost connection runs it again and
    // would otherwise append duplicate rows.
    runs->clear();
    std::vector<PgParam> params;
    std::string sql = std::string("SELECT ") + kSummaryColumns + " FROM runs r" + RunWhere(filter, "r", &params) +
                      " ORDER BY r.time_us DESC, r.id DESC";
    // A limit of zero or below means no limit.
    if (filter.limit > 0) sql += " LIMIT " + std::to_string(filter.limit);
    PgResult result = c.Exec(sql, params);
    for (int row = 0; row < result.rows(); ++row) runs->push_back(ReadSummary(result, row, 0));
    return result.ok();
  });
  return ok ? kStoreOk : kStoreFailed;
}

namespace {

// Fills the set with the given id. It returns false when no such set exists, and it sets *failed
// when a statement errors. The two are separate, so a caller keeps a set that was found and still
// aborts when a statement failed.
bool ReadCalSet(PgConnection& c, CalSet* set, bool* failed) {
  PgResult head = c.Exec("SELECT device_id, station_id, time_us, unparsed, COALESCE(run_id, 0), raw, uploaded "
                         "FROM cal_sets WHERE id = $1",
                         {set->id});
  if (!head.ok()) *failed = true;
  // A missing set leaves *set as the caller built it, apart from its id.
  if (head.rows() != 1) return false;
  set->device = head.U64(0, 0);
  set->station = static_cast<uint32_t>(head.Int(0, 1));
  set->time = head.Int(0, 2);
  set->unparsed = head.Int(0, 3) != 0;
  set->runId = head.Int(0, 4);
  set->raw = head.Bytes(0, 5);
  set->uploaded = head.Int(0, 6) != 0;
  PgResult points = c.Exec("SELECT point_index, name, value, text FROM cal_points WHERE set_id = $1 "
                           "ORDER BY point_index",
                           {set->id});
  if (!points.ok()) *failed = true;
  for (int row = 0; row < points.rows(); ++row) set->points.push_back(ReadPoint(points, row, 0));
  return true;
}

}  // namespace

// Gives kStoreNotFound for an unknown id. For a known run it gives the summary, raw text, steps in
// row order and, when the run links a calibration set, that set with its points.
int PostgresStore::GetRun(int64_t id, RunDetail* run) {
  bool found = false;
  bool ok = ReadTransaction([&](PgConnection& c) {
    *run = RunDetail{};
    PgResult head = c.Exec(std::string("SELECT ") + kSummaryColumns + ", r.raw FROM runs r WHERE r.id = $1", {id});
    if (!head.ok()) return false;
    found = head.rows() == 1;
    // An unknown id is no error: the read-only transaction commits, and the missing row becomes
    // kStoreNotFound after it.
    if (!found) return true;
    run->summary = ReadSummary(head, 0, 0);
    // raw is the column right after the twelve summary columns.
    run->raw = head.Bytes(0, kAfterSummary);
    PgResult steps = c.Exec("SELECT row_index, name, level, details FROM steps WHERE run_id = $1 ORDER BY row_index",
                            {id});
    if (!steps.ok()) return false;
    for (int row = 0; row < steps.rows(); ++row)
      run->steps.push_back(StepRow{static_cast<int>(steps.Int(row, 0)), steps.Bytes(row, 1), steps.Text(row, 2),
                                   steps.Bytes(row, 3)});
    if (run->summary.calSetId != 0) {
      CalSet set;
      set.id = run->summary.calSetId;
      bool failed = false;
      if (ReadCalSet(c, &set, &failed)) run->cal = std::move(set);
      if (failed) return false;
    }
    return true;
  });
  if (!ok) return kStoreFailed;
  return found ? kStoreOk : kStoreNotFound;
}

int PostgresStore::ExportSteps(const RunFilter& filter, const std::function<bool(const StepExportRow&)>& sink) {
  bool delivered = false;
  // Uses pool_->Transaction directly instead of ReadTransaction, because the outcome must also
  // depend on whether rows already reached the sink.
  bool ok = pool_->Transaction(
      [&](PgConnection& c) {
        std::vector<PgParam> params;
        std::string sql = "SELECT r.id, r.device_id, r.station_id, r.time_us, r.kind, s.row_index, s.name, s.level, "
                          "s.details FROM runs r JOIN steps s ON s.run_id = r.id" +
                          RunWhere(filter, "r", &params) + " ORDER BY r.time_us, r.id, s.row_index";
        PgResult last;
        bool done = ReadCursor(
            c, sql, params,
            [&](const PgResult& result, int r) {
              StepExportRow row;
              row.runId = result.Int(r, 0);
              row.device = result.U64(r, 1);
              row.station = static_cast<uint32_t>(result.Int(r, 2));
              row.time = result.Int(r, 3);
              row.kind = result.Text(r, 4);
              row.step = StepRow{static_cast<int>(result.Int(r, 5)), result.Bytes(r, 6), result.Text(r, 7),
                                 result.Bytes(r, 8)};
              return sink(row);
            },
            &delivered, &last);
        // Once a row has reached the sink, a failure is final even on a lost connection: running
        // the export again would send the same rows twice. Before any row goes out, Outcome may
        // still retry.
        return delivered && !done ? PgOutcome::kFailed : Outcome(done, last);
      },
      "ISOLATION LEVEL REPEATABLE READ, READ ONLY");
  return ok ? kStoreOk : kStoreFailed;
}

int PostgresStore::ExportCalPoints(const RunFilter& filter,
                                   const std::function<bool(const CalPointExportRow&)>& sink) {
  bool delivered = false;
  bool ok = pool_->Transaction(
      [&](PgConnection& c) {
        RunFilter sets = filter;
        // The failed-only filter applies to runs only; calibration sets have no passed column, and
        // RunWhere adds that term only for table "r" anyway.
        sets.failedOnly = false;  // a filter on runs only
        std::vector<PgParam> params;
        std::string sql = "SELECT c.id, COALESCE(c.run_id, 0), c.device_id, c.station_id, c.time_us, p.point_index, "
                          "p.name, p.value, p.text FROM cal_sets c JOIN cal_points p ON p.set_id = c.id" +
                          RunWhere(sets, "c", &params) + " ORDER BY c.time_us, c.id, p.point_index";
        PgResult last;
        bool done = ReadCursor(
            c, sql, params,
            [&](const PgResult& result, int r) {
              CalPointExportRow row;
              row.setId = result.Int(r, 0);
              row.runId = result.Int(r, 1);
              row.device = result.U64(r, 2);
              row.station = static_cast<uint32_t>(result.Int(r, 3));
              row.time = result.Int(r, 4);
              row.point = ReadPoint(result, r, 5);
              return sink(row);
            },
            &delivered, &last);
        return delivered && !done ? PgOutcome::kFailed : Outcome(done, last);
      },
      "ISOLATION LEVEL REPEATABLE READ, READ ONLY");
  return ok ? kStoreOk : kStoreFailed;
}

int PostgresStore::Yield(const YieldQuery& request, YieldReport* report) {
  const TimeUs since = request.since.value_or(kEarliest);
  const TimeUs until = request.until.value_or(kLatest);
  *report = YieldReport{};
  // An empty or reversed window answers with an empty report and no query.
  if (since >= until) return kStoreOk;
  // Whole UTC days come from the daily counts; the parts of a day at either
  // end of the window from the rows themselves.
  int64_t firstDay = request.since ? DayOf(since - 1) + 1 : std::numeric_limits<int64_t>::min() / 2;
  // endDay is the day that holds until; it is excluded from the daily counts. When until falls
  // exactly on midnight no edge is added, because endDay * kMicrosPerDay < until is false.
  int64_t endDay = request.until ? DayOf(until) : std::numeric_limits<int64_t>::max() / 2;
  std::vector<std::pair<TimeUs, TimeUs>> edges;
  // No whole day fits in the window, so the whole window is read from the rows. Setting firstDay
  // and endDay to 0 makes every daily-count query (day >= 0 AND day < 0) match nothing, so no run
  // is counted twice.
  if (firstDay >= endDay) {
    edges.push_back({since, until});
    firstDay = endDay = 0;
  } else {
    if (request.since && since < firstDay * kMicrosPerDay) edges.push_back({since, firstDay * kMicrosPerDay});
    if (request.until && endDay * kMicrosPerDay < until) edges.push_back({endDay * kMicrosPerDay, until});
  }
  // Day and station groupings key by formatted text. Other groupings use "", and addRuns and
  // addDevices add nothing to groups for them.
  auto groupOf = [&](int64_t day, uint32_t station) -> std::string {
    if (request.by == YieldGrouping::kDay) return FormatDay(day * kMicrosPerDay);
    if (request.by == YieldGrouping::kStation) return StationCode(station);
    return "";
  };
  const bool bySteps = request.by == YieldGrouping::kStep;
  std::map<std::string, YieldFigures> groups;
  std::map<std::string, StepYield> steps;
  std::map<std::string, std::vector<FailureCount>> texts;
  auto addRuns = [&](int64_t day, uint32_t station, int64_t runs, int64_t failed) {
    report->total.runs += runs;
    report->total.failedRuns += failed;
    if (request.by == YieldGrouping::kDay || request.by == YieldGrouping::kStation) {
      YieldFigures& group = groups[groupOf(day, station)];
      group.runs += runs;
      group.failedRuns += failed;
    }
  };
  // The maps live outside the body so the results can be assembled after commit. They are cleared
  // inside it, along with the report, because a retried body must start from zero.
  bool ok = ReadTransaction([&](PgConnection& c) {
    *report = YieldReport{};
    groups.clear();
    steps.clear();
    texts.clear();
    PgResult counts = c.Exec("SELECT day, station_id, SUM(runs), SUM(failures) FROM daily_runs "
                             "WHERE day >= $1 AND day < $2 GROUP BY day, station_id",
                             {firstDay, endDay});
    if (!counts.ok()) return false;
    for (int row = 0; row < counts.rows(); ++row)
      addRuns(counts.Int(row, 0), static_cast<uint32_t>(counts.Int(row, 1)), counts.Int(row, 2), counts.Int(row, 3));
    if (bySteps) {
      PgResult rows = c.Exec("SELECT step, SUM(runs), SUM(failures) FROM daily_steps "
                             "WHERE day >= $1 AND day < $2 GROUP BY step",
                             {firstDay, endDay});
      if (!rows.ok()) return false;
      for (int row = 0; row < rows.rows(); ++row) {
        StepYield& yield = steps[rows.Bytes(row, 0)];
        yield.runs += rows.Int(row, 1);
        yield.failures += rows.Int(row, 2);
      }
    }
    for (const auto& edge : edges) {
      PgResult runs = c.Exec("SELECT time_us, station_id, passed FROM runs WHERE time_us >= $1 AND time_us < $2",
                             {edge.first, edge.second});
      if (!runs.ok()) return false;
      for (int row = 0; row < runs.rows(); ++row)
        addRuns(DayOf(runs.Int(row, 0)), static_cast<uint32_t>(runs.Int(row, 1)), 1, runs.Int(row, 2) == 0);
      if (!bySteps) continue;
      // A step counts as failed when its level is anything other than 'Passed'. These per-edge
      // sums add to the same step entries as the daily counts.
      PgResult rows = c.Exec("SELECT s.name, COUNT(*), SUM(CASE WHEN s.level = 'Passed' THEN 0 ELSE 1 END) "
                             "FROM runs r JOIN steps s ON s.run_id = r.id WHERE r.time_us >= $1 AND r.time_us < $2 "
                             "GROUP BY s.name",
                             {edge.first, edge.second});
      if (!rows.ok()) return false;
      for (int row = 0; row < rows.rows(); ++row) {
        StepYield& yield = steps[rows.Bytes(row, 0)];
        yield.runs += rows.Int(row, 1);
        yield.failures += rows.Int(row, 2);
      }
    }
    // Devices whose first run falls in the window (device 0 is not one):
    // whole days from the daily counts, the ends from the devices.
    auto addDevices = [&](int64_t day, uint32_t station, int64_t count, int64_t first, int64_t final) {
      // Totals always get the figures; a group also gets them, but only when grouping by day or
      // station.
      YieldFigures* targets[2] = {&report->total, nullptr};
      if (request.by == YieldGrouping::kDay || request.by == YieldGrouping::kStation)
        targets[1] = &groups[groupOf(day, station)];
      for (YieldFigures* target : targets) {
        if (target == nullptr) continue;
        target->devices += count;
        target->firstPassDevices += first;
        target->finalPassDevices += final;
      }
    };
    PgResult devices = c.Exec("SELECT day, station_id, SUM(devices), SUM(first_passed), SUM(final_passed) "
                              "FROM daily_devices WHERE day >= $1 AND day < $2 GROUP BY day, station_id",
                              {firstDay, endDay});
    if (!devices.ok()) return false;
    for (int row = 0; row < devices.rows(); ++row)
      addDevices(devices.Int(row, 0), static_cast<uint32_t>(devices.Int(row, 1)), devices.Int(row, 2),
                 devices.Int(row, 3), devices.Int(row, 4));
    for (const auto& edge : edges) {
      PgResult ends = c.Exec("SELECT first_run_us, first_station, first_passed, last_passed FROM devices "
                             "WHERE first_run_us >= $1 AND first_run_us < $2 AND id <> 0",
                             {edge.first, edge.second});
      if (!ends.ok()) return false;
      for (int row = 0; row < ends.rows(); ++row)
        addDevices(DayOf(ends.Int(row, 0)), static_cast<uint32_t>(ends.Int(row, 1)), 1, ends.Int(row, 2),
                   ends.Int(row, 3));
    }
    if (bySteps) {
      // Whole days from the daily counts, the ends of the window from the rows.
      std::map<std::string, std::map<std::pair<std::string, std::string>, int64_t>> counted;
      PgResult days = c.Exec("SELECT step, level, details, SUM(count) FROM daily_failures "
                             "WHERE day >= $1 AND day < $2 GROUP BY step, level, details",
                             {firstDay, endDay});
      if (!days.ok()) return false;
      for (int row = 0; row < days.rows(); ++row)
        counted[days.Bytes(row, 0)][{days.Text(row, 1), days.Bytes(row, 2)}] += days.Int(row, 3);
      for (const auto& edge : edges) {
        PgResult failures = c.Exec("SELECT name, level, details, COUNT(*) FROM step_failures "
                                   "WHERE time_us >= $1 AND time_us < $2 GROUP BY name, level, details",
                                   {edge.first, edge.second});
        if (!failures.ok()) return false;
        for (int row = 0; row < failures.rows(); ++row)
          counted[failures.Bytes(row, 0)][{failures.Text(row, 1), failures.Bytes(row, 2)}] += failures.Int(row, 3);
      }
      for (const auto& [name, byText] : counted)
        for (const auto& [text, count] : byText) texts[name].push_back(FailureCount{text.first, text.second, count});
    }
    return true;
  });
  // On failure the report is reset, so a caller never sees figures from a half-read snapshot.
  if (!ok) {
    *report = YieldReport{};
    return kStoreFailed;
  }
  // groups is a std::map, so groups come out ordered by their key text.
  for (auto& entry : groups) {
    entry.second.group = entry.first;
    report->groups.push_back(entry.second);
  }
  if (bySteps) {
    for (auto& entry : steps) {
      entry.second.name = entry.first;
      std::vector<FailureCount>& list = texts[entry.first];
      // Most frequent failure text first; ties are broken by level, then details, so the order is
      // deterministic. Only the first topFailures are kept.
      std::sort(list.begin(), list.end(), [](const FailureCount& a, const FailureCount& b) {
        if (a.count != b.count) return a.count > b.count;
        return std::tie(a.level, a.details) < std::tie(b.level, b.details);
      });
      if (list.size() > request.topFailures) list.resize(request.topFailures);
      entry.second.topFailures = std::move(list);
      report->steps.push_back(std::move(entry.second));
    }
    // Steps with the most failures come first; ties go by name.
    std::sort(report->steps.begin(), report->steps.end(), [](const StepYield& a, const StepYield& b) {
      if (a.failures != b.failures) return a.failures > b.failures;
      return a.name < b.name;
    });
  }
  return kStoreOk;
}

int PostgresStore::ListDevices(std::vector<DeviceSummary>* devices) {
  bool ok = ReadTransaction([&](PgConnection& c) {
    devices->clear();
    // The scalar subquery gives the highest MAC of the device, or NULL when it has none; NULL
    // leaves lastMac at its default.
    PgResult result = c.Exec("SELECT d.id, (d.serial_time_us IS NOT NULL)::integer, "
                             "(SELECT MAX(m.value) FROM macs m WHERE m.device_id = d.id), d.run_count, "
                             "d.cal_point_count FROM devices d ORDER BY d.id");
    for (int row = 0; row < result.rows(); ++row) {
      DeviceSummary device;
      device.id = result.U64(row, 0);
      device.serialHandedOut = result.Int(row, 1) != 0;
      if (!result.IsNull(row, 2)) device.lastMac = result.U64(row, 2);
      device.runs = result.Int(row, 3);
      device.calPoints = result.Int(row, 4);
      devices->push_back(device);
    }
    return result.ok();
  });
  // On failure the list is emptied, so partial rows from a broken read are never returned.
  if (!ok) devices->clear();
  return ok ? kStoreOk : kStoreFailed;
}

int PostgresStore::GetDevice(uint64_t id, DeviceHistory* device) {
  bool found = false;
  bool ok = ReadTransaction([&](PgConnection& c) {
    *device = DeviceHistory{};
    device->id = id;
    PgResult head = c.Exec("SELECT serial_station, serial_time_us FROM devices WHERE id = $1", {id});
    if (!head.ok()) return false;
    found = head.rows() == 1;
    // Unknown device: commit with nothing found, reported as kStoreNotFound afterwards.
    if (!found) return true;
    // A serial counts as handed out only when the device has a serial time; the station is read
    // only then.
    if (!head.IsNull(0, 1)) {
      device->serialHandedOut = true;
      device->serialStation = static_cast<uint32_t>(head.Int(0, 0));
      device->serialTime = head.Int(0, 1);
    }
    PgResult macs = c.Exec("SELECT value, station_id, time_us FROM macs WHERE device_id = $1 ORDER BY value", {id});
    if (!macs.ok()) return false;
    for (int row = 0; row < macs.rows(); ++row)
      device->macs.push_back(
          MacRecord{macs.U64(row, 0), static_cast<uint32_t>(macs.Int(row, 1)), macs.Int(row, 2)});
    PgResult runs = c.Exec(std::string("SELECT ") + kSummaryColumns +
                               ", r.raw FROM runs r WHERE r.device_id = $1 ORDER BY r.time_us, r.id",
                           {id});
    if (!runs.ok()) return false;
    for (int row = 0; row < runs.rows(); ++row)
      device->runs.push_back(StoredRun{ReadSummary(runs, row, 0), runs.Bytes(row, kAfterSummary)});
    PgResult sets = c.Exec("SELECT id FROM cal_sets WHERE device_id = $1 ORDER BY time_us, id", {id});
    if (!sets.ok()) return false;
    for (int row = 0; row < sets.rows(); ++row) {
      CalSet set;
      set.id = sets.Int(row, 0);
      bool failed = false;
      // Each set is read in the same snapshot; a set that vanished is skipped, while a failed
      // statement aborts the whole read.
      if (ReadCalSet(c, &set, &failed)) device->calSets.push_back(std::move(set));
      if (failed) return false;
    }
    return true;
  });
  if (!ok) return kStoreFailed;
  return found ? kStoreOk : kStoreNotFound;
}

int PostgresStore::ListSerials(std::vector<uint64_t>* serials) {
  bool ok = ReadTransaction([&](PgConnection& c) {
    serials->clear();
    // Serial numbers are the devices with a serial time, in ascending id order.
    PgResult result = c.Exec("SELECT id FROM devices WHERE serial_time_us IS NOT NULL ORDER BY id");
    for (int row = 0; row < result.rows(); ++row) serials->push_back(result.U64(row, 0));
    return result.ok();
  });
  if (!ok) serials->clear();
  return ok ? kStoreOk : kStoreFailed;
}

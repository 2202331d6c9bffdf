// The SQLite store's queries, on the read connection, each inside one read
// transaction (one snapshot), every statement reset before it ends.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>

#include "testserver/sqlite_store.h"
#include "testserver/time_text.h"

// Holds readMutex_ and a BEGIN on the read connection for its lifetime, then commits in its
// destructor. lock is declared first, so it is taken first and released last, after COMMIT.
// Queries declared after a ReadTransaction are destroyed before it, so they are reset before
// COMMIT.
struct SqliteStore::ReadTransaction {
  explicit ReadTransaction(SqliteStore& store) : lock(store.readMutex_), db(store.reader_) {
    ok = db.Exec("BEGIN") == SQLITE_OK;
  }
  ~ReadTransaction() {
    // COMMIT is attempted only when BEGIN succeeded, and its result is ignored.
    if (ok) db.Exec("COMMIT");
  }
  std::lock_guard<std::mutex> lock;
  SqliteDb& db;
  bool ok = false;
};

namespace {

// An absent since or until stands for the whole time range.
constexpr TimeUs kEarliest = std::numeric_limits<TimeUs>::min();
constexpr TimeUs kLatest = std::numeric_limits<TimeUs>::max();

// The WHERE terms of a run filter on the runs table `r` (?1 since, ?2 until,
// ?3 station, ?4 device).
std::string RunWhere(const RunFilter& filter) {
  // The window is half-open: since is included, until is not.
  std::string where = " WHERE r.time_us >= ?1 AND r.time_us < ?2";
  if (filter.failedOnly) where += " AND r.passed = 0";  // the partial index's own term
  if (filter.station) where += " AND r.station_id = ?3";
  if (filter.device) where += " AND r.device_id = ?4";
  return where;
}

// Only placeholders whose terms RunWhere added are bound, matching its numbering.
void BindRunFilter(SqliteQuery& query, const RunFilter& filter) {
  query.Bind(1, filter.since.value_or(kEarliest)).Bind(2, filter.until.value_or(kLatest));
  if (filter.station) query.Bind(3, static_cast<int64_t>(*filter.station));
  if (filter.device) query.BindU64(4, *filter.device);
}

// The order here is the offsets ReadSummary reads. A run with no linked set reports 0.
const char kSummaryColumns[] =
    "r.id, r.device_id, r.station_id, r.time_us, r.kind, r.passed, r.unparsed, r.verdict, r.step_count, "
    "COALESCE(r.cal_set_id, 0)";

// at is the column of r.id; the next nine columns follow in kSummaryColumns order.
RunSummary ReadSummary(const SqliteQuery& query, int at) {
  RunSummary run;
  run.id = query.Int(at);
  run.device = query.U64(at + 1);
  run.station = static_cast<uint32_t>(query.Int(at + 2));
  run.time = query.Int(at + 3);
  run.kind = query.Text(at + 4);
  run.passed = query.Int(at + 5) != 0;
  run.unparsed = query.Int(at + 6) != 0;
  run.verdict = query.Text(at + 7);
  run.stepCount = static_cast<int>(query.Int(at + 8));
  run.calSetId = query.Int(at + 9);
  return run;
}

// A stored value gives a number. Otherwise the text is kept, and is read back as a value only if
// the whole text parses as a non-finite number, undoing InsertCalSet's split. "inf" gives
// infinity. "12abc" stops early and "5" is finite, so both stay text only. A leading space is
// rejected because strtod skips it.
CalPointRow ReadPoint(const SqliteQuery& query, int at) {
  CalPointRow point;
  point.index = static_cast<int>(query.Int(at));
  point.name = query.Text(at + 1);
  if (!query.IsNull(at + 2)) {
    point.hasValue = true;
    point.value = query.Real(at + 2);
  } else {
    point.text = query.Text(at + 3);
    char* end = nullptr;
    double value = strtod(point.text.c_str(), &end);
    if (!point.text.empty() && point.text[0] != ' ' && end == point.text.c_str() + point.text.size() &&
        !std::isfinite(value)) {
      point.hasValue = true;
      point.value = value;
    }
  }
  return point;
}

// Floors toward negative infinity where C++ division truncates toward zero: time −1 gives day −1,
// time 0 gives day 0.
int64_t DayOf(TimeUs time) { return time >= 0 ? time / kMicrosPerDay : (time - kMicrosPerDay + 1) / kMicrosPerDay; }

std::string StationCode(uint32_t station) {
  char text[16];
  // Eight zero-padded upper-case hex digits, so station 255 gives "000000FF".
  snprintf(text, sizeof text, "%08X", station);
  return text;
}

}  // namespace

int SqliteStore::ListRuns(const RunFilter& filter, std::vector<RunSummary>* runs) {
  runs->clear();
  ReadTransaction read(*this);
  if (!read.ok) return kStoreFailed;
  std::string sql = std::string("SELECT ") + kSummaryColumns + " FROM runs r" + RunWhere(filter) +
                    " ORDER BY r.time_us DESC, r.id DESC";
  // A limit of 0 or less means no limit.
  if (filter.limit > 0) sql += " LIMIT " + std::to_string(filter.limit);
  SqliteQuery query(reader_, sql);
  BindRunFilter(query, filter);
  int code;
  while ((code = query.Step()) == SQLITE_ROW) runs->push_back(ReadSummary(query, 0));
  return code == SQLITE_DONE ? kStoreOk : kStoreFailed;
}

// Returns false only when the set row is absent or unreadable. Points are read until the first
// non-row step code.
bool SqliteStore::ReadCalSet(SqliteDb& db, CalSet* set) {
  {
    SqliteQuery query(db, "SELECT device_id, station_id, time_us, unparsed, COALESCE(run_id, 0), raw "
                          "FROM cal_sets WHERE id = ?1");
    // The caller sets set->id before the call.
    if (query.Bind(1, set->id).Step() != SQLITE_ROW) return false;
    set->device = query.U64(0);
    set->station = static_cast<uint32_t>(query.Int(1));
    set->time = query.Int(2);
    set->unparsed = query.Int(3) != 0;
    set->runId = query.Int(4);
    set->raw = query.Text(5);
  }
  SqliteQuery points(db, "SELECT point_index, name, value, text FROM cal_points WHERE set_id = ?1 "
                         "ORDER BY point_index");
  points.Bind(1, set->id);
  while (points.Step() == SQLITE_ROW) set->points.push_back(ReadPoint(points, 0));
  return true;
}

int SqliteStore::GetRun(int64_t id, RunDetail* run) {
  *run = RunDetail{};
  ReadTransaction read(*this);
  if (!read.ok) return kStoreFailed;
  {
    SqliteQuery query(reader_, std::string("SELECT ") + kSummaryColumns + ", r.raw FROM runs r WHERE r.id = ?1");
    int code = query.Bind(1, id).Step();
    // A missing run is kStoreNotFound, kept apart from a failed read.
    if (code == SQLITE_DONE) return kStoreNotFound;
    if (code != SQLITE_ROW) return kStoreFailed;
    run->summary = ReadSummary(query, 0);
    // Column 10 is raw, right after the ten summary columns.
    run->raw = query.Text(10);
  }
  {
    SqliteQuery steps(reader_, "SELECT row_index, name, level, details FROM steps WHERE run_id = ?1 "
                               "ORDER BY row_index");
    steps.Bind(1, id);
    while (steps.Step() == SQLITE_ROW)
      run->steps.push_back(StepRow{static_cast<int>(steps.Int(0)), steps.Text(1), steps.Text(2), steps.Text(3)});
  }
  if (run->summary.calSetId != 0) {
    CalSet set;
    set.id = run->summary.calSetId;
    // A linked set that cannot be read leaves run->cal empty, and the run is still returned.
    if (ReadCalSet(reader_, &set)) run->cal = std::move(set);
  }
  return kStoreOk;
}

int SqliteStore::ExportSteps(const RunFilter& filter, const std::function<bool(const StepExportRow&)>& sink) {
  ReadTransaction read(*this);
  if (!read.ok) return kStoreFailed;
  std::string sql = "SELECT r.id, r.device_id, r.station_id, r.time_us, r.kind, s.row_index, s.name, s.level, "
                    "s.details FROM runs r JOIN steps s ON s.run_id = r.id" +
                    RunWhere(filter) + " ORDER BY r.time_us, r.id, s.row_index";
  SqliteQuery query(reader_, sql);
  BindRunFilter(query, filter);
  int code;
  while ((code = query.Step()) == SQLITE_ROW) {
    StepExportRow row;
    row.runId = query.Int(0);
    row.device = query.U64(1);
    row.station = static_cast<uint32_t>(query.Int(2));
    row.time = query.Int(3);
    row.kind = query.Text(4);
    row.step = StepRow{static_cast<int>(query.Int(5)), query.Text(6), query.Text(7), query.Text(8)};
    // A sink that returns false stops the export early, and this still counts as success.
    if (!sink(row)) return kStoreOk;
  }
  return code == SQLITE_DONE ? kStoreOk : kStoreFailed;
}

int SqliteStore::ExportCalPoints(const RunFilter& filter,
                                 const std::function<bool(const CalPointExportRow&)>& sink) {
  ReadTransaction read(*this);
  if (!read.ok) return kStoreFailed;
  // Builds the same time, station and device terms on cal_sets with the same placeholder numbers,
  // so BindRunFilter binds them. failedOnly is not applied to calibration points.
  std::string sql = " WHERE c.time_us >= ?1 AND c.time_us < ?2";
  if (filter.station) sql += " AND c.station_id = ?3";
  if (filter.device) sql += " AND c.device_id = ?4";
  sql = "SELECT c.id, COALESCE(c.run_id, 0), c.device_id, c.station_id, c.time_us, p.point_index, p.name, p.value, "
        "p.text FROM cal_sets c JOIN cal_points p ON p.set_id = c.id" +
        sql + " ORDER BY c.time_us, c.id, p.point_index";
  SqliteQuery query(reader_, sql);
  BindRunFilter(query, filter);
  int code;
  while ((code = query.Step()) == SQLITE_ROW) {
    CalPointExportRow row;
    row.setId = query.Int(0);
    row.runId = query.Int(1);
    row.device = query.U64(2);
    row.station = static_cast<uint32_t>(query.Int(3));
    row.time = query.Int(4);
    row.point = ReadPoint(query, 5);
    if (!sink(row)) return kStoreOk;
  }
  return code == SQLITE_DONE ? kStoreOk : kStoreFailed;
}

int SqliteStore::Yield(const YieldQuery& request, YieldReport* report) {
  *report = YieldReport{};
  ReadTransaction read(*this);
  if (!read.ok) return kStoreFailed;
  const TimeUs since = request.since.value_or(kEarliest);
  const TimeUs until = request.until.value_or(kLatest);
  // An empty or inverted window gives an all-zero report.
  if (since >= until) return kStoreOk;
  // Whole UTC days come from the daily counts; the parts of a day at either
  // end of the window from the rows themselves.
  int64_t firstDay = request.since ? DayOf(since - 1) + 1 : std::numeric_limits<int64_t>::min() / 2;
  int64_t endDay = request.until ? DayOf(until) : std::numeric_limits<int64_t>::max() / 2;
  std::vector<std::pair<TimeUs, TimeUs>> edges;
  // When no whole day fits, one edge covers the full window and the daily queries get the empty
  // range [0, 0). For example, since = D+10 and until = D+20 give firstDay 2 and endDay 1, where D
  // is one day.
  if (firstDay >= endDay) {
    edges.push_back({since, until});
    firstDay = endDay = 0;
  } else {
    if (request.since && since < firstDay * kMicrosPerDay) edges.push_back({since, firstDay * kMicrosPerDay});
    if (request.until && endDay * kMicrosPerDay < until) edges.push_back({endDay * kMicrosPerDay, until});
  }
  // The group key is the day's text, the station's hex code, or empty when there is no day or
  // station grouping.
  auto groupOf = [&](int64_t day, uint32_t station) -> std::string {
    if (request.by == YieldGrouping::kDay) return FormatDay(day * kMicrosPerDay);
    if (request.by == YieldGrouping::kStation) return StationCode(station);
    return "";
  };
  std::map<std::string, YieldFigures> groups;
  // The total always gains the counts; a group gains them only under day or station grouping.
  auto addRuns = [&](int64_t day, uint32_t station, int64_t runs, int64_t failed) {
    report->total.runs += runs;
    report->total.failedRuns += failed;
    if (request.by == YieldGrouping::kDay || request.by == YieldGrouping::kStation) {
      YieldFigures& group = groups[groupOf(day, station)];
      group.runs += runs;
      group.failedRuns += failed;
    }
  };
  const bool bySteps = request.by == YieldGrouping::kStep;
  std::map<std::string, StepYield> steps;
  {
    SqliteQuery counts(reader_, "SELECT day, station_id, runs, failures FROM daily_runs "
                                "WHERE day >= ?1 AND day < ?2");
    counts.Bind(1, firstDay).Bind(2, endDay);
    int code;
    while ((code = counts.Step()) == SQLITE_ROW)
      addRuns(counts.Int(0), static_cast<uint32_t>(counts.Int(1)), counts.Int(2), counts.Int(3));
    if (code != SQLITE_DONE) return kStoreFailed;
  }
  if (bySteps) {
    SqliteQuery counts(reader_, "SELECT step, SUM(runs), SUM(failures) FROM daily_steps "
                                "WHERE day >= ?1 AND day < ?2 GROUP BY step");
    counts.Bind(1, firstDay).Bind(2, endDay);
    int code;
    while ((code = counts.Step()) == SQLITE_ROW) {
      StepYield& yield = steps[counts.Text(0)];
      yield.runs += counts.Int(1);
      yield.failures += counts.Int(2);
    }
    if (code != SQLITE_DONE) return kStoreFailed;
  }
  for (const auto& edge : edges) {
    SqliteQuery runs(reader_, "SELECT time_us, station_id, passed FROM runs WHERE time_us >= ?1 AND time_us < ?2");
    runs.Bind(1, edge.first).Bind(2, edge.second);
    while (runs.Step() == SQLITE_ROW)
      addRuns(DayOf(runs.Int(0)), static_cast<uint32_t>(runs.Int(1)), 1, runs.Int(2) == 0);
    if (!bySteps) continue;
    // A step counts as failed unless its level is exactly 'Passed', the same rule as InsertRun's
    // daily_steps.
    SqliteQuery rows(reader_, "SELECT s.name, COUNT(*), SUM(CASE WHEN s.level = 'Passed' THEN 0 ELSE 1 END) "
                              "FROM runs r JOIN steps s ON s.run_id = r.id WHERE r.time_us >= ?1 AND r.time_us < ?2 "
                              "GROUP BY s.name");
    rows.Bind(1, edge.first).Bind(2, edge.second);
    while (rows.Step() == SQLITE_ROW) {
      StepYield& yield = steps[rows.Text(0)];
      yield.runs += rows.Int(1);
      yield.failures += rows.Int(2);
    }
  }
  // Devices whose first run falls in the window (device 0 is not one).
  auto addDevices = [&](int64_t day, uint32_t station, int64_t devices, int64_t first, int64_t final) {
    // The total is always updated; the second slot is the run's group, set only under day or
    // station grouping.
    YieldFigures* targets[2] = {&report->total, nullptr};
    if (request.by == YieldGrouping::kDay || request.by == YieldGrouping::kStation)
      targets[1] = &groups[groupOf(day, station)];
    for (YieldFigures* target : targets) {
      if (target == nullptr) continue;
      target->devices += devices;
      target->firstPassDevices += first;
      target->finalPassDevices += final;
    }
  };
  {
    SqliteQuery counts(reader_, "SELECT day, station_id, devices, first_passed, final_passed FROM daily_devices "
                                "WHERE day >= ?1 AND day < ?2");
    counts.Bind(1, firstDay).Bind(2, endDay);
    int code;
    while ((code = counts.Step()) == SQLITE_ROW)
      addDevices(counts.Int(0), static_cast<uint32_t>(counts.Int(1)), counts.Int(2), counts.Int(3), counts.Int(4));
    if (code != SQLITE_DONE) return kStoreFailed;
  }
  for (const auto& edge : edges) {
    // Devices count on the day and station of their first run, with first and last passed as
    // first-pass and final-pass counts. Id 0 is left out, matching UpdateDevice.
    SqliteQuery devices(reader_, "SELECT first_run_us, first_station, first_passed, last_passed FROM devices "
                                 "WHERE first_run_us >= ?1 AND first_run_us < ?2 AND id <> 0");
    devices.Bind(1, edge.first).Bind(2, edge.second);
    int code;
    while ((code = devices.Step()) == SQLITE_ROW)
      addDevices(DayOf(devices.Int(0)), static_cast<uint32_t>(devices.Int(1)), 1, devices.Int(2), devices.Int(3));
    if (code != SQLITE_DONE) return kStoreFailed;
  }
  // std::map gives groups in key order; fixed-width hex station codes therefore sort by station
  // number.
  for (auto& entry : groups) {
    entry.second.group = entry.first;
    report->groups.push_back(entry.second);
  }
  if (bySteps) {
    // Whole days from the daily counts, the ends of the window from the rows.
    std::map<std::string, std::map<std::pair<std::string, std::string>, int64_t>> counted;
    {
      SqliteQuery failures(reader_, "SELECT step, level, details, SUM(count) FROM daily_failures "
                                    "WHERE day >= ?1 AND day < ?2 GROUP BY step, level, details");
      failures.Bind(1, firstDay).Bind(2, endDay);
      int code;
      while ((code = failures.Step()) == SQLITE_ROW)
        counted[failures.Text(0)][{failures.Text(1), failures.Text(2)}] += failures.Int(3);
      if (code != SQLITE_DONE) return kStoreFailed;
    }
    for (const auto& edge : edges) {
      SqliteQuery failures(reader_, "SELECT name, level, details, COUNT(*) FROM step_failures "
                                    "WHERE time_us >= ?1 AND time_us < ?2 GROUP BY name, level, details");
      failures.Bind(1, edge.first).Bind(2, edge.second);
      int code;
      while ((code = failures.Step()) == SQLITE_ROW)
        counted[failures.Text(0)][{failures.Text(1), failures.Text(2)}] += failures.Int(3);
      if (code != SQLITE_DONE) return kStoreFailed;
    }
    std::map<std::string, std::vector<FailureCount>> texts;
    for (const auto& [name, byText] : counted)
      for (const auto& [text, count] : byText) texts[name].push_back(FailureCount{text.first, text.second, count});
    // texts[entry.first] gives an empty list for a step with no failures.
    for (auto& entry : steps) {
      entry.second.name = entry.first;
      std::vector<FailureCount>& list = texts[entry.first];
      // Most frequent failures come first, ties by level and then details.
      std::sort(list.begin(), list.end(), [](const FailureCount& a, const FailureCount& b) {
        if (a.count != b.count) return a.count > b.count;
        return std::tie(a.level, a.details) < std::tie(b.level, b.details);
      });
      // A topFailures of 0 leaves every list empty.
      if (list.size() > request.topFailures) list.resize(request.topFailures);
      entry.second.topFailures = std::move(list);
      report->steps.push_back(std::move(entry.second));
    }
    // Steps with the most failures come first, ties by name.
    std::sort(report->steps.begin(), report->steps.end(), [](const StepYield& a, const StepYield& b) {
      if (a.failures != b.failures) return a.failures > b.failures;
      return a.name < b.name;
    });
  }
  return kStoreOk;
}

int SqliteStore::ListDevices(std::vector<DeviceSummary>* devices) {
  devices->clear();
  ReadTransaction read(*this);
  if (!read.ok) return kStoreFailed;
  // lastMac is the highest MAC value owned by the device; devices come in id order.
  SqliteQuery query(reader_, "SELECT d.id, d.serial_time_us IS NOT NULL, "
                             "(SELECT MAX(m.value) FROM macs m WHERE m.device_id = d.id), d.run_count, "
                             "d.cal_point_count FROM devices d ORDER BY d.id");
  int code;
  while ((code = query.Step()) == SQLITE_ROW) {
    DeviceSummary device;
    device.id = query.U64(0);
    device.serialHandedOut = query.Int(1) != 0;
    // A device with no MAC keeps the default lastMac.
    if (!query.IsNull(2)) device.lastMac = query.U64(2);
    device.runs = query.Int(3);
    device.calPoints = query.Int(4);
    devices->push_back(device);
  }
  return code == SQLITE_DONE ? kStoreOk : kStoreFailed;
}

int SqliteStore::GetDevice(uint64_t id, DeviceHistory* device) {
  *device = DeviceHistory{};
  // id is filled in even when the device turns out not to exist.
  device->id = id;
  ReadTransaction read(*this);
  if (!read.ok) return kStoreFailed;
  {
    SqliteQuery query(reader_, "SELECT serial_station, serial_time_us FROM devices WHERE id = ?1");
    int code = query.BindU64(1, id).Step();
    if (code == SQLITE_DONE) return kStoreNotFound;
    if (code != SQLITE_ROW) return kStoreFailed;
    // Only a device handed a serial has serial_time_us; one known only from reports leaves
    // serialHandedOut false.
    if (!query.IsNull(1)) {
      device->serialHandedOut = true;
      device->serialStation = static_cast<uint32_t>(query.Int(0));
      device->serialTime = query.Int(1);
    }
  }
  {
    SqliteQuery macs(reader_, "SELECT value, station_id, time_us FROM macs WHERE device_id = ?1 ORDER BY value");
    macs.BindU64(1, id);
    while (macs.Step() == SQLITE_ROW)
      device->macs.push_back(MacRecord{macs.U64(0), static_cast<uint32_t>(macs.Int(1)), macs.Int(2)});
  }
  {
    SqliteQuery runs(reader_, std::string("SELECT ") + kSummaryColumns +
                                  ", r.raw FROM runs r WHERE r.device_id = ?1 ORDER BY r.time_us, r.id");
    runs.BindU64(1, id);
    while (runs.Step() == SQLITE_ROW) device->runs.push_back(StoredRun{ReadSummary(runs, 0), runs.Text(10)});
  }
  // Set ids are gathered, and their query finished, before ReadCalSet runs its own statements for
  // each.
  std::vector<int64_t> sets;
  {
    SqliteQuery query(reader_, "SELECT id FROM cal_sets WHERE device_id = ?1 ORDER BY time_us, id");
    query.BindU64(1, id);
    while (query.Step() == SQLITE_ROW) sets.push_back(query.Int(0));
  }
  for (int64_t setId : sets) {
    CalSet set;
    set.id = setId;
    // A set that cannot be read is skipped rather than failing the device.
    if (ReadCalSet(reader_, &set)) device->calSets.push_back(std::move(set));
  }
  return kStoreOk;
}

int SqliteStore::ListSerials(std::vector<uint64_t>* serials) {
  serials->clear();
  ReadTransaction read(*this);
  if (!read.ok) return kStoreFailed;
  // Only ids handed out as serials are listed, ascending; reported-only devices are not.
  SqliteQuery query(reader_, "SELECT id FROM devices WHERE serial_time_us IS NOT NULL ORDER BY id");
  int code;
  while ((code = query.Step()) == SQLITE_ROW) serials->push_back(query.U64(0));
  return code == SQLITE_DONE ? kStoreOk : kStoreFailed;
}

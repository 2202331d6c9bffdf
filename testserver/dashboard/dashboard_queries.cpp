// The dashboard's reads: the store's queries, and SQL of its own in the
// dialect SQLite and PostgreSQL share.
#include "testserver/dashboard/dashboard_queries.h"

#include <algorithm>
#include <chrono>
#include <map>

#include "testserver/dashboard/calibration_report.h"
#include "testserver/dashboard/request_params.h"

namespace {

// Column order here is what SummaryOf reads by position (0 to 8); RunsFailingAt appends its
// step_failures columns after these, at 9 to 12, so adding or moving a column here shifts those
// indexes too.
const char kRunColumns[] =
    "r.id, r.device_id, r.station_id, r.time_us, r.kind, r.passed, r.unparsed, r.verdict, r.step_count";

// Reads an integer column that a backend may return as a real; a real is truncated toward zero, so
// 3.9 becomes 3.
int64_t IntOf(const SqlValue& value) { return value.kind == SqlValue::kInt ? value.integer : static_cast<int64_t>(value.real); }

// Expects a row whose first nine columns are kRunColumns in that order.
RunSummary SummaryOf(const SqlRow& row) {
  RunSummary run;
  run.id = IntOf(row[0]);
  run.device = static_cast<uint64_t>(IntOf(row[1]));
  run.station = static_cast<uint32_t>(IntOf(row[2]));
  run.time = IntOf(row[3]);
  run.kind = row[4].text;
  run.passed = IntOf(row[5]) != 0;
  run.unparsed = IntOf(row[6]) != 0;
  run.verdict = row[7].text;
  run.stepCount = static_cast<int>(IntOf(row[8]));
  return run;
}

// Parameters ?1, ?2 ... in the order the terms use them: PostgreSQL wants
// every numbered parameter used.
struct Params {
  // Bound values in placeholder order: the n-th value fills placeholder ?n.
  std::vector<SqlValue> values;
  // Appends a value and returns its placeholder, numbered by position: the first call gives "?1",
  // the third "?3".
  std::string Add(SqlValue value) {
    values.push_back(std::move(value));
    return "?" + std::to_string(values.size());
  }
};

// The terms of a window on a table with time_us and station_id.
std::string WindowTerms(const DataWindow& window, const std::string& alias, Params* params) {
  // Both bounds are always bound, even at DataWindow's defaults, so the period stays half-open
  // [since, until); alias is "" or a prefix with its dot such as "f.". With a station after two
  // earlier values, the terms end in "station_id = ?3".
  std::string terms = alias + "time_us >= " + params->Add(SqlValue::Int(window.since)) + " AND " + alias +
                      "time_us < " + params->Add(SqlValue::Int(window.until));
  if (window.station) terms += " AND " + alias + "station_id = " + params->Add(SqlValue::Int(*window.station));
  return terms;
}

// Starts with no failing row (failingRow stays -1); AddFailingRows or the caller fills it.
RunLine MakeLine(RunSummary run) {
  RunLine line;
  line.run = std::move(run);
  return line;
}

// DataWindow's default bounds become unset filter bounds, so the store's listing applies no time
// limit instead of comparing against the extreme values.
RunFilter FilterOf(const DataWindow& window) {
  RunFilter filter;
  if (window.since != std::numeric_limits<TimeUs>::min()) filter.since = window.since;
  if (window.until != std::numeric_limits<TimeUs>::max()) filter.until = window.until;
  filter.station = window.station;
  return filter;
}

}  // namespace

// Fills the first non-passing row of every failed run with one IN query instead of one query per
// run; passed runs and repeated ids are skipped, and placeholders are numbered ?1, ?2 in the order
// ids are added.
int DashboardQueries::AddFailingRows(std::vector<RunLine>* runs) {
  if (runs->empty()) return kStoreOk;
  std::string sql = "SELECT run_id, row_index, name, level, details FROM step_failures WHERE run_id IN (";
  std::vector<SqlValue> params;
  std::map<int64_t, RunLine*> byId;
  for (RunLine& line : *runs) {
    if (line.run.passed || byId.count(line.run.id)) continue;
    sql += (params.empty() ? "?" : ", ?") + std::to_string(params.size() + 1);
    params.push_back(SqlValue::Int(line.run.id));
    byId[line.run.id] = &line;
  }
  // Every run passed: no query is sent, since its IN list would be empty.
  if (params.empty()) return kStoreOk;
  sql += ") ORDER BY run_id, row_index";
  // Rows arrive per run in row_index order, so the first row seen for a run is its lowest index;
  // later rows of that run fail the failingRow < 0 test and are ignored.
  return store_.ReadQuery(sql, params, [&](const SqlRow& row) {
    auto found = byId.find(IntOf(row[0]));
    if (found != byId.end() && found->second->failingRow < 0) {
      RunLine& line = *found->second;
      line.failingRow = static_cast<int>(IntOf(row[1]));
      line.failingName = row[2].text;
      line.failingLevel = row[3].text;
      line.failingDetails = row[4].text;
    }
    return true;
  });
}

// The listing, its order and its limit come from the store; a store error returns before *runs is
// cleared, and only then are the failing rows added.
int DashboardQueries::Runs(const DataWindow& window, std::optional<uint64_t> device, bool failedOnly, size_t limit,
                           std::vector<RunLine>* runs) {
  RunFilter filter = FilterOf(window);
  filter.device = device;
  filter.failedOnly = failedOnly;
  filter.limit = limit;
  std::vector<RunSummary> summaries;
  int code = store_.ListRuns(filter, &summaries);
  if (code != kStoreOk) return code;
  runs->clear();
  for (RunSummary& summary : summaries) runs->push_back(MakeLine(std::move(summary)));
  return AddFailingRows(runs);
}

// Ordered by id, so a caller that keeps the last id it received and asks again resumes without
// skipping runs.
int DashboardQueries::RunsAfter(int64_t after, size_t limit, std::vector<RunLine>* runs) {
  runs->clear();
  int code = store_.ReadQuery(std::string("SELECT ") + kRunColumns + " FROM runs r WHERE r.id > ?1 ORDER BY r.id LIMIT ?2",
                              {SqlValue::Int(after), SqlValue::Int(static_cast<int64_t>(limit))},
                              [&](const SqlRow& row) {
                                runs->push_back(MakeLine(SummaryOf(row)));
                                return true;
                              });
  return code != kStoreOk ? code : AddFailingRows(runs);
}

// MAX over an empty table gives one NULL row, which leaves *id at 0; the callback returns false to
// stop after that single row.
int DashboardQueries::LatestRunId(int64_t* id) {
  *id = 0;
  return store_.ReadQuery("SELECT MAX(id) FROM runs", {}, [&](const SqlRow& row) {
    if (row[0].kind != SqlValue::kNull) *id = IntOf(row[0]);
    return false;
  });
}

int DashboardQueries::Run(int64_t id, RunDetail* run) { return store_.GetRun(id, run); }

// A MAC key is first turned into its device's serial through the macs table, then both paths share
// GetDevice; each run is then read in full with GetRun, one query per run, and the first failure
// ends the loop with its code.
int DashboardQueries::Device(const std::string& key, DeviceHistory* device, std::vector<RunDetail>* runs) {
  uint64_t value = 0;
  bool isMac = false;
  if (!ParseDeviceKey(key, &value, &isMac)) return kStoreNotFound;
  if (isMac) {
    bool found = false;
    // Only the first matching row is taken (the callback returns false); a MAC with no device
    // answers kStoreNotFound.
    int code = store_.ReadQuery("SELECT device_id FROM macs WHERE value = ?1 AND device_id IS NOT NULL",
                                {SqlValue::Int(static_cast<int64_t>(value))}, [&](const SqlRow& row) {
                                  value = static_cast<uint64_t>(IntOf(row[0]));
                                  found = true;
                                  return false;
                                });
    if (code != kStoreOk) return code;
    if (!found) return kStoreNotFound;
  }
  int code = store_.GetDevice(value, device);
  if (code != kStoreOk) return code;
  runs->clear();
  for (const StoredRun& stored : device->runs) {
    RunDetail run;
    code = store_.GetRun(stored.summary.id, &run);
    if (code != kStoreOk) return code;
    runs->push_back(std::move(run));
  }
  return kStoreOk;
}

// Bounds pass through FilterOf so default bounds stay unset; the count of failure texts per row is
// fixed at kFailureTexts.
int DashboardQueries::Yield(const DataWindow& window, YieldGrouping by, YieldReport* report) {
  YieldQuery query;
  RunFilter filter = FilterOf(window);
  query.since = filter.since;
  query.until = filter.until;
  query.by = by;
  query.topFailures = kFailureTexts;
  return store_.Yield(query, report);
}

// Two queries share the same WHERE text and bound values: the first lists steps by failure count,
// most first with ties by name, and records each step's position; the second adds each step's
// texts.
int DashboardQueries::Pareto(const DataWindow& window, size_t texts, std::vector<StepFailures>* steps) {
  steps->clear();
  std::map<std::string, size_t> index;
  Params params;
  std::string where = " FROM step_failures WHERE " + WindowTerms(window, "", &params);
  int code = store_.ReadQuery("SELECT name, COUNT(*)" + where + " GROUP BY name ORDER BY COUNT(*) DESC, name",
                              params.values, [&](const SqlRow& row) {
                                index[row[0].text] = steps->size();
                                steps->push_back({row[0].text, IntOf(row[1]), {}});
                                return true;
                              });
  // With texts at 0 the second query is not sent.
  if (code != kStoreOk || texts == 0) return code;
  // Texts by frequency within each step; ties in text order.
  return store_.ReadQuery(
      "SELECT name, level, details, COUNT(*)" + where + " GROUP BY name, level, details ORDER BY name, COUNT(*) DESC, level, details",
      params.values, [&](const SqlRow& row) {
        // A name the first query did not return is skipped; rows come grouped by name with the
        // most frequent first, so keeping the first `texts` of each step keeps its most frequent
        // ones.
        auto found = index.find(row[0].text);
        if (found == index.end()) return true;
        StepFailures& step = (*steps)[found->second];
        if (step.texts.size() < texts) step.texts.push_back({row[1].text, row[2].text, IntOf(row[3])});
        return true;
      });
}

// The JOIN gives one line per matching step_failures row, so a run that failed the step twice is
// listed twice; the window terms test that row's own time_us and station_id.
int DashboardQueries::RunsFailingAt(const DataWindow& window, const std::string& step, size_t limit,
                                    std::vector<RunLine>* runs) {
  runs->clear();
  Params params;
  std::string sql = std::string("SELECT ") + kRunColumns +
                    ", f.row_index, f.name, f.level, f.details FROM step_failures f JOIN runs r ON r.id = f.run_id "
                    "WHERE f.name = " + params.Add(SqlValue::Text(step)) + " AND " + WindowTerms(window, "f.", &params);
  // run_id breaks ties between equal times, so the order is the same on each request.
  sql += " ORDER BY f.time_us DESC, f.run_id DESC LIMIT " + params.Add(SqlValue::Int(static_cast<int64_t>(limit)));
  return store_.ReadQuery(sql, params.values, [&](const SqlRow& row) {
                            RunLine line = MakeLine(SummaryOf(row));
                            line.failingRow = static_cast<int>(IntOf(row[9]));
                            line.failingName = row[10].text;
                            line.failingLevel = row[11].text;
                            line.failingDetails = row[12].text;
                            runs->push_back(std::move(line));
                            return true;
                          });
}

// Results are kept per window (since, until, station or -1 for all) for kCalValuesKeepMs on the
// steady clock; the lock is not held during the read, so two requests for one window may both
// read, and the last to finish overwrites the entry.
int DashboardQueries::CalValues(const DataWindow& window, std::vector<std::vector<CalValue>>* byRow) {
  const int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
  const CalKey key{window.since, window.until, window.station ? static_cast<int64_t>(*window.station) : -1};
  {
    std::lock_guard<std::mutex> lock(calMutex_);
    auto kept = calKept_.find(key);
    if (kept != calKept_.end() && nowMs - kept->second.atMs < kCalValuesKeepMs) {
      *byRow = *kept->second.values;
      return kStoreOk;
    }
  }
  int code = ReadCalValues(window, byRow);
  if (code != kStoreOk) return code;
  std::lock_guard<std::mutex> lock(calMutex_);
  // Expired entries are dropped, and while more than 16 remain the earliest keys are dropped too,
  // so after the insert below the map holds at most 17.
  for (auto it = calKept_.begin(); it != calKept_.end();)  // at most a few windows kept
    it = nowMs - it->second.atMs >= kCalValuesKeepMs || calKept_.size() > 16 ? calKept_.erase(it) : std::next(it);
  // Stored as a shared const copy; a hit copies it into the caller's vector under the lock.
  calKept_[key] = {nowMs, std::make_shared<const std::vector<std::vector<CalValue>>>(*byRow)};
  return kStoreOk;
}

int DashboardQueries::ReadCalValues(const DataWindow& window, std::vector<std::vector<CalValue>>* byRow) {
  // One list per calibration table row, left empty when that constant has no value in the window.
  byRow->assign(static_cast<size_t>(CalRowCount()), {});
  Params params;
  // The newest kCalibrationSets sets are chosen in a subquery; its placeholders come from the same
  // Params, so the outer query reuses params.values unchanged.
  std::string sets = "SELECT id, time_us, station_id, device_id FROM cal_sets WHERE " +
                     WindowTerms(window, "", &params) + " ORDER BY time_us DESC, id DESC LIMIT " +
                     params.Add(SqlValue::Int(kCalibrationSets));
  std::map<std::string, int> rows;
  for (int row = 0; row < CalRowCount(); ++row) rows[CalRowName(row)] = row;
  // Put in time order here rather than by the database: sorting the joined
  // points there cost more than the join itself.
  std::vector<std::vector<std::pair<int64_t, CalValue>>> keyed(byRow->size());
  int code = store_.ReadQuery(
      "SELECT s.id, s.time_us, s.station_id, s.device_id, p.name, p.value FROM (" + sets +
          ") s JOIN cal_points p ON p.set_id = s.id WHERE p.value IS NOT NULL",
      params.values, [&](const SqlRow& row) {
        // Points whose name is not a row of the calibration table are dropped.
        auto found = rows.find(row[4].text);
        if (found == rows.end()) return true;
        // A value stored as an integer is read through IntOf and widened to double.
        double value = row[5].kind == SqlValue::kReal ? row[5].real : static_cast<double>(IntOf(row[5]));
        // Each value is kept with its set id, which breaks ties of equal time in the sort below.
        keyed[static_cast<size_t>(found->second)].push_back(
            {IntOf(row[0]),
             {IntOf(row[1]), static_cast<uint32_t>(IntOf(row[2])), static_cast<uint64_t>(IntOf(row[3])), value}});
        return true;
      });
  if (code != kStoreOk) return code;
  for (size_t row = 0; row < keyed.size(); ++row) {
    // Oldest first; two sets with the same time_us go by id, so ids 8 and 5 at one time give 5
    // then 8.
    std::sort(keyed[row].begin(), keyed[row].end(), [](const auto& a, const auto& b) {
      return a.second.time != b.second.time ? a.second.time < b.second.time : a.first < b.first;
    });
    for (const auto& entry : keyed[row]) (*byRow)[row].push_back(entry.second);
  }
  return kStoreOk;
}

// Station ids in ascending order, each narrowed to 32 bits.
int DashboardQueries::Stations(std::vector<uint32_t>* stations) {
  stations->clear();
  return store_.ReadQuery("SELECT id FROM stations ORDER BY id", {}, [&](const SqlRow& row) {
    stations->push_back(static_cast<uint32_t>(IntOf(row[0])));
    return true;
  });
}

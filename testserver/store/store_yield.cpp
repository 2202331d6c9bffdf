// The yield of a window, once for both databases: whole UTC days from the
// daily counts the ingest keeps, the parts of a day at either end of the
// window from the rows themselves; grouped by day, station or step, with
// the most frequent failure texts of each step.
#include <algorithm>
#include <limits>
#include <map>
#include <tuple>

#include "testserver/store/store.h"
#include "testserver/vocabulary/hex_text.h"
#include "testserver/vocabulary/time_text.h"

namespace {

// The window as whole days [firstDay, endDay) and the edges before and
// after them (as [from, to) times).
struct Window {
  // Day numbers as DayOf gives them: day d covers the times [d * kMicrosPerDay, (d + 1) *
  // kMicrosPerDay). Both stay 0 when no whole day fits, so the daily tables are read over the
  // empty range [0, 0).
  int64_t firstDay = 0;
  int64_t endDay = 0;
  std::vector<std::pair<TimeUs, TimeUs>> edges;
};

// firstDay is the first day starting at or after since: a since at midnight of day 5 gives
// DayOf(since - 1) + 1 = 5, and one at noon of day 5 gives 6. endDay is the day holding until, so
// only days ending by until count as whole. An open side takes half the int64 range, beyond any
// stored day, and adds no edge.
Window SplitWindow(const YieldQuery& query, TimeUs since, TimeUs until) {
  Window window;
  window.firstDay = query.since ? DayOf(since - 1) + 1 : std::numeric_limits<int64_t>::min() / 2;
  window.endDay = query.until ? DayOf(until) : std::numeric_limits<int64_t>::max() / 2;
  // A since at noon and an until at 18:00 of day 5 give firstDay 6 and endDay 5, so the whole
  // window is read from the rows as one edge.
  if (window.firstDay >= window.endDay) {
    window.edges.push_back({since, until});
    window.firstDay = window.endDay = 0;
  } else {
    // A since exactly at midnight leaves no part day before firstDay; likewise an until at
    // midnight leaves none after endDay.
    if (query.since && since < window.firstDay * kMicrosPerDay)
      window.edges.push_back({since, window.firstDay * kMicrosPerDay});
    if (query.until && window.endDay * kMicrosPerDay < until)
      window.edges.push_back({window.endDay * kMicrosPerDay, until});
  }
  return window;
}

// The figures of one report, filled as the counts come in.
class YieldTally {
 public:
  // query_ is held by reference, so the tally lives only inside the Yield call that made it.
  explicit YieldTally(const YieldQuery& query) : query_(query) {}

  // Each count goes to the total and, when grouping by day or by station, to that group as well.
  void AddRuns(int64_t day, uint32_t station, int64_t runs, int64_t failed) {
    for (YieldFigures* target : Targets(day, station)) {
      target->runs += runs;
      target->failedRuns += failed;
    }
  }
  void AddDevices(int64_t day, uint32_t station, int64_t devices, int64_t first, int64_t final) {
    for (YieldFigures* target : Targets(day, station)) {
      target->devices += devices;
      target->firstPassDevices += first;
      target->finalPassDevices += final;
    }
  }
  // Steps are counted apart from the groups, by name only.
  void AddStep(const std::string& name, int64_t runs, int64_t failures) {
    StepYield& step = steps_[name];
    step.runs += runs;
    step.failures += failures;
  }
  // The same step and text from the daily table and from an edge add into one count.
  void AddFailure(const std::string& step, const std::string& level, const std::string& details, int64_t count) {
    failures_[step][{level, details}] += count;
  }

  // Groups in their order; steps with most failures first, each with its
  // most frequent failure texts.
  YieldReport Report() {
    // Groups come out in the order of their keys in groups_.
    YieldReport report;
    report.total = total_;
    for (auto& [name, group] : groups_) {
      group.group = name;
      report.groups.push_back(group);
    }
    for (auto& [name, step] : steps_) {
      step.name = name;
      std::vector<FailureCount> list;
      // A step with no failure text gets an empty list; texts of a step that has no entry in
      // steps_ are never reported.
      for (const auto& [text, count] : failures_[name]) list.push_back(FailureCount{text.first, text.second, count});
      // Most frequent first; equal counts are ordered by level, then details.
      std::sort(list.begin(), list.end(), [](const FailureCount& a, const FailureCount& b) {
        if (a.count != b.count) return a.count > b.count;
        return std::tie(a.level, a.details) < std::tie(b.level, b.details);
      });
      // A topFailures of 0 leaves no failure texts.
      if (list.size() > query_.topFailures) list.resize(query_.topFailures);
      step.topFailures = std::move(list);
      report.steps.push_back(std::move(step));
    }
    std::sort(report.steps.begin(), report.steps.end(), [](const StepYield& a, const StepYield& b) {
      if (a.failures != b.failures) return a.failures > b.failures;
      return a.name < b.name;
    });
    return report;
  }

 private:
  std::vector<YieldFigures*> Targets(int64_t day, uint32_t station) {
    // groups_[...] creates the group on its first count; grouping by step feeds only the total.
    if (query_.by == YieldGrouping::kDay) return {&total_, &groups_[FormatDay(day * kMicrosPerDay)]};
    if (query_.by == YieldGrouping::kStation) return {&total_, &groups_[StationCode(station)]};
    return {&total_};
  }

  const YieldQuery& query_;
  YieldFigures total_;
  std::map<std::string, YieldFigures> groups_;
  std::map<std::string, StepYield> steps_;
  std::map<std::string, std::map<std::pair<std::string, std::string>, int64_t>> failures_;
};

}  // namespace

int Store::Yield(const YieldQuery& query, YieldReport* report) {
  *report = YieldReport{};
  // An open side takes the extreme TimeUs, so a query with neither bound covers every stored time.
  const TimeUs since = query.since.value_or(std::numeric_limits<TimeUs>::min());
  const TimeUs until = query.until.value_or(std::numeric_limits<TimeUs>::max());
  // An empty or inverted window gives an empty report without reading.
  if (since >= until) return kStoreOk;
  const Window window = SplitWindow(query, since, until);
  const bool bySteps = query.by == YieldGrouping::kStep;
  // The same half-open day range [firstDay, endDay) bounds every daily table.
  const std::vector<SqlValue> days = {SqlValue::Int(window.firstDay), SqlValue::Int(window.endDay)};
  int code = backend_->Read([&](ReadSession& session) {
    YieldTally tally(query);
    auto edge = [](const std::pair<TimeUs, TimeUs>& e) {
      return std::vector<SqlValue>{SqlValue::Int(e.first), SqlValue::Int(e.second)};
    };
    // The daily tables may hold several rows of one day (PostgreSQL spreads
    // them over shards): each is summed.
    if (!session.Query("SELECT day, station_id, SUM(runs), SUM(failures) FROM daily_runs "
                       "WHERE day >= ?1 AND day < ?2 GROUP BY day, station_id",
                       days, [&](const RowReader& row) {
                         tally.AddRuns(row.Int(0), static_cast<uint32_t>(row.Int(1)), row.Int(2), row.Int(3));
                         return true;
                       }))
      return false;
    // Step counts are read only when grouping by step.
    if (bySteps && !session.Query("SELECT step, SUM(runs), SUM(failures) FROM daily_steps "
                                  "WHERE day >= ?1 AND day < ?2 GROUP BY step",
                                  days, [&](const RowReader& row) {
                                    tally.AddStep(row.Text(0), row.Int(1), row.Int(2));
                                    return true;
                                  }))
      return false;
    // The part days are counted from the runs themselves: one run each, failed when passed is 0,
    // placed on the day and station of its own time.
    for (const auto& e : window.edges) {
      if (!session.Query("SELECT time_us, station_id, passed FROM runs WHERE time_us >= ?1 AND time_us < ?2", edge(e),
                         [&](const RowReader& row) {
                           tally.AddRuns(DayOf(row.Int(0)), static_cast<uint32_t>(row.Int(1)), 1, row.Int(2) == 0);
                           return true;
                         }))
        return false;
      // A step counts as failed at any level but 'Passed'.
      if (bySteps &&
          !session.Query("SELECT s.name, COUNT(*), SUM(CASE WHEN s.level = 'Passed' THEN 0 ELSE 1 END) "
                         "FROM runs r JOIN steps s ON s.run_id = r.id WHERE r.time_us >= ?1 AND r.time_us < ?2 "
                         "GROUP BY s.name",
                         edge(e), [&](const RowReader& row) {
                           tally.AddStep(row.Text(0), row.Int(1), row.Int(2));
                           return true;
                         }))
        return false;
    }
    // Devices whose first run falls in the window (device 0 is not one).
    if (!session.Query("SELECT day, station_id, SUM(devices), SUM(first_passed), SUM(final_passed) "
                       "FROM daily_devices WHERE day >= ?1 AND day < ?2 GROUP BY day, station_id",
                       days, [&](const RowReader& row) {
                         tally.AddDevices(row.Int(0), static_cast<uint32_t>(row.Int(1)), row.Int(2), row.Int(3),
                                          row.Int(4));
                         return true;
                       }))
      return false;
    // A device of the edges counts on the day and station of its first run; first_passed and
    // last_passed feed the first-pass and final-pass counts.
    for (const auto& e : window.edges)
      if (!session.Query("SELECT first_run_us, first_station, first_passed, last_passed FROM devices "
                         "WHERE first_run_us >= ?1 AND first_run_us < ?2 AND id <> 0",
                         edge(e), [&](const RowReader& row) {
                           tally.AddDevices(DayOf(row.Int(0)), static_cast<uint32_t>(row.Int(1)), 1, row.Int(2),
                                            row.Int(3));
                           return true;
                         }))
        return false;
    // Failure texts, like step counts, come from the daily table for whole days and from
    // step_failures for the edges.
    if (bySteps) {
      if (!session.Query("SELECT step, level, details, SUM(count) FROM daily_failures "
                         "WHERE day >= ?1 AND day < ?2 GROUP BY step, level, details",
                         days, [&](const RowReader& row) {
                           tally.AddFailure(row.Text(0), row.Text(1), row.Text(2), row.Int(3));
                           return true;
                         }))
        return false;
      for (const auto& e : window.edges)
        if (!session.Query("SELECT name, level, details, COUNT(*) FROM step_failures "
                           "WHERE time_us >= ?1 AND time_us < ?2 GROUP BY name, level, details",
                           edge(e), [&](const RowReader& row) {
                             tally.AddFailure(row.Text(0), row.Text(1), row.Text(2), row.Int(3));
                             return true;
                           }))
          return false;
    }
    *report = tally.Report();
    return true;
  });
  // A failed read gives an empty report along with the backend's code.
  if (code != kStoreOk) *report = YieldReport{};
  return code;
}

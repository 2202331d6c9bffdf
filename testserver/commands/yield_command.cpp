// tktest-server yield: runs, devices, first-pass and final yield, in all or
// by day, station or step (with the most frequent failure texts).
#include <nlohmann/json.hpp>

#include <cstdio>

#include "testserver/commands/command.h"
#include "testserver/vocabulary/text_safety.h"
#include "testserver/vocabulary/time_text.h"

namespace {

using Json = nlohmann::ordered_json;

// Gives 0 for a zero whole, so a window with no devices reports 0% yields instead of dividing by
// zero; 7 of 8 devices gives 0.875.
double Ratio(int64_t part, int64_t whole) { return whole == 0 ? 0.0 : static_cast<double>(part) / whole; }

// Both yields are derived here from the device counts rather than read from the report; "group" is
// written only when the figures carry a group name.
Json FiguresJson(const YieldFigures& figures) {
  Json out;
  if (!figures.group.empty()) out["group"] = figures.group;
  out["runs"] = figures.runs;
  out["failedRuns"] = figures.failedRuns;
  out["devices"] = figures.devices;
  out["firstPassDevices"] = figures.firstPassDevices;
  out["finalPassDevices"] = figures.finalPassDevices;
  out["firstPassYield"] = Ratio(figures.firstPassDevices, figures.devices);
  out["finalYield"] = Ratio(figures.finalPassDevices, figures.devices);
  return out;
}

// Ratios are scaled to percent with the raw count beside them: 7 first-pass devices of 8 print as
// 87.50% (7); a label longer than 12 characters widens its row and breaks the column alignment.
void PrintFigures(const char* label, const YieldFigures& f) {
  printf("%-12s runs %-8lld failed %-8lld devices %-8lld first pass %6.2f%% (%lld)  final %6.2f%% (%lld)\n", label,
         static_cast<long long>(f.runs), static_cast<long long>(f.failedRuns), static_cast<long long>(f.devices),
         100 * Ratio(f.firstPassDevices, f.devices), static_cast<long long>(f.firstPassDevices),
         100 * Ratio(f.finalPassDevices, f.devices), static_cast<long long>(f.finalPassDevices));
}

// by stays empty when --by is not given, which Yield reads as no grouping.
struct YieldOptions {
  std::string db = kDefaultDb, by;
  RunFilterOptions window;  // --since and --until
  bool json = false;
  size_t top = 3;
};

int Yield(const YieldOptions& options) {
  YieldQuery query;
  RunFilter window;
  // A bad --since or --until returns 2 before the store is opened.
  if (!ParseRunFilter(options.window, &window)) return 2;
  query.since = window.since;
  query.until = window.until;
  // Any value other than the three names, including the empty default, means no grouping; the
  // option check in AddYieldCommand keeps other values out.
  query.by = options.by == "day"       ? YieldGrouping::kDay
             : options.by == "station" ? YieldGrouping::kStation
             : options.by == "step"    ? YieldGrouping::kStep
                                       : YieldGrouping::kNone;
  query.topFailures = options.top;
  std::unique_ptr<Store> store = OpenExistingStore(options.db);
  if (!store) return 1;
  YieldReport report;
  if (store->Yield(query, &report) != kStoreOk) {
    return ReadFailed(*store, "the yield", options.db);
  }
  // With --json, the totals are the top-level object; day and station groups go under "groups" and
  // steps under "steps", each tagged with "by".
  if (options.json) {
    Json out = FiguresJson(report.total);
    if (query.by == YieldGrouping::kDay || query.by == YieldGrouping::kStation) {
      out["by"] = options.by;
      out["groups"] = Json::array();
      for (const YieldFigures& group : report.groups) out["groups"].push_back(FiguresJson(group));
    }
    if (query.by == YieldGrouping::kStep) {
      out["by"] = "step";
      out["steps"] = Json::array();
      for (const StepYield& step : report.steps) {
        // Step names and failure texts come from the store and are passed through ValidUtf8
        // because nlohmann's dump throws on strings that are not valid UTF-8.
        Json entry{{"name", ValidUtf8(step.name)}, {"runs", step.runs}, {"failures", step.failures}};
        entry["topFailures"] = Json::array();
        for (const FailureCount& failure : step.topFailures)
          entry["topFailures"].push_back(Json{{"level", ValidUtf8(failure.level)},
                                              {"details", ValidUtf8(failure.details)},
                                              {"count", failure.count}});
        out["steps"].push_back(entry);
      }
    }
    printf("%s\n", out.dump(2).c_str());
    return 0;
  }
  // The text output starts with the "all" row, then one row per entry of report.groups, labelled
  // by its group name.
  PrintFigures("all", report.total);
  for (const YieldFigures& group : report.groups) PrintFigures(group.group.c_str(), group);
  if (query.by == YieldGrouping::kStep) {
    printf("\n%-28s %10s %10s  %s\n", "STEP", "RUNS", "FAILURES", "MOST FREQUENT FAILURES");
    for (const StepYield& step : report.steps) {
      printf("%-28s %10lld %10lld", TerminalSafe(step.name).c_str(), static_cast<long long>(step.runs),
             static_cast<long long>(step.failures));
      // The first failure text follows two spaces and later ones a "; ", so a step with two texts
      // ends like "  5 x LEVEL : DETAILS; 2 x LEVEL : DETAILS".
      for (size_t k = 0; k < step.topFailures.size(); ++k) {
        const FailureCount& failure = step.topFailures[k];
        printf("%s%lld x %s : %s", k == 0 ? "  " : "; ", static_cast<long long>(failure.count),
               TerminalSafe(failure.level).c_str(), TerminalSafe(failure.details).c_str());
      }
      printf("\n");
    }
  }
  return 0;
}

}  // namespace

void AddYieldCommand(CLI::App& app, int* exitCode) {
  auto options = std::make_shared<YieldOptions>();
  CLI::App* command = app.add_subcommand(
      "yield", "runs, devices, first-pass yield (first run passed) and final yield (latest run passed)");
  command->add_option("--db", options->db, "the store");
  // --since bounds both the runs counted and the first runs that decide first-pass yield.
  command->add_option("--since", options->window.since, "runs and first runs at or after this ISO 8601 date/time");
  command->add_option("--until", options->window.until, "before this ISO 8601 date/time");
  command->add_option("--by", options->by, "day, station or step")->check(CLI::IsMember({"day", "station", "step"}));
  command->add_option("--top", options->top, "failure texts per step (default 3)");
  command->add_flag("--json", options->json, "JSON");
  command->callback([options, exitCode] { *exitCode = Yield(*options); });
}

// tktest-server runs / run: the runs the store holds, newest first, and one
// run as the station's report showed it.
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>

#include "testserver/commands/command.h"
#include "testserver/vocabulary/text_safety.h"
#include "testserver/vocabulary/time_text.h"

namespace {

using Json = nlohmann::ordered_json;

// Used by both runs --json and run --json; a calSetId of 0 or an empty recordId becomes null.
Json RunJson(const RunSummary& run) {
  Json out;
  out["id"] = run.id;
  out["device"] = run.device;
  out["station"] = StationCode(run.station);
  out["time"] = FormatTime(run.time, true);
  out["kind"] = ValidUtf8(run.kind);
  out["passed"] = run.passed;
  out["unparsed"] = run.unparsed;
  out["verdict"] = ValidUtf8(run.verdict);
  out["rows"] = run.stepCount;
  out["calSet"] = run.calSetId == 0 ? Json(nullptr) : Json(run.calSetId);
  out["uploaded"] = run.uploaded;
  out["record"] = run.recordId.empty() ? Json(nullptr) : Json(ValidUtf8(run.recordId));
  return out;
}

// Same rule as export: a missing or non-finite value becomes null.
Json PointValue(const CalPointRow& point) {
  if (point.hasValue && std::isfinite(point.value)) return point.value;
  return nullptr;
}

struct RunsOptions {
  std::string db = kDefaultDb;
  RunFilterOptions filter;
  bool failed = false, json = false, csv = false;
  size_t limit = 0;
};

// Exit codes: 2 for a bad filter, 1 when the store cannot be opened or read, 0 otherwise.
int ListRuns(const RunsOptions& options) {
  RunFilter filter;
  if (!ParseRunFilter(options.filter, &filter)) return 2;
  // failedOnly and limit are not options of ParseRunFilter, so they are copied in after it, with
  // limit passed on as given, including the default 0.
  filter.failedOnly = options.failed;
  filter.limit = options.limit;
  std::unique_ptr<Store> store = OpenExistingStore(options.db);
  if (!store) return 1;
  std::vector<RunSummary> runs;
  if (store->ListRuns(filter, &runs) != kStoreOk) {
    return ReadFailed(*store, "the runs", options.db);
  }
  // --json and --csv exclude each other; with neither flag, the runs print as a fixed-width text
  // table.
  if (options.json) {
    fputs("[", stdout);
    // A newline goes before every entry, so the array prints as "[", the runs one per line, then
    // "]".
    for (size_t k = 0; k < runs.size(); ++k) printf("%s%s", k ? ",\n" : "\n", RunJson(runs[k]).dump().c_str());
    fputs("\n]\n", stdout);
  } else if (options.csv) {
    // passed prints as 1 or 0.
    printf("id,device,station,time,kind,passed,verdict\n");
    for (const RunSummary& run : runs)
      printf("%lld,%llu,%s,%s,%s,%d,%s\n", static_cast<long long>(run.id),
             static_cast<unsigned long long>(run.device), StationCode(run.station).c_str(),
             FormatTime(run.time, true).c_str(), CsvField(run.kind).c_str(), run.passed ? 1 : 0,
             CsvField(run.verdict).c_str());
  } else {
    for (const RunSummary& run : runs)
      printf("%-8lld %-20s %-10llu %-8s %-5s %s\n", static_cast<long long>(run.id),
             FormatTime(run.time, false).c_str(), static_cast<unsigned long long>(run.device),
             StationCode(run.station).c_str(), TerminalSafe(run.kind).c_str(), TerminalSafe(run.verdict).c_str());
  }
  return 0;
}

int ShowRun(const std::string& db, const std::string& idText, bool json) {
  char* end = nullptr;
  // Base 10 only; "12a" fails because end stops at 'a', and "-3" or "0" fail the id <= 0 test.
  long long id = strtoll(idText.c_str(), &end, 10);
  if (idText.empty() || *end != '\0' || id <= 0) {
    fprintf(stderr, "tktest-server: run: not a run identifier: %s\n", TerminalSafe(idText).c_str());
    return 2;
  }
  std::unique_ptr<Store> store = OpenExistingStore(db);
  if (!store) return 1;
  RunDetail run;
  int code = store->GetRun(id, &run);
  // Not found is reported apart from other read failures, with exit code 1.
  if (code == kStoreNotFound) {
    fprintf(stderr, "tktest-server: no run %lld\n", id);
    return 1;
  }
  if (code != kStoreOk) return ReadFailed(*store, "run " + std::to_string(id), db);
  if (json) {
    Json out = RunJson(run.summary);
    out["raw"] = ValidUtf8(run.raw);
    out["steps"] = Json::array();
    for (const StepRow& step : run.steps)
      out["steps"].push_back(
          Json{{"row", step.index}, {"name", ValidUtf8(step.name)}, {"level", ValidUtf8(step.level)},
               {"details", ValidUtf8(step.details)}});
    if (run.cal) {
      Json cal;
      cal["id"] = run.cal->id;
      cal["time"] = FormatTime(run.cal->time, true);
      cal["points"] = Json::array();
      for (const CalPointRow& point : run.cal->points)
        cal["points"].push_back(Json{{"name", ValidUtf8(point.name)},
                                     {"value", PointValue(point)},
                                     {"text", ValidUtf8(point.text)}});
      out["cal"] = cal;
    }
    // Indented by two spaces, unlike the one-line entries of runs --json.
    printf("%s\n", out.dump(2).c_str());
    return 0;
  }
  const RunSummary& s = run.summary;
  printf("Run %lld: device %llu (%s), station %s, %s, %s\n", static_cast<long long>(s.id),
         static_cast<unsigned long long>(s.device), DeviceHex(s.device).c_str(), StationCode(s.station).c_str(),
         FormatTime(s.time, false).c_str(), TerminalSafe(s.kind).c_str());
  // The verdict is shown only for a run that did not pass.
  printf("Overall Result:           %s\n\n", s.passed ? "** Passed **" : ("** Failed ** (" + TerminalSafe(s.verdict) + ")").c_str());
  if (s.unparsed) {
    // A line that could not be read into rows is printed as received, instead of the step table.
    printf("The line could not be read into rows; as received:\n%s\n", TerminalSafe(run.raw).c_str());
  } else {
    // The station's report layout: name to 28 columns, level to 12.
    printf("-TEST-                      -RESULT-    -DETAILS-\n");
    for (const StepRow& step : run.steps) {
      std::string name = TerminalSafe(step.name), level = TerminalSafe(step.level);
      // %*s with an empty string pads: a 7-character name gets 21 spaces to reach 28 columns,
      // while a name of 28 or more characters gets none and the level follows it directly.
      printf(" %s%*s%s%*s%s\n", name.c_str(), name.size() < 28 ? static_cast<int>(28 - name.size()) : 0, "",
             level.c_str(), level.size() < 12 ? static_cast<int>(12 - level.size()) : 0, "",
             TerminalSafe(step.details).c_str());
    }
  }
  if (run.cal) {
    printf("\nCalibration set %lld, %s, %zu points:\n", static_cast<long long>(run.cal->id),
           FormatTime(run.cal->time, false).c_str(), run.cal->points.size());
    for (const CalPointRow& point : run.cal->points) {
      // A usable value prints with %.9g; otherwise the point's text is shown in the value column.
      if (point.hasValue && std::isfinite(point.value))
        printf(" %-28s%.9g\n", TerminalSafe(point.name).c_str(), point.value);
      else
        printf(" %-28s%s\n", TerminalSafe(point.name).c_str(), TerminalSafe(point.text).c_str());
    }
  }
  return 0;
}

}  // namespace

void AddRunCommands(CLI::App& app, int* exitCode) {
  // One shared options object serves the runs callback, which runs after this function has
  // returned.
  auto options = std::make_shared<RunsOptions>();
  CLI::App* runs = app.add_subcommand("runs", "one line per run, newest first");
  runs->add_option("--db", options->db, "the store");
  runs->add_option("--since", options->filter.since, "runs at or after this ISO 8601 date/time (UTC unless a zone is given)");
  runs->add_option("--until", options->filter.until, "runs before this ISO 8601 date/time");
  runs->add_option("--station", options->filter.station, "only this station (eight hex digits, as it logs in)");
  runs->add_option("--device", options->filter.device, "only this device (serial number, decimal or 0x hex)");
  runs->add_flag("--failed", options->failed, "only runs that did not pass");
  runs->add_option("--limit", options->limit, "at most this many (the newest)");
  auto* json = runs->add_flag("--json", options->json, "JSON");
  runs->add_flag("--csv", options->csv, "CSV")->excludes(json);
  runs->callback([options, exitCode] { *exitCode = ListRuns(*options); });

  struct RunOptions {
    std::string db = kDefaultDb, id;
    bool json = false;
  };
  auto one = std::make_shared<RunOptions>();
  CLI::App* run = app.add_subcommand("run", "one run with every row, and its calibration points");
  // RUNID is positional and required; ShowRun checks that it is a positive decimal number.
  run->add_option("RUNID", one->id, "the run's identifier (first column of `runs`)")->required();
  run->add_option("--db", one->db, "the store");
  run->add_flag("--json", one->json, "JSON");
  run->callback([one, exitCode] { *exitCode = ShowRun(one->db, one->id, one->json); });
}

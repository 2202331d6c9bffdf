// tktest-server export: one record per step or per calibration point, with
// device, station and time, as CSV or JSON (streamed: any size of store).
#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdio>

#include "testserver/commands/command.h"
#include "testserver/vocabulary/text_safety.h"
#include "testserver/vocabulary/time_text.h"

namespace {

using Json = nlohmann::ordered_json;

// The shortest text that reads back as the same double.
std::string Number(double value) {
  char text[64];
  // to_chars with no format or precision gives the shortest text that reads back exactly, for
  // example 0.1 gives "0.1"; 64 bytes is more than any double needs.
  auto result = std::to_chars(text, text + sizeof text, value);
  // to_chars writes no terminator, so the string ends at result.ptr.
  return std::string(text, result.ptr);
}

struct ExportOptions {
  std::string db = kDefaultDb, what;
  RunFilterOptions filter;
  bool json = false, csv = false;
};

// Exit codes: 2 for a bad filter, 1 when the store cannot be opened or the export fails, 0
// otherwise.
int Export(const ExportOptions& options) {
  RunFilter filter;
  if (!ParseRunFilter(options.filter, &filter)) return 2;
  std::unique_ptr<Store> store = OpenExistingStore(options.db);
  if (!store) return 1;
  // Stays true until the first JSON record is emitted, which decides both the separator before
  // each record and how the array is closed.
  bool first = true;
  auto begin = [&] {
    if (options.json) fputs("[", stdout);
  };
  auto emit = [&](const Json& record) {
    // Each record goes on its own line, giving "[", newline, record, then ",", newline, record,
    // and so on.
    printf("%s%s", first ? "\n" : ",\n", record.dump().c_str());
    first = false;
  };
  int code;
  begin();
  // CLI11 only admits steps or cal, so the else branch is the calibration export.
  if (options.what == "steps") {
    if (options.csv) printf("run,device,station,time,kind,row,name,level,details\n");
    // The callback returns true for each row, so the store goes on handing over rows until they
    // run out or a read fails.
    code = store->ExportSteps(filter, [&](const StepExportRow& row) {
      if (options.json) {
        emit(Json{{"run", row.runId},
                  {"device", row.device},
                  {"station", StationCode(row.station)},
                  {"time", FormatTime(row.time, true)},
                  {"kind", ValidUtf8(row.kind)},
                  {"row", row.step.index},
                  {"name", ValidUtf8(row.step.name)},
                  {"level", ValidUtf8(row.step.level)},
                  {"details", ValidUtf8(row.step.details)}});
      } else {
        printf("%lld,%llu,%s,%s,%s,%d,%s,%s,%s\n", static_cast<long long>(row.runId),
               static_cast<unsigned long long>(row.device), StationCode(row.station).c_str(),
               FormatTime(row.time, true).c_str(), CsvField(row.kind).c_str(), row.step.index,
               CsvField(row.step.name).c_str(), CsvField(row.step.level).c_str(), CsvField(row.step.details).c_str());
      }
      return true;
    });
  } else {
    if (options.csv) printf("set,run,device,station,time,index,name,value,text\n");
    code = store->ExportCalPoints(filter, [&](const CalPointExportRow& row) {
      // A missing or non-finite value becomes JSON null or an empty CSV field; the point's text
      // field is written in either case.
      bool number = row.point.hasValue && std::isfinite(row.point.value);
      if (options.json) {
        Json record{{"set", row.setId},
                    {"run", row.runId == 0 ? Json(nullptr) : Json(row.runId)},
                    {"device", row.device},
                    {"station", StationCode(row.station)},
                    {"time", FormatTime(row.time, true)},
                    {"index", row.point.index},
                    {"name", ValidUtf8(row.point.name)},
                    {"value", number ? Json(row.point.value) : Json(nullptr)},
                    {"text", ValidUtf8(row.point.text)}};
        emit(record);
      } else {
        printf("%lld,%s,%llu,%s,%s,%d,%s,%s,%s\n", static_cast<long long>(row.setId),
               row.runId == 0 ? "" : std::to_string(row.runId).c_str(), static_cast<unsigned long long>(row.device),
               StationCode(row.station).c_str(), FormatTime(row.time, true).c_str(), row.point.index,
               CsvField(row.point.name).c_str(), number ? Number(row.point.value).c_str() : "",
               CsvField(row.point.text).c_str());
      }
      return true;
    });
  }
  // The array is closed even when the export failed, so the records already printed still form a
  // complete JSON array.
  if (options.json) fputs(first ? "]\n" : "\n]\n", stdout);
  if (code != kStoreOk) {
    // Records up to the failure have already been written to stdout; this line on stderr marks the
    // output as incomplete.
    fprintf(stderr, "tktest-server: the export stopped\n");
    return ReadFailed(*store, options.what == "cal" ? "the calibration points" : "the steps", options.db);
  }
  return 0;
}

}  // namespace

void AddExportCommand(CLI::App& app, int* exitCode) {
  auto options = std::make_shared<ExportOptions>();
  CLI::App* command = app.add_subcommand("export", "one record per step or calibration point");
  command->add_option("--db", options->db, "the store");
  command->add_option("--what", options->what, "steps or cal")->required()->check(CLI::IsMember({"steps", "cal"}));
  command->add_option("--since", options->filter.since, "at or after this ISO 8601 date/time");
  command->add_option("--until", options->filter.until, "before this ISO 8601 date/time");
  command->add_option("--station", options->filter.station, "only this station");
  command->add_option("--device", options->filter.device, "only this device");
  auto* json = command->add_flag("--json", options->json, "a JSON array");
  auto* csv = command->add_flag("--csv", options->csv, "CSV with a header line");
  // --json and --csv cannot both be given, and the callback below rejects neither with exit code
  // 2.
  json->excludes(csv);
  command->callback([options, exitCode] {
    if (!options->json && !options->csv) {
      fprintf(stderr, "tktest-server: export: --csv or --json\n");
      *exitCode = 2;
      return;
    }
    *exitCode = Export(*options);
  });
}

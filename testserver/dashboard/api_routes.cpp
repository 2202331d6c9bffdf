// API requests to JSON documents.
#include "testserver/dashboard/api_routes.h"

#include <regex>

#include "testserver/dashboard/api_json.h"
#include "testserver/dashboard/dashboard_queries.h"

using nlohmann::json;

namespace {

ApiReply Error(int status, const std::string& message) {
  return {status, DumpJson(json{{"error", message}})};
}

ApiReply Ok(const json& document) { return {200, DumpJson(document)}; }

ApiReply Runs(const QueryParams& params, DashboardContext& context) {
  DataWindow window;
  std::string error;
  int64_t limit = 0;
  if (!ReadWindow(params, context.now, 0, &window, &error) ||
      !ReadInt(params, "limit", 100, 1, 1000, &limit, &error))
    return Error(400, error);
  uint64_t device = 0;
  std::string deviceText = Param(params, "device");
  if (!deviceText.empty()) {
    bool isMac = false;
    if (!ParseDeviceKey(deviceText, &device, &isMac) || isMac) return Error(400, "bad device: a serial number");
  }
  std::string failed = Param(params, "failed");
  json runs = json::array();
  for (const RunSummary& run : context.data.Runs(window, device, failed == "1" || failed == "true", static_cast<int>(limit)))
    runs.push_back(RunSummaryJson(run));
  return Ok({{"window", WindowJson(window)}, {"runs", runs}});
}

ApiReply Run(const std::string& id, DashboardContext& context) {
  if (id.size() > 18) return Error(404, "no such run");
  RunRecord run;
  if (!context.data.Run(std::stoll(id), &run)) return Error(404, "no such run");
  return Ok(RunJson(run));
}

ApiReply Device(const std::string& key, DashboardContext& context) {
  DeviceHistory device;
  if (!FindDevice(context.data, key, &device)) return Error(404, "no such device");
  return Ok(DeviceJson(device));
}

ApiReply Yield(const QueryParams& params, DashboardContext& context) {
  DataWindow window;
  std::string error;
  if (!ReadWindow(params, context.now, 0, &window, &error)) return Error(400, error);
  std::string by = Param(params, "by");
  if (by != "" && by != "day" && by != "station" && by != "step") return Error(400, "by: day, station or step");
  json rows = json::array();
  for (const YieldRow& row : context.data.Yield(window, by)) rows.push_back(YieldJson(row));
  return Ok({{"window", WindowJson(window)}, {"by", by}, {"rows", rows}});
}

ApiReply Pareto(const QueryParams& params, DashboardContext& context) {
  DataWindow window;
  std::string error;
  if (!ReadWindow(params, context.now, kDefaultFailureDays, &window, &error)) return Error(400, error);
  json steps = json::array();
  for (const StepFailures& step : context.data.Pareto(window, kFailureTexts)) steps.push_back(StepFailuresJson(step));
  return Ok({{"window", WindowJson(window)}, {"steps", steps}});
}

ApiReply Calibration(const QueryParams& params, DashboardContext& context) {
  DataWindow window;
  std::string error;
  if (!ReadWindow(params, context.now, kDefaultCalibrationDays, &window, &error)) return Error(400, error);
  std::string constant = Param(params, "constant");
  json constants = json::array();
  if (!constant.empty()) {
    int row = CalRowByName(constant);
    if (row < 0) return Error(404, "no such constant");
    constants.push_back(ConstantJson(BuildConstantReport(row, context.data.CalValues(window, constant)), true));
  } else {
    for (const ConstantReport& report : CalibrationReports(context.data, window))
      constants.push_back(ConstantJson(report, false));
  }
  return Ok({{"window", WindowJson(window)}, {"constants", constants}});
}

ApiReply Stations(DashboardContext& context) {
  json stations = json::array();
  for (const std::string& station : context.data.Stations()) stations.push_back(station);
  return Ok({{"stations", stations}});
}

}  // namespace

ApiReply HandleApi(const std::string& path, const QueryParams& params, DashboardContext& context) {
  static const std::regex kRun("runs/(\\d+)");
  static const std::regex kDevice("devices/([^/]+)");
  std::smatch match;
  if (path == "runs") return Runs(params, context);
  if (std::regex_match(path, match, kRun)) return Run(match[1], context);
  if (std::regex_match(path, match, kDevice)) return Device(match[1], context);
  if (path == "yield") return Yield(params, context);
  if (path == "pareto") return Pareto(params, context);
  if (path == "calibration") return Calibration(params, context);
  if (path == "stations") return Stations(context);
  return Error(404, "no such API call");
}

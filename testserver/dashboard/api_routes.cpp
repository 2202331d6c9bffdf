// API requests to JSON documents.
#include "testserver/dashboard/api_routes.h"

#include <regex>

#include "testserver/dashboard/api_json.h"
#include "testserver/dashboard/html.h"

using nlohmann::json;

namespace {

// Each error body is a JSON object with a single "error" member, serialised through DumpJson like
// the successful documents.
ApiReply Error(int status, const std::string& message) { return {status, DumpJson(json{{"error", message}})}; }

// Only kStoreNotFound becomes a 404, and `what` completes its message (for example "no such run").
// Every other non-OK code becomes 503.
ApiReply StoreError(int code, const std::string& what) {
  // A read that failed anywhere: no figures at all, and a status that says
  // the store is unavailable rather than that the request was wrong.
  return code == kStoreNotFound ? Error(404, "no such " + what) : Error(503, "the store could not answer");
}

ApiReply Ok(const json& document) { return {200, DumpJson(document)}; }

// The reply echoes the window that was read, so a client sees the period actually used even when
// it sent no window parameters.
ApiReply Runs(const QueryParams& params, DashboardContext& context) {
  DataWindow window;
  std::string error;
  int64_t limit = 0;
  // The || short-circuits, so "limit" is read only after the window is accepted. `error` therefore
  // holds the first failure, and that message becomes the 400 body.
  if (!ReadWindow(params, context.now, 0, &window, &error) || !ReadInt(params, "limit", 100, 1, 1000, &limit, &error))
    return Error(400, error);
  // With no "device" parameter the filter stays empty and runs of all devices are listed.
  std::optional<uint64_t> device;
  std::string deviceText = Param(params, "device");
  if (!deviceText.empty()) {
    uint64_t value = 0;
    bool isMac = false;
    // ParseDeviceKey also accepts a MAC (it sets isMac), but this filter takes only serial
    // numbers, so a MAC is refused with 400 like unparsable text.
    if (!ParseDeviceKey(deviceText, &value, &isMac) || isMac) return Error(400, "bad device: a serial number");
    device = value;
  }
  std::string failed = Param(params, "failed");
  std::vector<RunLine> lines;
  // Only "1" or "true" turns the failed-runs filter on. Any other value, "yes" included, lists
  // passed and failed runs alike.
  int code = context.data.Runs(window, device, failed == "1" || failed == "true", static_cast<size_t>(limit), &lines);
  if (code != kStoreOk) return StoreError(code, "runs");
  json runs = json::array();
  for (const RunLine& line : lines) runs.push_back(RunLineJson(line));
  return Ok({{"window", WindowJson(window)}, {"runs", runs}});
}

ApiReply Run(const std::string& id, DashboardContext& context) {
  RunDetail run;
  // The route's regex admits only digits. Refusing more than 18 of them as not found keeps
  // std::stoll within int64_t range, because every 18-digit number is below 2^63.
  int code = id.size() > 18 ? kStoreNotFound : context.data.Run(std::stoll(id), &run);
  if (code != kStoreOk) return StoreError(code, "run");
  return Ok(RunDetailJson(run));
}

ApiReply Device(const std::string& key, DashboardContext& context) {
  DeviceHistory device;
  std::vector<RunDetail> runs;
  int code = context.data.Device(key, &device, &runs);
  if (code != kStoreOk) return StoreError(code, "device");
  return Ok(DeviceJson(device, runs));
}

ApiReply CertificateApi(const std::string& key, const std::string& set, DashboardContext& context) {
  Certificate certificate;
  // Any set identifier longer than 18 digits is passed as -1 instead of being parsed, which is the
  // same bound Run uses.
  int code = MakeCertificate(context.data, key, set.size() > 18 ? -1 : std::stoll(set), &certificate);
  // When MakeCertificate reports kStoreNotFound, which it does when the device has no set with
  // this identifier, the reply is 404 "no such calibration set of this device".
  if (code != kStoreOk) return StoreError(code, "calibration set of this device");
  return Ok(CertificateJson(certificate));
}

ApiReply Yield(const QueryParams& params, DashboardContext& context) {
  DataWindow window;
  std::string error;
  if (!ReadWindow(params, context.now, 0, &window, &error)) return Error(400, error);
  // Any station filter is refused here. Per-station figures come only through the grouping.
  if (window.station) return Error(400, "yield covers every station: group it with by=station");
  std::string by = Param(params, "by");
  YieldGrouping grouping = YieldGrouping::kNone;
  // An empty "by" keeps kNone: the reply then has only window, by (as "") and total. Any other
  // unknown value gets 400.
  if (by == "day") grouping = YieldGrouping::kDay;
  else if (by == "station") grouping = YieldGrouping::kStation;
  else if (by == "step") grouping = YieldGrouping::kStep;
  else if (!by.empty()) return Error(400, "by: day, station or step");
  YieldReport report;
  int code = context.data.Yield(window, grouping, &report);
  if (code != kStoreOk) return StoreError(code, "yield");
  json out = {{"window", WindowJson(window)}, {"by", by}, {"total", YieldFiguresJson(report.total)}};
  json groups = json::array();
  for (const YieldFigures& group : report.groups) groups.push_back(YieldFiguresJson(group));
  // Both arrays are always built from the report, but "groups" is attached only for day or station
  // and "steps" only for step, so each reply carries at most one of them.
  if (grouping == YieldGrouping::kDay || grouping == YieldGrouping::kStation) out["groups"] = groups;
  json steps = json::array();
  for (const StepYield& step : report.steps) steps.push_back(StepYieldJson(step));
  if (grouping == YieldGrouping::kStep) out["steps"] = steps;
  return Ok(out);
}

ApiReply Pareto(const QueryParams& params, DashboardContext& context) {
  DataWindow window;
  std::string error;
  // The failure Pareto uses kDefaultFailureDays where Runs and Yield pass 0 to ReadWindow.
  if (!ReadWindow(params, context.now, kDefaultFailureDays, &window, &error)) return Error(400, error);
  std::vector<StepFailures> pareto;
  int code = context.data.Pareto(window, kFailureTexts, &pareto);
  if (code != kStoreOk) return StoreError(code, "pareto");
  json steps = json::array();
  for (const StepFailures& step : pareto) steps.push_back(StepFailuresJson(step));
  return Ok({{"window", WindowJson(window)}, {"steps", steps}});
}

ApiReply Calibration(const QueryParams& params, DashboardContext& context) {
  DataWindow window;
  std::string error;
  if (!ReadWindow(params, context.now, kDefaultCalibrationDays, &window, &error)) return Error(400, error);
  std::string constant = Param(params, "constant");
  int row = -1;
  // An unknown constant name gets 404 before the store is read. With no name, row stays -1 and
  // every constant is reported.
  if (!constant.empty() && (row = CalRowByName(constant)) < 0) return Error(404, "no such constant");
  std::vector<ConstantReport> reports;
  int code = CalibrationReports(context.data, window, row, &reports);
  if (code != kStoreOk) return StoreError(code, "calibration");
  json constants = json::array();
  // The chart series and histogram bins are added only when one constant was asked for, so the
  // all-constants reply carries statistics without series.
  for (const ConstantReport& report : reports) constants.push_back(ConstantJson(report, row >= 0));
  return Ok({{"window", WindowJson(window)}, {"sets", kCalibrationSets}, {"constants", constants}});
}

ApiReply AlarmsApi(const QueryParams& params, DashboardContext& context) {
  DataWindow window;
  std::string error;
  if (!ReadWindow(params, context.now, kDefaultAlarmDays, &window, &error)) return Error(400, error);
  std::vector<Alarm> alarms;
  int code = Alarms(context.data, window, &alarms);
  if (code != kStoreOk) return StoreError(code, "alarms");
  json list = json::array();
  // Each alarm receives the window so that its chart link repeats the same period.
  for (const Alarm& alarm : alarms) list.push_back(AlarmJson(alarm, window));
  return Ok({{"window", WindowJson(window)}, {"sets", kCalibrationSets}, {"alarms", list}});
}

ApiReply Stations(DashboardContext& context) {
  std::vector<uint32_t> list;
  int code = context.data.Stations(&list);
  if (code != kStoreOk) return StoreError(code, "stations");
  json stations = json::array();
  // Stations are sent as their labels (eight hex digits), not as numbers.
  for (uint32_t station : list) stations.push_back(StationLabel(station));
  return Ok({{"stations", stations}});
}

}  // namespace

// The paths are compared whole: std::regex_match must cover the entire string. "[^/]+" cannot span
// a slash, so "devices/X/certificates/3" never matches kDevice, and "runs/abc" falls through to
// the final 404. The regexes are static and compiled once.
ApiReply HandleApi(const std::string& path, const QueryParams& params, DashboardContext& context) {
  static const std::regex kRun("runs/(\\d+)");
  static const std::regex kDevice("devices/([^/]+)");
  static const std::regex kCertificate("devices/([^/]+)/certificates/(\\d{1,18})");
  std::smatch match;
  if (path == "runs") return Runs(params, context);
  if (std::regex_match(path, match, kRun)) return Run(match[1], context);
  if (std::regex_match(path, match, kDevice)) return Device(match[1], context);
  if (std::regex_match(path, match, kCertificate)) return CertificateApi(match[1], match[2], context);
  if (path == "yield") return Yield(params, context);
  if (path == "pareto") return Pareto(params, context);
  if (path == "calibration") return Calibration(params, context);
  if (path == "stations") return Stations(context);
  if (path == "alarms") return AlarmsApi(params, context);
  return Error(404, "no such API call");
}

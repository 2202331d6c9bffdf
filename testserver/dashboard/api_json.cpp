// Records to JSON.
#include "testserver/dashboard/api_json.h"

#include <cmath>

#include "testserver/dashboard/html.h"

using nlohmann::json;

namespace {

json Finite(double value) { return std::isfinite(value) ? json(value) : json(nullptr); }

json Time(int64_t seconds) { return UtcTime(seconds).replace(10, 1, "T") + "Z"; }

}  // namespace

json RunSummaryJson(const RunSummary& run) {
  json out = {{"id", run.id},          {"device", run.device}, {"station", run.station},
              {"time", Time(run.time)}, {"kind", run.kind},     {"parsed", run.parsed},
              {"passed", run.passed}};
  if (run.failingRow >= 0)
    out["failing"] = {{"row", run.failingRow},
                      {"name", run.failingName},
                      {"level", run.failingLevel},
                      {"details", run.failingDetails}};
  else
    out["failing"] = nullptr;
  return out;
}

json RunJson(const RunRecord& run) {
  json out = RunSummaryJson(run.summary);
  json steps = json::array();
  for (const StepRow& step : run.steps)
    steps.push_back({{"row", step.index}, {"name", step.name}, {"level", step.level}, {"details", step.details}});
  out["steps"] = steps;
  out["raw"] = run.raw;
  return out;
}

json DeviceJson(const DeviceHistory& device) {
  json macs = json::array();
  for (uint64_t mac : device.macs) macs.push_back(MacText(mac));
  json runs = json::array();
  for (const RunRecord& run : device.runs) runs.push_back(RunJson(run));
  json sets = json::array();
  for (const CalSet& set : device.calSets) {
    json points = json::array();
    for (const CalPointValue& point : set.points) {
      if (point.hasValue) points.push_back({{"name", point.name}, {"value", Finite(point.value)}});
      else points.push_back({{"name", point.name}, {"value", nullptr}});
    }
    sets.push_back({{"id", set.id},
                    {"station", set.station},
                    {"time", Time(set.time)},
                    {"run", set.run ? json(set.run) : json(nullptr)},
                    {"points", points}});
  }
  return {{"serial", device.serial}, {"macs", macs}, {"runs", runs}, {"calibrations", sets}};
}

json YieldJson(const YieldRow& row) {
  return {{"key", row.key},
          {"runs", row.runs},
          {"devices", row.devices},
          {"firstPassYield", Finite(row.firstPassYield)},
          {"finalYield", Finite(row.finalYield)}};
}

json StepFailuresJson(const StepFailures& step) {
  json texts = json::array();
  for (const FailureText& text : step.texts) texts.push_back({{"text", text.text}, {"count", text.count}});
  return {{"step", step.step}, {"failures", step.failures}, {"texts", texts}};
}

json ConstantJson(const ConstantReport& report, bool series) {
  const Capability& c = report.capability;
  json out = {{"row", report.row},
              {"name", report.name},
              {"nominal", report.nominal},
              {"tolerance", report.tolerance},
              {"lower", c.lower},
              {"upper", c.upper},
              {"count", c.count},
              {"excluded", report.excluded},
              {"mean", Finite(c.mean)},
              {"sd", Finite(c.sd)},
              {"min", Finite(c.min)},
              {"max", Finite(c.max)},
              {"cpk", Finite(c.cpk)},
              {"controlLimits",
               {{"centre", Finite(report.limits.centre)},
                {"lower", Finite(report.limits.lower)},
                {"upper", Finite(report.limits.upper)}}}};
  if (series) {
    json values = json::array();
    for (const CalValue& value : report.recent)
      values.push_back({{"time", Time(value.time)}, {"station", value.station}, {"device", value.device},
                        {"value", Finite(value.value)}});
    out["recent"] = values;
    out["histogram"] = {{"low", report.histogram.low},
                        {"width", report.histogram.width},
                        {"counts", report.histogram.counts}};
  }
  return out;
}

json WindowJson(const DataWindow& window) {
  json out = json::object();
  out["since"] = window.since == std::numeric_limits<int64_t>::min() ? json(nullptr) : Time(window.since);
  out["until"] = window.until == std::numeric_limits<int64_t>::max() ? json(nullptr) : Time(window.until);
  out["station"] = window.station.empty() ? json(nullptr) : json(window.station);
  return out;
}

std::string DumpJson(const json& document) {
  return document.dump(-1, ' ', false, json::error_handler_t::replace);
}

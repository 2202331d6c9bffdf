// Records to JSON.
#include "testserver/dashboard/api_json.h"

#include "testserver/dashboard/western_electric.h"

#include <cmath>
#include <limits>

#include "testserver/dashboard/html.h"
#include "testserver/vocabulary/time_text.h"

using nlohmann::json;

namespace {

// JSON has no number for NaN or infinity, so such values are written as null; a yield over zero
// devices, which is NaN, comes out as null.
json Finite(double value) { return std::isfinite(value) ? json(value) : json(nullptr); }

// Times are written as the text FormatTime gives, not as numbers.
json Time(TimeUs time) { return FormatTime(time, false); }

// Fields shared by RunLineJson and RunDetailJson; a calSetId of zero is written as a null
// calibration.
json SummaryFields(const RunSummary& run) {
  return {{"id", run.id},
          {"device", run.device},
          {"station", StationLabel(run.station)},
          {"time", Time(run.time)},
          {"kind", run.kind},
          {"unparsed", run.unparsed},
          {"passed", run.passed},
          {"verdict", run.verdict},
          {"steps", run.stepCount},
          {"calibration", run.calSetId ? json(run.calSetId) : json(nullptr)}};
}

// A point's value is null when it has none or it is not finite, and "text" appears only when the
// point has text; a runId of zero gives a null run.
json CalSetJson(const CalSet& set) {
  json points = json::array();
  for (const CalPointRow& point : set.points) {
    json entry = {{"name", point.name}};
    entry["value"] = point.hasValue ? Finite(point.value) : json(nullptr);
    if (!point.text.empty()) entry["text"] = point.text;
    points.push_back(entry);
  }
  return {{"id", set.id},
          {"station", StationLabel(set.station)},
          {"time", Time(set.time)},
          {"run", set.runId ? json(set.runId) : json(nullptr)},
          {"unparsed", set.unparsed},
          {"points", points}};
}

}  // namespace

// Share of devices that passed first time, for example 9 of 12 gives 0.75; with no devices it is
// NaN, which YieldFiguresJson writes as null through Finite.
double FirstPassYield(const YieldFigures& figures) {
  return figures.devices ? static_cast<double>(figures.firstPassDevices) / static_cast<double>(figures.devices)
                         : std::numeric_limits<double>::quiet_NaN();
}

double FinalYield(const YieldFigures& figures) {
  // Same as FirstPassYield but over the devices that passed in the end; NaN when there are no
  // devices.
  return figures.devices ? static_cast<double>(figures.finalPassDevices) / static_cast<double>(figures.devices)
                         : std::numeric_limits<double>::quiet_NaN();
}

json RunLineJson(const RunLine& line) {
  // A negative failingRow means no failing step; "failing" is then null, so the key is always
  // present.
  json out = SummaryFields(line.run);
  if (line.failingRow >= 0)
    out["failing"] = {{"row", line.failingRow},
                      {"name", line.failingName},
                      {"level", line.failingLevel},
                      {"details", line.failingDetails}};
  else
    out["failing"] = nullptr;
  return out;
}

// Every step row is listed in order, along with the raw record and the nested calibration set, or
// null when the run has none.
json RunDetailJson(const RunDetail& run) {
  json out = SummaryFields(run.summary);
  json rows = json::array();
  for (const StepRow& step : run.steps)
    rows.push_back({{"row", step.index}, {"name", step.name}, {"level", step.level}, {"details", step.details}});
  out["rows"] = rows;
  out["raw"] = run.raw;
  out["cal"] = run.cal ? CalSetJson(*run.cal) : json(nullptr);
  return out;
}

// The runs come in separately from the history and each is expanded in full through RunDetailJson;
// MACs are written as MacText strings.
json DeviceJson(const DeviceHistory& device, const std::vector<RunDetail>& runs) {
  json macs = json::array();
  for (const MacRecord& mac : device.macs) macs.push_back(MacText(mac.value));
  json runList = json::array();
  for (const RunDetail& run : runs) runList.push_back(RunDetailJson(run));
  json sets = json::array();
  for (const CalSet& set : device.calSets) sets.push_back(CalSetJson(set));
  return {{"serial", device.id},
          {"serialHandedOut", device.serialHandedOut},
          {"macs", macs},
          {"runs", runList},
          {"calibrations", sets}};
}

// The group is written under "key"; both yields go through Finite, so a group without devices
// shows null yields.
json YieldFiguresJson(const YieldFigures& figures) {
  return {{"key", figures.group},
          {"runs", figures.runs},
          {"failedRuns", figures.failedRuns},
          {"devices", figures.devices},
          {"firstPassDevices", figures.firstPassDevices},
          {"finalPassDevices", figures.finalPassDevices},
          {"firstPassYield", Finite(FirstPassYield(figures))},
          {"finalYield", Finite(FinalYield(figures))}};
}

// Uses the StepYield fields name and topFailures; the result has the same texts shape as
// StepFailuresJson.
json StepYieldJson(const StepYield& step) {
  json texts = json::array();
  for (const FailureCount& text : step.topFailures)
    texts.push_back({{"level", text.level}, {"details", text.details}, {"count", text.count}});
  return {{"step", step.name}, {"runs", step.runs}, {"failures", step.failures}, {"texts", texts}};
}

// Each text keeps its level, details and count, in the order the step holds them.
json StepFailuresJson(const StepFailures& step) {
  json texts = json::array();
  for (const FailureText& text : step.texts)
    texts.push_back({{"level", text.level}, {"details", text.details}, {"count", text.count}});
  return {{"step", step.step}, {"failures", step.failures}, {"texts", texts}};
}

// Without series only the summary figures and control limits are written; with it, each station's
// recent values, the report's recent values and the histogram are added.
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
  json stations = json::array();
  for (const StationChart& chart : report.stations) {
    json station = {{"station", StationLabel(chart.station)},
                    {"count", chart.capability.count},
                    {"mean", Finite(chart.capability.mean)},
                    {"sd", Finite(chart.capability.sd)},
                    {"cpk", Finite(chart.capability.cpk)},
                    {"controlLimits",
                     {{"centre", Finite(chart.limits.centre)},
                      {"lower", Finite(chart.limits.lower)},
                      {"upper", Finite(chart.limits.upper)}}},
                    {"flagged", chart.flagged},
                    {"newestRule", chart.newestRule ? json(chart.newestRule) : json(nullptr)}};
    if (series) {
      json values = json::array();
      // chart.flags is read at the same index as chart.recent, so it must hold at least as many
      // entries; a flag of zero is written as a null rule.
      for (size_t i = 0; i < chart.recent.size(); ++i)
        values.push_back({{"time", Time(chart.recent[i].time)},
                          {"device", chart.recent[i].device},
                          {"value", Finite(chart.recent[i].value)},
                          {"rule", chart.flags[i] ? json(chart.flags[i]) : json(nullptr)}});
      station["recent"] = values;
    }
    stations.push_back(station);
  }
  out["stations"] = stations;
  if (series) {
    json values = json::array();
    for (const CalValue& value : report.recent)
      values.push_back({{"time", Time(value.time)},
                        {"station", StationLabel(value.station)},
                        {"device", value.device},
                        {"value", Finite(value.value)}});
    out["recent"] = values;
    out["histogram"] = {
        {"low", report.histogram.low}, {"width", report.histogram.width}, {"counts", report.histogram.counts}};
  }
  return out;
}

// The chart link uses the same window as the request, narrowed to the alarm's station by
// AlarmChartHref; ruleText is WeRuleText of the rule number.
json AlarmJson(const Alarm& alarm, const DataWindow& window) {
  return {{"constant", alarm.constant},
          {"row", alarm.row},
          {"station", StationLabel(alarm.station)},
          {"rule", alarm.rule},
          {"ruleText", WeRuleText(alarm.rule)},
          {"time", Time(alarm.newest.time)},
          {"device", alarm.newest.device},
          {"value", Finite(alarm.newest.value)},
          {"flagged", alarm.flagged},
          {"values", alarm.values},
          {"chart", AlarmChartHref(alarm, window)}};
}

json CertificateJson(const Certificate& c) {
  // An absent optional row is written as null, a present one as its level and details.
  auto row = [](const std::optional<CertificateRow>& r) {
    return r ? json{{"level", r->level}, {"details", r->details}} : json(nullptr);
  };
  json macs = json::array();
  for (uint64_t mac : c.macs) macs.push_back(MacText(mac));
  json constants = json::array();
  // A constant with a value is written as a number, otherwise as its text; nominal and both limits
  // are null unless the constant is known, and asFound is null when absent.
  for (const CertificateConstant& k : c.constants)
    constants.push_back({{"name", k.name},
                         {"value", k.hasValue ? Finite(k.value) : json(k.text)},
                         {"nominal", k.known ? json(k.nominal) : json(nullptr)},
                         {"lower", k.known ? json(k.lower) : json(nullptr)},
                         {"upper", k.known ? json(k.upper) : json(nullptr)},
                         {"verdict", k.verdict},
                         {"asFound", k.asFound ? Finite(*k.asFound) : json(nullptr)}});
  json accuracy = json::array();
  for (const CertificateRow& r : c.accuracy) accuracy.push_back({{"level", r.level}, {"details", r.details}});
  return {{"number", c.number},
          {"device", c.device},
          {"macs", macs},
          {"set", c.set.id},
          {"time", Time(c.set.time)},
          {"station", StationLabel(c.set.station)},
          {"run", c.run ? json(c.run->id) : json(nullptr)},
          {"programVersion", c.programVersion.empty() ? json(nullptr) : json(c.programVersion)},
          {"procedure", row(c.procedure)},
          {"meter", {{"name", c.meterName}, {"serial", c.meterSerial}}},
          {"temperature", row(c.temperature)},
          {"asFoundSet", c.asFoundSet ? json(*c.asFoundSet) : json(nullptr)},
          {"constants", constants},
          {"accuracy", accuracy},
          {"passed", c.passed},
          {"statement", kCertificateStatement}};
}

json WindowJson(const DataWindow& window) {
  json out = json::object();
  // The lowest and highest TimeUs mark an open end of the window and are written as null; no
  // station gives a null station.
  out["since"] = window.since == std::numeric_limits<TimeUs>::min() ? json(nullptr) : Time(window.since);
  out["until"] = window.until == std::numeric_limits<TimeUs>::max() ? json(nullptr) : Time(window.until);
  out["station"] = window.station ? json(StationLabel(*window.station)) : json(nullptr);
  return out;
}

// Dumped on one line (indent -1) with non-ASCII text kept as it is; invalid UTF-8 is replaced by
// U+FFFD instead of making dump throw.
std::string DumpJson(const json& document) { return document.dump(-1, ' ', false, json::error_handler_t::replace); }

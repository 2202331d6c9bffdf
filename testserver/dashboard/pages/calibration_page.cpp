// Calibration: for each constant of the calibration table, a histogram with
// nominal value and tolerance band, a run chart with control limits, and
// mean, standard deviation and Cpk against the tolerance.
#include <cmath>

#include "testserver/dashboard/calibration_report.h"
#include "testserver/dashboard/html.h"
#include "testserver/dashboard/page_parts.h"
#include "testserver/dashboard/pages/pages.h"
#include "testserver/dashboard/svg_chart.h"
#include "testserver/dashboard/western_electric.h"

namespace {

// Only the numbers of the station's recent values go into the view. Flags and control limits are
// that station's own, and the nominal comes from the constant's report.
RunChartView StationChartView(const ConstantReport& report, const StationChart& chart) {
  RunChartView view;
  for (const CalValue& value : chart.recent) view.values.push_back(value.value);
  view.flags = chart.flags;
  view.limits = chart.limits;
  view.nominal = report.nominal;
  view.title = "Run chart of " + report.name + " on station " + StationLabel(chart.station);
  return view;
}

// Each station's own figures, and its chart's link.
std::string StationsTable(const ConstantReport& report, const DataWindow& window) {
  // Each station's name links back to this page with the window narrowed to that station and this
  // constant, which opens that station's single run chart.
  std::string html = "<table class=\"stations\"><thead><tr><th>Station</th><th class=\"num\">Values</th>"
                     "<th class=\"num\">Mean</th><th class=\"num\">SD</th><th class=\"num\">Cpk</th>"
                     "<th class=\"num\">Control limits</th><th>Rules broken</th></tr></thead><tbody>";
  for (const StationChart& chart : report.stations) {
    DataWindow chosen = window;
    chosen.station = chart.station;
    // Cpk is marked failed only when it is finite and below 1.33, so a non-finite Cpk is shown
    // unmarked.
    const Capability& c = chart.capability;
    html += "<tr data-station=\"" + StationLabel(chart.station) + "\"><td><a href=\"/calibration?" +
            Html(WindowQuery(chosen) + "&constant=" + UrlPart(report.name)) + "\">" + StationLabel(chart.station) +
            "</a></td><td class=\"num\" data-field=\"count\">" + std::to_string(c.count) +
            "</td><td class=\"num\" data-field=\"mean\">" + Number(c.mean, 8) +
            "</td><td class=\"num\" data-field=\"sd\">" + Number(c.sd, 4) + "</td><td class=\"num\" data-field=\"cpk\"" +
            (std::isfinite(c.cpk) && c.cpk < 1.33 ? " class=\"failed\"" : "") + ">" + Number(c.cpk, 4) +
            "</td><td class=\"num\" data-field=\"limits\">" + Number(chart.limits.lower, 6) + " to " +
            Number(chart.limits.upper, 6) + "</td><td data-field=\"rule\">" +
            (chart.flagged ? "<span class=\"failed\">" + std::to_string(chart.flagged) + " flagged, newest: rule " +
                                 std::to_string(chart.newestRule) + " (" + WeRuleText(chart.newestRule) + ")</span>"
                           : std::string("none")) +
            "</td></tr>";
  }
  return html + "</tbody></table>";
}

std::string ConstantSection(const ConstantReport& report, const DataWindow& window, bool oneConstant) {
  const Capability& c = report.capability;
  std::string cpkClass = std::isfinite(c.cpk) && c.cpk < 1.33 ? " class=\"failed\"" : "";
  std::string html = "<section class=\"constant\" data-constant=\"" + Html(report.name) + "\"><div><h3>" +
                     Html(report.name) + "</h3><dl>";
  // Each item adds a dt and dd pair. The dd carries data-field for scripts, and `extra` adds
  // further attributes such as the failed class.
  auto item = [&](const std::string& title, const std::string& field, const std::string& value,
                  const std::string& extra = "") {
    html += "<dt>" + title + "</dt><dd data-field=\"" + field + "\"" + extra + ">" + value + "</dd>";
  };
  item("Nominal", "nominal", Number(report.nominal, 8));
  item("Tolerance", "tolerance", Number(c.lower, 6) + " to " + Number(c.upper, 6));
  // The count of left-out values is added only when it is non-zero.
  item("Values", "count", std::to_string(c.count) +
                              (report.excluded ? " <span class=\"muted\">(" + std::to_string(report.excluded) +
                                                     " left out)</span>"
                                               : ""));
  item("Mean", "mean", Number(c.mean, 8));
  item("SD", "sd", Number(c.sd, 4));
  item("Cpk", "cpk", Number(c.cpk, 4), cpkClass);
  item("Control limits", "limits", Number(report.limits.lower, 6) + " to " + Number(report.limits.upper, 6));
  html += "</dl></div>";
  // The histogram's band runs from the capability's lower to upper tolerance, with the nominal
  // marked.
  html += HistogramSvg({report.histogram, report.nominal, c.lower, c.upper});
  // One station: its chart beside the histogram. All stations: a chart per
  // station below, each with its own limits and flags.
  if (window.station && report.stations.size() == 1) {
    html += RunChartSvg(StationChartView(report, report.stations[0]));
  } else if (window.station) {
    // A station was chosen but the report holds no chart for it, or more than one chart, so an
    // empty chart stands beside the histogram.
    html += RunChartSvg({});
  }
  html += StationsTable(report, window);
  // Each station's chart when one constant is chosen (all of them at once
  // would make a page of megabytes); the table links to them.
  if (!window.station && oneConstant) {
    html += "<div class=\"multiples\">";
    for (const StationChart& chart : report.stations)
      html += "<figure data-station=\"" + StationLabel(chart.station) + "\"><figcaption>Station " +
              StationLabel(chart.station) + "</figcaption>" + RunChartSvg(StationChartView(report, chart)) + "</figure>";
    html += "</div>";
  }
  return html + "</section>";
}

}  // namespace

// The window defaults to kDefaultCalibrationDays back from context.now. The constant selector
// lists every calibration row, marks the requested one and is handed to FilterForm as its extra
// inputs.
PageReply CalibrationPage::Render(const PageRequest& request, DashboardContext& context) {
  DataWindow window;
  std::string error;
  if (!ReadWindow(request.params, context.now, kDefaultCalibrationDays, &window, &error)) return ErrorPage(400, error);
  std::string constant = Param(request.params, "constant");
  PageReply reply;
  reply.title = "Calibration";
  reply.active = "/calibration";
  std::string options = "<label>Constant<select name=\"constant\"><option value=\"\">All constants</option>";
  for (int row = 0; row < CalRowCount(); ++row)
    options += "<option value=\"" + Html(CalRowName(row)) + "\"" + (constant == CalRowName(row) ? " selected" : "") +
               ">" + Html(CalRowName(row)) + "</option>";
  options += "</select></label>";
  int row = -1;
  // `row` is assigned only when a constant was given. It stays -1 for all constants, and an
  // unknown name gives 404 before the store is read.
  if (!constant.empty() && (row = CalRowByName(constant)) < 0) return ErrorPage(404, "No calibration constant " + constant);
  std::vector<uint32_t> stations;
  std::vector<ConstantReport> reports;
  // CalibrationReports runs only if Stations succeeded. Its point count is kRunChartPoints only
  // when both a station and a constant are chosen, and kStationChartPoints otherwise.
  int code = context.data.Stations(&stations);
  // A single station's chart shows its newest kRunChartPoints values; small
  // multiples of every station fewer each.
  if (code == kStoreOk)
    code = CalibrationReports(context.data, window, row, &reports, window.station && row >= 0 ? kRunChartPoints : kStationChartPoints);
  if (code != kStoreOk) return StoreErrorPage(code, "calibration");
  std::string html = "<h1>Calibration constants</h1>" + FilterForm("/calibration", window, stations, options);
  // The count named in this text repeats the condition passed to CalibrationReports, so the two
  // must change together.
  html += "<p class=\"muted\">" + Html(WindowText(window)) + "; the newest " + std::to_string(kCalibrationSets) +
          " calibrations of the period. Cpk = min(upper - mean, mean - lower) / (3 sd) against the tolerance band; control limits: mean &plusmn; "
          "2.66 &times; mean moving range (= 3 sigma), per station; choose a constant for its charts per station. A "
          "station's run chart shows its newest " +
          std::to_string(window.station && row >= 0 ? kRunChartPoints : kStationChartPoints) +
          " values, a flagged point the number of the Western Electric rule it completes: 1 = " + WeRuleText(1) +
          ", 2 = " + WeRuleText(2) + ", 3 = " + WeRuleText(3) + ", 4 = " + WeRuleText(4) +
          ". Zeros of the HR constants (a standard Q5 has no HR inputs) are left out.</p>";
  // `oneConstant` is true only for a chosen constant, so per-station small multiples are drawn
  // only then.
  for (const ConstantReport& report : reports) html += ConstantSection(report, window, row >= 0);
  reply.body = html;
  return reply;
}

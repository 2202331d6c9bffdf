// Calibration: for each constant of the calibration table, a histogram with
// nominal value and tolerance band, a run chart with control limits, and
// mean, standard deviation and Cpk against the tolerance.
#include <cmath>

#include "testserver/dashboard/calibration_report.h"
#include "testserver/dashboard/html.h"
#include "testserver/dashboard/page_parts.h"
#include "testserver/dashboard/pages/pages.h"
#include "testserver/dashboard/svg_chart.h"

namespace {

std::string ConstantSection(const ConstantReport& report) {
  const Capability& c = report.capability;
  std::string cpkClass = std::isfinite(c.cpk) && c.cpk < 1.33 ? " class=\"failed\"" : "";
  std::string html = "<section class=\"constant\" data-constant=\"" + Html(report.name) + "\"><div><h3>" +
                     Html(report.name) + "</h3><dl>";
  auto item = [&](const std::string& title, const std::string& field, const std::string& value,
                  const std::string& extra = "") {
    html += "<dt>" + title + "</dt><dd data-field=\"" + field + "\"" + extra + ">" + value + "</dd>";
  };
  item("Nominal", "nominal", Number(report.nominal, 8));
  item("Tolerance", "tolerance", Number(c.lower, 6) + " to " + Number(c.upper, 6));
  item("Values", "count", std::to_string(c.count) +
                              (report.excluded ? " <span class=\"muted\">(" + std::to_string(report.excluded) +
                                                     " left out)</span>"
                                               : ""));
  item("Mean", "mean", Number(c.mean, 8));
  item("SD", "sd", Number(c.sd, 4));
  item("Cpk", "cpk", Number(c.cpk, 4), cpkClass);
  item("Control limits", "limits", Number(report.limits.lower, 6) + " to " + Number(report.limits.upper, 6));
  html += "</dl></div>";
  html += HistogramSvg({report.histogram, report.nominal, c.lower, c.upper});
  RunChartView chart;
  for (const CalValue& value : report.recent) chart.values.push_back(value.value);
  chart.limits = report.limits;
  chart.nominal = report.nominal;
  html += RunChartSvg(chart);
  return html + "</section>";
}

}  // namespace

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
  if (!constant.empty() && (row = CalRowByName(constant)) < 0) return ErrorPage(404, "No calibration constant " + constant);
  std::vector<uint32_t> stations;
  std::vector<ConstantReport> reports;
  int code = context.data.Stations(&stations);
  if (code == kStoreOk) code = CalibrationReports(context.data, window, row, &reports);
  if (code != kStoreOk) return StoreErrorPage(code, "calibration");
  std::string html = "<h1>Calibration constants</h1>" + FilterForm("/calibration", window, stations, options);
  html += "<p class=\"muted\">" + Html(WindowText(window)) + "; the newest " + std::to_string(kCalibrationSets) +
          " calibrations of the period. Cpk = min(upper - mean, mean - lower) / (3 sd) against the tolerance band; control limits: mean &plusmn; "
          "2.66 &times; mean moving range; the run chart shows the newest " + std::to_string(kRunChartPoints) +
          " values. Zeros of the HR constants (a standard Q5 has no HR inputs) are left out.</p>";
  for (const ConstantReport& report : reports) html += ConstantSection(report);
  reply.body = html;
  return reply;
}

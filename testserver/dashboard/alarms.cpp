// Alarms from the per-station charts of the calibration report.
#include "testserver/dashboard/alarms.h"

#include <algorithm>

#include "testserver/dashboard/html.h"
#include "testserver/dashboard/page_parts.h"

// Each station chart with at least one flagged value gives one alarm, carrying the chart's newest
// rule and flagged value, its flagged count and its capability count as the number of values;
// charts with nothing flagged give none.
std::vector<Alarm> AlarmsOf(const std::vector<ConstantReport>& reports) {
  std::vector<Alarm> alarms;
  for (const ConstantReport& report : reports)
    for (const StationChart& chart : report.stations)
      if (chart.flagged > 0)
        alarms.push_back({report.row, report.name, chart.station, chart.newestRule, chart.newestFlag, chart.flagged,
                          chart.capability.count});
  // Newest flagged time first; equal times fall back to row, then station, both ascending, so two
  // alarms at the same time on rows 3 and 5 list row 3 first.
  std::sort(alarms.begin(), alarms.end(), [](const Alarm& a, const Alarm& b) {
    if (a.newest.time != b.newest.time) return a.newest.time > b.newest.time;
    return a.row != b.row ? a.row < b.row : a.station < b.station;
  });
  return alarms;
}

int Alarms(DashboardQueries& data, const DataWindow& window, std::vector<Alarm>* alarms) {
  std::vector<ConstantReport> reports;
  int code = CalibrationReports(data, window, -1, &reports, 0);
  // On any code other than kStoreOk, *alarms is left as it was.
  if (code == kStoreOk) *alarms = AlarmsOf(reports);
  return code;
}

std::string AlarmChartHref(const Alarm& alarm, const DataWindow& window) {
  // A copy of the window narrowed to the alarm's station, so the link opens that station's chart
  // over the same period; the constant name is escaped by UrlPart.
  DataWindow chosen = window;
  chosen.station = alarm.station;
  return "/calibration?" + WindowQuery(chosen) + "&constant=" + UrlPart(alarm.constant);
}

// Alarms: each constant and station whose values in the period break a
// Western Electric rule, newest first, each leading to its chart.
#include "testserver/dashboard/alarms.h"
#include "testserver/dashboard/html.h"
#include "testserver/dashboard/page_parts.h"
#include "testserver/dashboard/pages/pages.h"
#include "testserver/dashboard/western_electric.h"
#include "testserver/vocabulary/time_text.h"

// The window is read from the query, defaulting to kDefaultAlarmDays back from context.now, and a
// malformed value gives 400 with the reader's message. Alarms runs only if Stations succeeded, so
// the first failing store code decides the StoreErrorPage.
PageReply AlarmsPage::Render(const PageRequest& request, DashboardContext& context) {
  DataWindow window;
  std::string error;
  if (!ReadWindow(request.params, context.now, kDefaultAlarmDays, &window, &error)) return ErrorPage(400, error);
  std::vector<uint32_t> stations;
  std::vector<Alarm> alarms;
  int code = context.data.Stations(&stations);
  if (code == kStoreOk) code = Alarms(context.data, window, &alarms);
  if (code != kStoreOk) return StoreErrorPage(code, "alarms");
  std::string html = "<h1>Alarms</h1>" + FilterForm("/alarms", window, stations);
  html += "<p class=\"muted\">" + Html(WindowText(window)) + "; the newest " + std::to_string(kCalibrationSets) +
          " calibrations of the period. Each station's values of a constant on their own individuals chart "
          "(limits from that station's values); an alarm is a constant and station with a value that completes a "
          "Western Electric rule. A process in control breaks one of the four rules about once in 92 values "
          "(normally distributed values), so a long period of a good station may show one.</p>";
  // data-count gives scripts the number without parsing the text. The text switches form, so 1
  // gives "1 alarm" and 0 gives "0 alarms".
  html += "<p id=\"alarm-count\" data-count=\"" + std::to_string(alarms.size()) + "\">" +
          std::to_string(alarms.size()) + (alarms.size() == 1 ? " alarm" : " alarms") + "</p>";
  html += "<div class=\"scroll\"><table id=\"alarms\"><thead><tr><th>Newest flagged value</th><th>Constant</th>"
          "<th>Station</th><th>Rule</th><th class=\"num\">Value</th><th>Device</th><th class=\"num\">Flagged</th>"
          "</tr></thead><tbody>";
  for (const Alarm& alarm : alarms) {
    // The data attributes let scripts find a row by constant, station and rule. The constant links
    // to its chart for the same window, and the link is escaped because it sits in an attribute.
    // The last cell reads flagged of values, for example "3 of 40".
    html += "<tr data-constant=\"" + Html(alarm.constant) + "\" data-station=\"" + StationLabel(alarm.station) +
            "\" data-rule=\"" + std::to_string(alarm.rule) + "\"><td>" + Html(UtcTime(alarm.newest.time)) +
            "</td><td><a href=\"" + Html(AlarmChartHref(alarm, window)) + "\">" + Html(alarm.constant) + "</a></td><td>" +
            StationLabel(alarm.station) + "</td><td class=\"failed\">" + std::to_string(alarm.rule) + ": " +
            WeRuleText(alarm.rule) + "</td><td class=\"num\">" + Number(alarm.newest.value, 8) +
            "</td><td><a href=\"/devices/" + std::to_string(alarm.newest.device) + "\">" +
            std::to_string(alarm.newest.device) + "</a></td><td class=\"num\">" + std::to_string(alarm.flagged) +
            " of " + std::to_string(alarm.values) + "</td></tr>";
  }
  html += "</tbody></table></div>";
  PageReply reply;
  reply.title = "Alarms";
  reply.active = "/alarms";
  reply.body = html;
  return reply;
}

// The overview: how many devices passed today and this week, per station,
// and the latest runs, which new runs join without a reload.
#include "testserver/dashboard/alarms.h"
#include "testserver/dashboard/api_json.h"
#include "testserver/dashboard/html.h"
#include "testserver/dashboard/page_parts.h"
#include "testserver/dashboard/pages/pages.h"
#include "testserver/vocabulary/time_text.h"

namespace {

constexpr size_t kLatestRuns = 25;

int PeriodCard(const std::string& id, const std::string& title, DashboardQueries& data, const DataWindow& window,
               std::string* html) {
  YieldReport report;
  int code = data.Yield(window, YieldGrouping::kStation, &report);
  if (code != kStoreOk) return code;
  const YieldFigures& all = report.total;
  *html += "<section class=\"card\" id=\"" + id + "\" data-since=\"" + Html(FormatTime(window.since, false)) + "\">";
  *html += "<h2>" + Html(title) + "</h2>";
  *html += "<div class=\"figures\"><div><div class=\"figure\" data-field=\"runs\">" + std::to_string(all.runs) +
           " <small>runs</small></div><div class=\"muted\" data-field=\"devices\">" + std::to_string(all.devices) +
           " devices</div></div>";
  *html += "<div><div class=\"figure\" data-field=\"firstPassYield\">" + Percent(FirstPassYield(all)) +
           "</div><div class=\"muted\">first-pass yield</div></div>";
  *html += "<div><div class=\"figure\" data-field=\"finalYield\">" + Percent(FinalYield(all)) +
           "</div><div class=\"muted\">final yield</div></div></div>";
  *html += "<h3 class=\"muted\">Per station</h3>" + YieldTable(report.groups, "Station", id + "-stations");
  *html += "</section>";
  return kStoreOk;
}

}  // namespace

PageReply OverviewPage::Render(const PageRequest&, DashboardContext& context) {
  DataWindow today, week;
  today.since = StartOfDay(context.now);
  week.since = StartOfWeek(context.now);
  std::string html = "<h1>Overview <span id=\"live-state\" class=\"live\">not live</span></h1>";
  html += "<div id=\"summary\" class=\"cards\">";
  int code = PeriodCard("today", "Today (" + UtcDate(today.since) + ")", context.data, today, &html);
  if (code == kStoreOk)
    code = PeriodCard("week", "This week (since Monday " + UtcDate(week.since) + ")", context.data, week, &html);
  // The calibration alarms of the alarms page's default period.
  DataWindow alarmWindow;
  std::string error;
  std::vector<Alarm> alarms;
  if (code == kStoreOk && ReadWindow({}, context.now, kDefaultAlarmDays, &alarmWindow, &error))
    code = Alarms(context.data, alarmWindow, &alarms);
  html += "<section class=\"card\" id=\"alarms-card\"><h2>Calibration alarms</h2><div class=\"figure\"><a href=\"/alarms\" "
          "data-field=\"alarms\"" + std::string(alarms.empty() ? "" : " class=\"failed\"") + ">" +
          std::to_string(alarms.size()) + "</a> <small>constants and stations with a Western Electric rule broken in " +
          Html(WindowText(alarmWindow)) + "</small></div></section>";
  html += "</div>";
  // The live feed starts after the newest run stored before the table is
  // read: runs older by time than those shown, or stored meanwhile, are not
  // sent again as new (the script skips a run it shows already).
  std::vector<RunLine> latest;
  int64_t lastRun = 0;
  if (code == kStoreOk) code = context.data.LatestRunId(&lastRun);
  if (code == kStoreOk) code = context.data.Runs(DataWindow{}, std::nullopt, false, kLatestRuns, &latest);
  if (code != kStoreOk) return StoreErrorPage(code, "overview");
  html += "<h2>Latest runs</h2>" + RunsTable(latest, "latest-runs", lastRun);
  PageReply reply;
  reply.title = "Overview";
  reply.active = "/";
  reply.body = html;
  return reply;
}

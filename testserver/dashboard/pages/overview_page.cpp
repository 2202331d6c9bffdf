// The overview: how many devices passed today and this week, per station,
// and the latest runs, which new runs join without a reload.
#include "testserver/dashboard/html.h"
#include "testserver/dashboard/page_parts.h"
#include "testserver/dashboard/pages/pages.h"

namespace {

constexpr int kLatestRuns = 25;

std::string PeriodCard(const std::string& id, const std::string& title, DashboardData& data, const DataWindow& window) {
  std::vector<YieldRow> total = data.Yield(window, "");
  std::vector<YieldRow> stations = data.Yield(window, "station");
  YieldRow all = total.empty() ? YieldRow{} : total[0];
  std::string html = "<section class=\"card\" id=\"" + id + "\" data-since=\"" + std::to_string(window.since) + "\">";
  html += "<h2>" + Html(title) + "</h2>";
  html += "<div class=\"cards\"><div><div class=\"figure\" data-field=\"runs\">" + std::to_string(all.runs) +
          " <small>runs</small></div><div class=\"muted\" data-field=\"devices\">" + std::to_string(all.devices) +
          " devices</div></div>";
  html += "<div><div class=\"figure\" data-field=\"firstPassYield\">" + Percent(all.firstPassYield) +
          "</div><div class=\"muted\">first-pass yield</div></div>";
  html += "<div><div class=\"figure\" data-field=\"finalYield\">" + Percent(all.finalYield) +
          "</div><div class=\"muted\">final yield</div></div></div>";
  html += "<h3 class=\"muted\">Per station</h3>" + YieldTable(stations, "Station", id + "-stations");
  return html + "</section>";
}

}  // namespace

PageReply OverviewPage::Render(const PageRequest&, DashboardContext& context) {
  PageReply reply;
  reply.title = "Overview";
  reply.active = "/";
  DataWindow today, week;
  today.since = StartOfDay(context.now);
  week.since = StartOfWeek(context.now);
  std::string html = "<h1>Overview <span id=\"live-state\" class=\"live\">not live</span></h1>";
  html += "<div id=\"summary\" class=\"cards\">";
  html += PeriodCard("today", "Today (" + UtcDate(today.since) + ")", context.data, today);
  html += PeriodCard("week", "This week (since Monday " + UtcDate(week.since) + ")", context.data, week);
  html += "</div>";
  std::vector<RunSummary> latest = context.data.Runs(DataWindow{}, 0, false, kLatestRuns);
  html += "<h2>Latest runs</h2>" + RunsTable(latest, "latest-runs");
  reply.body = html;
  return reply;
}

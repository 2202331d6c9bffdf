// Shared page pieces.
#include "testserver/dashboard/page_parts.h"

#include <algorithm>
#include <limits>

#include "testserver/dashboard/html.h"

namespace {
constexpr int64_t kOpenStart = std::numeric_limits<int64_t>::min();
constexpr int64_t kOpenEnd = std::numeric_limits<int64_t>::max();

std::string DateInput(int64_t seconds, bool end) {
  if (seconds == kOpenStart || seconds == kOpenEnd) return "";
  // An end at midnight names the day before it (the form's dates are whole days).
  return UtcDate(end && seconds % 86400 == 0 ? seconds - 86400 : seconds);
}
}  // namespace

std::string RunsTable(const std::vector<RunSummary>& runs, const std::string& id) {
  std::string html = "<table class=\"runs\"";
  if (!id.empty()) html += " id=\"" + Html(id) + "\"";
  int64_t last = 0;
  for (const RunSummary& run : runs) last = std::max(last, run.id);
  html += " data-last-run=\"" + std::to_string(last) + "\">";
  html +=
      "<thead><tr><th class=\"num\">Run</th><th>Time (UTC)</th><th>Device</th><th>Station</th><th>Kind</th>"
      "<th>Verdict</th><th>Failing row</th><th>Level</th><th>Details</th></tr></thead><tbody>";
  for (const RunSummary& run : runs) {
    html += "<tr data-run=\"" + std::to_string(run.id) + "\">";
    html += "<td class=\"num\"><a href=\"/runs/" + std::to_string(run.id) + "\">" + std::to_string(run.id) + "</a></td>";
    html += "<td>" + UtcTime(run.time) + "</td>";
    html += "<td><a href=\"/devices/" + SerialText(run.device) + "\">" + SerialText(run.device) + "</a></td>";
    html += "<td>" + Html(run.station) + "</td><td>" + Html(run.kind) + "</td>";
    html += run.passed ? "<td class=\"passed\">Passed</td>" : "<td class=\"failed\">Failed</td>";
    if (run.failingRow >= 0)
      html += "<td>" + Html(run.failingName) + "</td><td class=\"level-" + Html(run.failingLevel) + "\">" +
              Html(run.failingLevel) + "</td><td class=\"details\">" + Html(run.failingDetails) + "</td>";
    else
      html += std::string("<td></td><td></td><td class=\"details\">") + (run.parsed ? "" : "(line not parsed)") + "</td>";
    html += "</tr>";
  }
  return html + "</tbody></table>";
}

std::string RunHeading(const RunSummary& run) {
  std::string html = "<p>Run " + std::to_string(run.id) + " &middot; " + UtcTime(run.time) + " UTC &middot; station " +
                     Html(run.station) + " &middot; " + Html(run.kind) + " &middot; device <a href=\"/devices/" +
                     SerialText(run.device) + "\">" + SerialText(run.device) + "</a> &middot; ";
  html += run.passed ? "<span class=\"passed\">** Passed **</span>" : "<span class=\"failed\">Failed</span>";
  return html + "</p>";
}

std::string ReportTable(const RunRecord& run) {
  std::string html =
      "<table class=\"report\" data-run=\"" + std::to_string(run.summary.id) +
      "\"><thead><tr><th class=\"num\">#</th><th>Test</th><th>Result</th><th>Details</th></tr></thead><tbody>";
  for (const StepRow& step : run.steps)
    html += "<tr><td class=\"num\">" + std::to_string(step.index) + "</td><td>" + Html(step.name) +
            "</td><td class=\"level-" + Html(step.level) + "\">" + Html(step.level) + "</td><td class=\"details\">" +
            Html(step.details) + "</td></tr>";
  html += "</tbody></table>";
  if (!run.summary.parsed || run.steps.empty())
    html += "<p class=\"muted\">The line as received:</p><div class=\"raw\">" + Html(run.raw) + "</div>";
  return html;
}

std::string WindowText(const DataWindow& window) {
  std::string from = window.since == kOpenStart ? "the first run" : UtcTime(window.since);
  std::string to = window.until == kOpenEnd ? "now" : UtcTime(window.until);
  return from + " to " + to + ", " + (window.station.empty() ? "all stations" : "station " + window.station);
}

std::string WindowQuery(const DataWindow& window) {
  std::string query;
  auto add = [&](const std::string& name, const std::string& value) {
    if (value.empty()) return;
    query += (query.empty() ? "" : "&") + name + "=" + UrlPart(value);
  };
  if (window.since != kOpenStart) add("since", std::to_string(window.since));
  if (window.until != kOpenEnd) add("until", std::to_string(window.until));
  add("station", window.station);
  return query;
}

std::string FilterForm(const std::string& action, const DataWindow& window, const std::vector<std::string>& stations,
                       const std::string& extra) {
  std::string html = "<form class=\"filters\" method=\"get\" action=\"" + Html(action) + "\">";
  html += "<label>From (UTC date)<input type=\"date\" name=\"since\" value=\"" + DateInput(window.since, false) + "\"></label>";
  html += "<label>To (UTC date, included)<input type=\"date\" name=\"until\" value=\"" + DateInput(window.until, true) + "\"></label>";
  html += "<label>Station<select name=\"station\"><option value=\"\">All stations</option>";
  for (const std::string& station : stations)
    html += "<option value=\"" + Html(station) + "\"" + (station == window.station ? " selected" : "") + ">" +
            Html(station) + "</option>";
  html += "</select></label>" + extra + "<button type=\"submit\">Show</button></form>";
  return html;
}

std::string YieldTable(const std::vector<YieldRow>& rows, const std::string& keyTitle, const std::string& id) {
  std::string html = "<table class=\"yield\" id=\"" + Html(id) + "\"><thead><tr><th>" + Html(keyTitle) +
                     "</th><th class=\"num\">Runs</th><th class=\"num\">Devices</th><th class=\"num\">First-pass yield</th>"
                     "<th class=\"num\">Final yield</th></tr></thead><tbody>";
  for (const YieldRow& row : rows)
    html += "<tr data-key=\"" + Html(row.key) + "\"><td>" + Html(row.key.empty() ? "All" : row.key) +
            "</td><td class=\"num\" data-field=\"runs\">" + std::to_string(row.runs) +
            "</td><td class=\"num\" data-field=\"devices\">" + std::to_string(row.devices) +
            "</td><td class=\"num\" data-field=\"firstPassYield\">" + Percent(row.firstPassYield) +
            "</td><td class=\"num\" data-field=\"finalYield\">" + Percent(row.finalYield) + "</td></tr>";
  if (rows.empty()) html += "<tr><td colspan=\"5\" class=\"muted\">No runs</td></tr>";
  return html + "</tbody></table>";
}

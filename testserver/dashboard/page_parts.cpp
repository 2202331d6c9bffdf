// Shared page pieces.
#include "testserver/dashboard/page_parts.h"

#include <algorithm>
#include <limits>

#include "testserver/dashboard/api_json.h"
#include "testserver/dashboard/html.h"
#include "testserver/vocabulary/time_text.h"

namespace {
// The two extremes of TimeUs mark a window with no lower or upper bound. DateInput, WindowText and
// WindowQuery compare against them to treat that side as open.
constexpr TimeUs kOpenStart = std::numeric_limits<TimeUs>::min();
constexpr TimeUs kOpenEnd = std::numeric_limits<TimeUs>::max();

// An open bound yields an empty value, so the date input is left blank instead of showing a date
// near the limits of TimeUs.
std::string DateInput(TimeUs time) {
  if (time == kOpenStart || time == kOpenEnd) return "";
  return UtcDate(time);
}

std::string Verdict(const RunSummary& run) {
  return run.passed ? "<td class=\"passed\">Passed</td>" : "<td class=\"failed\">Failed</td>";
}
}  // namespace

// The data-last-run value is the largest of `lastRun` and every shown run's id. For example,
// lastRun 40 and runs 37, 45 and 41 give 45. With no runs it is `lastRun` itself.
std::string RunsTable(const std::vector<RunLine>& runs, const std::string& id, int64_t lastRun) {
  std::string html = "<table class=\"runs\"";
  // The id attribute is written only when `id` is non-empty, and it is HTML-escaped.
  if (!id.empty()) html += " id=\"" + Html(id) + "\"";
  int64_t last = lastRun;
  for (const RunLine& line : runs) last = std::max(last, line.run.id);
  html += " data-last-run=\"" + std::to_string(last) + "\">";
  html +=
      "<thead><tr><th class=\"num\">Run</th><th>Time (UTC)</th><th>Device</th><th>Station</th><th>Kind</th>"
      "<th>Verdict</th><th>Failing row</th><th>Level</th><th>Details</th></tr></thead><tbody>";
  for (const RunLine& line : runs) {
    const RunSummary& run = line.run;
    std::string runId = std::to_string(run.id);
    // data-time carries the run's time in the same FormatTime form that WindowQuery puts in since
    // and until. The visible cell uses UtcTime instead.
    html += "<tr data-run=\"" + runId + "\" data-time=\"" + FormatTime(run.time, false) + "\">";
    html += "<td class=\"num\"><a href=\"/runs/" + runId + "\">" + runId + "</a></td>";
    html += "<td>" + UtcTime(run.time) + "</td>";
    html += "<td><a href=\"/devices/" + SerialText(run.device) + "\">" + SerialText(run.device) + "</a></td>";
    html += "<td>" + StationLabel(run.station) + "</td><td>" + Html(run.kind) + "</td>" + Verdict(run);
    // A row index of zero or more means the failing row is known, so its name, level and details
    // fill the last three cells. Otherwise the three cells are still written so each row keeps
    // nine columns. The details cell then holds the verdict text, but only for a failed run.
    if (line.failingRow >= 0)
      html += "<td>" + Html(line.failingName) + "</td><td class=\"level-" + Html(line.failingLevel) + "\">" +
              Html(line.failingLevel) + "</td><td class=\"details\">" + Html(line.failingDetails) + "</td>";
    else
      html += "<td></td><td></td><td class=\"details\">" + (run.passed ? std::string() : Html(run.verdict)) + "</td>";
    html += "</tr>";
  }
  return html + "</tbody></table>";
}

// The run's fields are joined with middots. A pass shows a fixed banner, and a failure shows its
// escaped verdict.
std::string RunHeading(const RunSummary& run) {
  std::string html = "<p>Run " + std::to_string(run.id) + " &middot; " + UtcTime(run.time) + " UTC &middot; station " +
                     StationLabel(run.station) + " &middot; " + Html(run.kind) + " &middot; device <a href=\"/devices/" +
                     SerialText(run.device) + "\">" + SerialText(run.device) + "</a> &middot; ";
  html += run.passed ? "<span class=\"passed\">** Passed **</span>"
                     : "<span class=\"failed\">Failed: " + Html(run.verdict) + "</span>";
  return html + "</p>";
}

// Every step becomes one row, with its level used both as text and as a level-… class.
std::string ReportTable(const RunDetail& run) {
  std::string html =
      "<table class=\"report\" data-run=\"" + std::to_string(run.summary.id) +
      "\"><thead><tr><th class=\"num\">#</th><th>Test</th><th>Result</th><th>Details</th></tr></thead><tbody>";
  for (const StepRow& step : run.steps)
    html += "<tr><td class=\"num\">" + std::to_string(step.index) + "</td><td>" + Html(step.name) +
            "</td><td class=\"level-" + Html(step.level) + "\">" + Html(step.level) + "</td><td class=\"details\">" +
            Html(step.details) + "</td></tr>";
  html += "</tbody></table>";
  // The received line is shown raw when the summary is marked unparsed or no steps came out of it,
  // so such a run still shows what arrived.
  if (run.summary.unparsed || run.steps.empty())
    html += "<p class=\"muted\">The line as received:</p><div class=\"raw\">" + Html(run.raw) + "</div>";
  return html;
}

// An open start reads "the first run", an open end reads "now", and no station reads "all
// stations".
std::string WindowText(const DataWindow& window) {
  std::string from = window.since == kOpenStart ? "the first run" : UtcTime(window.since);
  std::string to = window.until == kOpenEnd ? "now" : UtcTime(window.until);
  return from + " to " + to + " (UTC), " +
         (window.station ? "station " + StationLabel(*window.station) : std::string("all stations"));
}

// The lambda puts "&" only between parameters and URL-encodes each value. Open bounds and an
// absent station are left out, so a fully open window gives "". A window with a start and station
// 3 gives "since=…&station=3".
std::string WindowQuery(const DataWindow& window) {
  std::string query;
  auto add = [&](const std::string& name, const std::string& value) {
    query += (query.empty() ? "" : "&") + name + "=" + UrlPart(value);
  };
  if (window.since != kOpenStart) add("since", FormatTime(window.since, false));
  if (window.until != kOpenEnd) add("until", FormatTime(window.until, false));
  if (window.station) add("station", StationLabel(*window.station));
  return query;
}

// `extra` is inserted as given, without escaping, just before the submit button. The empty-valued
// first option stands for all stations, and the option equal to window.station is marked selected.
std::string FilterForm(const std::string& action, const DataWindow& window, const std::vector<uint32_t>& stations,
                       const std::string& extra) {
  std::string html = "<form class=\"filters\" method=\"get\" action=\"" + Html(action) + "\">";
  html += "<label>From (UTC date)<input type=\"date\" name=\"since\" value=\"" + DateInput(window.since) +
          "\"></label>";
  html += "<label>Before (UTC date)<input type=\"date\" name=\"until\" value=\"" + DateInput(window.until) +
          "\"></label>";
  html += "<label>Station<select name=\"station\"><option value=\"\">All stations</option>";
  for (uint32_t station : stations)
    html += "<option value=\"" + StationLabel(station) + "\"" +
            (window.station && *window.station == station ? " selected" : "") + ">" + StationLabel(station) +
            "</option>";
  html += "</select></label>" + extra + "<button type=\"submit\">Show</button></form>";
  return html;
}

// An empty group is shown as "All" while its data-key stays empty. With no rows, a single "No
// runs" row spans the five columns.
std::string YieldTable(const std::vector<YieldFigures>& rows, const std::string& keyTitle, const std::string& id) {
  std::string html = "<table class=\"yield\" id=\"" + Html(id) + "\"><thead><tr><th>" + Html(keyTitle) +
                     "</th><th class=\"num\">Runs</th><th class=\"num\">Devices</th><th class=\"num\">First-pass "
                     "yield</th><th class=\"num\">Final yield</th></tr></thead><tbody>";
  for (const YieldFigures& row : rows)
    html += "<tr data-key=\"" + Html(row.group) + "\"><td>" + Html(row.group.empty() ? "All" : row.group) +
            "</td><td class=\"num\" data-field=\"runs\">" + std::to_string(row.runs) +
            "</td><td class=\"num\" data-field=\"devices\">" + std::to_string(row.devices) +
            "</td><td class=\"num\" data-field=\"firstPassYield\">" + Percent(FirstPassYield(row)) +
            "</td><td class=\"num\" data-field=\"finalYield\">" + Percent(FinalYield(row)) + "</td></tr>";
  if (rows.empty()) html += "<tr><td colspan=\"5\" class=\"muted\">No runs</td></tr>";
  return html + "</tbody></table>";
}

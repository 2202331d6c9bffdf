// One device's history: identity, every run with its rows, its calibration
// sets and how each constant moved between them.
#include <algorithm>
#include <cmath>

#include "testserver/dashboard/html.h"
#include "testserver/dashboard/page_parts.h"
#include "testserver/dashboard/pages/pages.h"

namespace {

// Calibration sets side by side: one row per point name, one column per set,
// with the change from the set before.
std::string CalibrationMoves(const DeviceHistory& device) {
  // A device without sets gets a short note instead of a table with no columns.
  if (device.calSets.empty()) return "<p class=\"muted\">No calibration sets.</p>";
  // Each point name is taken once, in order of first appearance across the sets. Sets [A, B] and
  // [B, C] give rows A, B, C.
  std::vector<std::string> names;
  for (const CalSet& set : device.calSets)
    for (const CalPointRow& point : set.points)
      if (std::find(names.begin(), names.end(), point.name) == names.end()) names.push_back(point.name);
  std::string html = "<div class=\"scroll\"><table id=\"calibration-sets\"><thead><tr><th>Constant</th>";
  // Each set has one header column holding its time and station. A run link is added only when
  // runId is non-zero. The certificate link is built from the serial and set id in the form
  // CertificatePage matches.
  for (const CalSet& set : device.calSets)
    html += "<th class=\"num\">" + UtcTime(set.time) + "<br>station " + StationLabel(set.station) +
            (set.runId ? "<br><a href=\"/runs/" + std::to_string(set.runId) + "\">run " + std::to_string(set.runId) + "</a>"
                       : std::string()) +
            "<br><a class=\"certificate-link\" href=\"/devices/" + SerialText(device.id) + "/certificates/" +
            std::to_string(set.id) + "\">certificate</a></th>";
  html += "</tr></thead><tbody>";
  for (const std::string& name : names) {
    html += "<tr><td>" + Html(name) + "</td>";
    // previous holds the last numeric value of this constant from an earlier column. The change is
    // therefore measured against the nearest earlier set that had a number, skipping sets where
    // the constant was missing or textual.
    bool havePrevious = false;
    double previous = 0;
    for (const CalSet& set : device.calSets) {
      const CalPointRow* point = nullptr;
      // If a set holds a name twice, the later point wins.
      for (const CalPointRow& candidate : set.points)
        if (candidate.name == name) point = &candidate;
      html += "<td class=\"num\">";
      if (point != nullptr && point->hasValue) {
        html += Number(point->value, 8);
        // The relative change in percent: previous 2.0 and now 2.1 gives (0.1 / 2.0) * 100 = 5 %.
        // It is skipped after a zero, which cannot divide, and for a non-finite value. The first
        // numeric column has no change.
        if (havePrevious && previous != 0 && std::isfinite(point->value))
          html += "<br><span class=\"muted\">" + Number((point->value - previous) / std::fabs(previous) * 100, 3) +
                  " %</span>";
        havePrevious = true;
        previous = point->value;
      } else if (point != nullptr) {
        html += "<span class=\"text\">" + Html(point->text) + "</span>";
      }
      html += "</td>";
    }
    html += "</tr>";
  }
  return html + "</tbody></table></div>";
}

}  // namespace

PageReply DevicePage::Render(const PageRequest& request, DashboardContext& context) {
  // The pattern makes the key optional, so both "/devices" and "/devices/" arrive here with an
  // empty key.
  std::string key = request.captures.empty() ? "" : request.captures[0];
  if (key.empty()) {
    std::string query = Param(request.params, "q");
    // The search box sends q. An empty q is a 400; otherwise the request is redirected to
    // /devices/<q, URL-encoded>, and the key is resolved on that request.
    if (query.empty()) return ErrorPage(400, "Give a serial number or MAC address");
    PageReply redirect;
    redirect.location = "/devices/" + UrlPart(query);
    return redirect;
  }
  DeviceHistory device;
  std::vector<RunDetail> runs;
  int code = context.data.Device(key, &device, &runs);
  if (code != kStoreOk) return StoreErrorPage(code, "device " + key);
  PageReply reply;
  reply.title = "Device " + SerialText(device.id);
  std::string html = "<h1>Device " + SerialText(device.id) + "</h1><table id=\"identity\" class=\"identity\">";
  html += "<tr><th>Serial number</th><td data-field=\"serial\">" + SerialText(device.id) + "</td></tr>";
  if (device.serialHandedOut)
    html += "<tr><th>Serial number handed out</th><td>" + UtcTime(device.serialTime) + " UTC to station " +
            StationLabel(device.serialStation) + "</td></tr>";
  html += "<tr><th>MAC addresses</th><td data-field=\"macs\">";
  for (size_t i = 0; i < device.macs.size(); ++i) html += (i ? ", " : "") + MacText(device.macs[i].value);
  if (device.macs.empty()) html += "<span class=\"muted\">none</span>";
  html += "</td></tr><tr><th>Runs</th><td data-field=\"runs\">" + std::to_string(runs.size()) + "</td></tr>";
  if (!runs.empty()) {
    // These lines take runs.front() as the first run and runs.back() as the latest, so they rely
    // on Device returning runs oldest first.
    const RunSummary& last = runs.back().summary;
    html += "<tr><th>First run</th><td>" + UtcTime(runs.front().summary.time) + "</td></tr>";
    html += "<tr><th>Latest run</th><td>" + UtcTime(last.time) + " &middot; " +
            (last.passed ? "<span class=\"passed\">Passed</span>" : "<span class=\"failed\">Failed</span>") + "</td></tr>";
  }
  html += "<tr><th>Calibrations</th><td data-field=\"calibrations\">" + std::to_string(device.calSets.size()) +
          "</td></tr></table>";
  html += "<h2>Runs</h2>";
  // Iterating in reverse lists the runs newest first.
  for (auto run = runs.rbegin(); run != runs.rend(); ++run)
    html += "<section class=\"card run\"><h3><a href=\"/runs/" + std::to_string(run->summary.id) + "\">Run " +
            std::to_string(run->summary.id) + "</a></h3>" + RunHeading(run->summary) + ReportTable(*run) + "</section>";
  if (runs.empty()) html += "<p class=\"muted\">No runs.</p>";
  html += "<h2>Calibration sets</h2>" + CalibrationMoves(device);
  reply.body = html;
  return reply;
}

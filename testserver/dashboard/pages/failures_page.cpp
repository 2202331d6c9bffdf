// The failures: a Pareto of failing steps over a period and station; a
// bar leads to that step's runs and its most frequent details texts.
#include "testserver/dashboard/html.h"
#include "testserver/dashboard/page_parts.h"
#include "testserver/dashboard/pages/pages.h"
#include "testserver/dashboard/svg_chart.h"

namespace {
// The most runs fetched for a chosen step. When exactly this many come back, the heading says
// "(newest 100)" because more may exist.
constexpr int kStepRuns = 100;
}

PageReply FailuresPage::Render(const PageRequest& request, DashboardContext& context) {
  DataWindow window;
  std::string error;
  // Without since, the window covers kDefaultFailureDays up to today. A bad since, until or
  // station returns 400 with ReadWindow's message.
  if (!ReadWindow(request.params, context.now, kDefaultFailureDays, &window, &error)) return ErrorPage(400, error);
  std::string step = Param(request.params, "step");
  PageReply reply;
  reply.title = "Failures";
  reply.active = "/failures";
  std::vector<StepFailures> pareto;
  std::vector<uint32_t> stations;
  // Stations is asked only after Pareto succeeds, and a failure of either ends in the same store
  // error page.
  int code = context.data.Pareto(window, kFailureTexts, &pareto);
  if (code == kStoreOk) code = context.data.Stations(&stations);
  if (code != kStoreOk) return StoreErrorPage(code, "failures");
  std::string html = "<h1>Failing steps</h1>";
  html += FilterForm("/failures", window, stations);
  html += "<p class=\"muted\">" + Html(WindowText(window)) + "</p>";
  // Bar links reuse the window's query so that a click keeps period and station. The "&" is added
  // only when that query is non-empty, so an empty window gives "/failures?step=X#step".
  std::string query = WindowQuery(window);
  std::vector<ParetoBar> bars;
  int64_t total = 0;
  // One bar per Pareto entry, in the same order. total sums all failures for the share columns.
  for (const StepFailures& entry : pareto) {
    bars.push_back({entry.step, static_cast<double>(entry.failures),
                    "/failures?" + query + (query.empty() ? "" : "&") + "step=" + UrlPart(entry.step) + "#step"});
    total += entry.failures;
  }
  html += ParetoSvg(bars);
  html += "<table id=\"pareto\"><thead><tr><th>Step</th><th class=\"num\">Failures</th><th class=\"num\">Share</th>"
          "<th class=\"num\">Cumulative</th><th>Most frequent text</th></tr></thead><tbody>";
  int64_t running = 0;
  for (const StepFailures& entry : pareto) {
    running += entry.failures;
    // &entry - &pareto[0] is the entry's index, and bars was filled one per entry in the same
    // order, so it picks this entry's link.
    html += "<tr data-step=\"" + Html(entry.step) + "\"><td><a href=\"" + Html(bars[&entry - &pareto[0]].href) + "\">" +
            Html(entry.step) + "</a></td><td class=\"num\" data-field=\"failures\">" + std::to_string(entry.failures) +
            "</td><td class=\"num\">" + Percent(total ? static_cast<double>(entry.failures) / total : 0) +
            "</td><td class=\"num\">" + Percent(total ? static_cast<double>(running) / total : 0) +
            "</td><td class=\"details\">";
    // texts[0] is shown as the most frequent text, so the ordering comes from Pareto.
    if (!entry.texts.empty())
      html += Html(entry.texts[0].level) + ": " + Html(entry.texts[0].details) + " <span class=\"muted\">(" +
              std::to_string(entry.texts[0].count) + ")</span>";
    html += "</td></tr>";
  }
  if (pareto.empty()) html += "<tr><td colspan=\"5\" class=\"muted\">No failing runs in this period</td></tr>";
  html += "</tbody></table>";

  // The step's texts table appears only if the step is among the bars. Its runs are fetched for
  // any non-empty step, including one with no failures in this window.
  if (!step.empty()) {
    html += "<h2 id=\"step\">" + Html(step) + "</h2>";
    const StepFailures* found = nullptr;
    for (const StepFailures& entry : pareto)
      if (entry.step == step) found = &entry;
    if (found != nullptr) {
      html += "<table id=\"step-texts\"><thead><tr><th>Level</th><th>Details</th><th class=\"num\">Rows</th></tr>"
              "</thead><tbody>";
      for (const FailureText& text : found->texts)
        html += "<tr><td class=\"level-" + Html(text.level) + "\">" + Html(text.level) + "</td><td class=\"details\">" +
                Html(text.details) + "</td><td class=\"num\">" + std::to_string(text.count) + "</td></tr>";
      html += "</tbody></table>";
    }
    std::vector<RunLine> runs;
    code = context.data.RunsFailingAt(window, step, kStepRuns, &runs);
    if (code != kStoreOk) return StoreErrorPage(code, "runs of the step");
    html += "<h3>Runs that failed at this step" + std::string(runs.size() == kStepRuns ? " (newest " + std::to_string(kStepRuns) + ")" : "") +
            "</h3>" + RunsTable(runs, "step-runs");
  }
  reply.body = html;
  return reply;
}

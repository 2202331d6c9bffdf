// One run, as the station's report shows it.
#include "testserver/dashboard/html.h"
#include "testserver/dashboard/page_parts.h"
#include "testserver/dashboard/pages/pages.h"

PageReply RunPage::Render(const PageRequest& request, DashboardContext& context) {
  RunDetail run;
  // The route pattern admits only 1–18 digits, so std::stoll cannot overflow. at(0) throws instead
  // of reading past an empty captures list.
  int code = context.data.Run(std::stoll(request.captures.at(0)), &run);
  if (code != kStoreOk) return StoreErrorPage(code, "run " + request.captures.at(0));
  PageReply reply;
  reply.title = "Run " + std::to_string(run.summary.id);
  reply.body = "<h1>Run " + std::to_string(run.summary.id) + "</h1>" + RunHeading(run.summary) + ReportTable(run);
  // The calibration note appears only when the run produced a set, and it sends the reader to the
  // device page, where the sets are compared.
  if (run.cal)
    reply.body += "<p>Calibration set " + std::to_string(run.cal->id) + " of " + UtcTime(run.cal->time) +
                  " UTC with " + std::to_string(run.cal->points.size()) + " points: see the <a href=\"/devices/" +
                  SerialText(run.summary.device) + "\">device</a>.</p>";
  return reply;
}

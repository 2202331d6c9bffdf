// One run, as the station's report shows it.
#include "testserver/dashboard/html.h"
#include "testserver/dashboard/page_parts.h"
#include "testserver/dashboard/pages/pages.h"

PageReply RunPage::Render(const PageRequest& request, DashboardContext& context) {
  RunRecord run;
  if (!context.data.Run(std::stoll(request.captures.at(0)), &run))
    return ErrorPage(404, "No run " + request.captures.at(0));
  PageReply reply;
  reply.title = "Run " + std::to_string(run.summary.id);
  reply.body = "<h1>Run " + std::to_string(run.summary.id) + "</h1>" + RunHeading(run.summary) + ReportTable(run);
  return reply;
}

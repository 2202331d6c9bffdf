// The dashboard's pages, one line each.
#include "testserver/dashboard/dashboard_page.h"
#include "testserver/dashboard/html.h"
#include "testserver/dashboard/pages/pages.h"

// Returns one instance of each of the seven page classes, owned by the caller through the
// unique_ptrs.
std::vector<std::unique_ptr<DashboardPage>> MakeDashboardPages() {
  std::vector<std::unique_ptr<DashboardPage>> pages;
  pages.push_back(std::make_unique<OverviewPage>());
  pages.push_back(std::make_unique<FailuresPage>());
  pages.push_back(std::make_unique<CalibrationPage>());
  pages.push_back(std::make_unique<AlarmsPage>());
  pages.push_back(std::make_unique<DevicePage>());
  pages.push_back(std::make_unique<CertificatePage>());
  pages.push_back(std::make_unique<RunPage>());
  return pages;
}

// Only kStoreNotFound maps to 404, with "No " prefixed to what, as in "No run 7"; every other code
// becomes 503.
PageReply StoreErrorPage(int code, const std::string& what) {
  if (code == kStoreNotFound) return ErrorPage(404, "No " + what);
  return ErrorPage(503, "The store could not answer (" + what + ")");
}

// The title is "Not found" for 404 and "Error" for any other status. Only the message is escaped,
// since the title is one of these two literals.
PageReply ErrorPage(int status, const std::string& message) {
  PageReply reply;
  reply.status = status;
  reply.title = status == 404 ? "Not found" : "Error";
  reply.body = "<h1>" + reply.title + "</h1><p class=\"error\">" + Html(message) + "</p>";
  return reply;
}

// One page of the dashboard. Each page is a file of its own that answers one
// path pattern; MakeDashboardPages lists them (one line each).
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "testserver/dashboard/dashboard_queries.h"
#include "testserver/dashboard/request_params.h"

struct DashboardContext {
  DashboardQueries& data;
  TimeUs now;  // at the request
};

struct PageRequest {
  std::vector<std::string> captures;  // groups of the page's path pattern
  QueryParams params;
};

struct PageReply {
  int status = 200;
  std::string title;
  std::string active;    // navigation entry to highlight ("/", "/failures" ...)
  std::string body;      // HTML inside <main>
  std::string location;  // a redirect when set
};

class DashboardPage {
 public:
  virtual ~DashboardPage() = default;
  // The path as a regular expression (groups become captures), e.g. "/runs/(\\d+)".
  virtual std::string Pattern() const = 0;
  virtual PageReply Render(const PageRequest& request, DashboardContext& context) = 0;
};

std::vector<std::unique_ptr<DashboardPage>> MakeDashboardPages();

// A reply for a bad parameter or an unknown item.
PageReply ErrorPage(int status, const std::string& message);
// The reply for a store that failed to answer (kStoreNotFound: 404).
PageReply StoreErrorPage(int code, const std::string& what);

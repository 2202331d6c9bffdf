// The dashboard's routes: static assets, pages, API and the live feed, on
// the HTTP server of http_server.h.
#include "testserver/dashboard/dashboard_server.h"

#include <exception>

#include "testserver/dashboard/api_json.h"
#include "testserver/dashboard/api_routes.h"
#include "testserver/dashboard/health_routes.h"
#include "testserver/dashboard/dashboard_page.h"
#include "testserver/dashboard/html.h"
#include "testserver/dashboard/static_assets.h"
#include "testserver/vocabulary/option_text.h"
#include "testserver/vocabulary/time_text.h"

namespace {

// Pages and API answers are built for one moment: no caching. Scripts and
// styles come only from this server.
std::vector<std::pair<std::string, std::string>> SecurityHeaders() {
  return {{"Content-Security-Policy",
           "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
           "connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'self'; "
           "frame-ancestors 'none'"},
          {"X-Content-Type-Options", "nosniff"},
          {"Referrer-Policy", "no-referrer"},
          {"Cache-Control", "no-store"}};
}

std::string EventText(const RunLine& line) {
  return "id: " + std::to_string(line.run.id) + "\nevent: run\ndata: " + DumpJson(RunLineJson(line)) + "\n\n";
}

HttpReply Json(int status, const std::string& body) {
  HttpReply reply;
  reply.status = status;
  reply.type = "application/json; charset=utf-8";
  reply.body = body;
  return reply;
}

// New runs for one live feed, after the one its page showed last.
class RunFeed : public HttpEventStream {
 public:
  RunFeed(DashboardQueries& data, int64_t after) : data_(data), last_(after) {}
  std::string Poll() override {
    std::vector<RunLine> runs;
    data_.RunsAfter(last_, 50, &runs);  // a failed look is tried again at the next poll
    std::string text;
    for (const RunLine& run : runs) {
      text += EventText(run);
      last_ = run.run.id;
    }
    return text;
  }

 private:
  DashboardQueries& data_;
  int64_t last_;
};

}  // namespace

bool ParseHttpOption(const std::string& text, HttpOptions* options) {
  HttpOptions parsed;
  parsed.given = true;
  if (text == "off") {
    parsed.enabled = false;
  } else if (!ParseListen(text, &parsed.host, &parsed.port)) {
    return false;
  }
  *options = parsed;
  return true;
}

DashboardServer::DashboardServer(Store& store) : data_(store), pages_(MakeDashboardPages()) {}

DashboardServer::~DashboardServer() { Stop(); }

int DashboardServer::Start(const std::string& host, int port, std::string* error) {
  HttpOptions options;
  options.host = host;
  options.port = port;
  return Start(options, error);
}

int DashboardServer::Start(const HttpOptions& options, std::string* error) {
  HttpLimits limits = options.limits;
  limits.maxStreams = kMaxLiveFeeds;
  limits.streamPollMs = kLivePollMs;
  http_ = std::make_unique<HttpServer>(Route(), limits);
  http_->AllowHostNames(options.names);
  http_->SetCommonHeaders(SecurityHeaders());
  http_->SetErrorPage([](int status, const std::string& why, const std::string& path) {
    if (path.rfind("/api/", 0) == 0) return Json(status, DumpJson({{"error", why}}));
    HttpReply reply;
    PageReply page = ErrorPage(status, why);
    reply.body = RenderFrame({page.title, "", page.body});
    return reply;
  });
  if (http_->Start(options.host, options.port, options.tls, error) != 0) {
    http_.reset();
    return -1;
  }
  return 0;
}

void DashboardServer::Stop() {
  if (http_) http_->Stop();
}

HttpRoutes DashboardServer::Route() {
  HttpRoutes routes;
  routes.Get("/static/(dashboard\\.css|dashboard\\.js)", [](const HttpRequest& request) {
    HttpReply reply;
    const StaticAsset* asset = FindStaticAsset(request.captures[0]);
    if (asset == nullptr) {
      reply.status = 404;
      return reply;
    }
    reply.type = asset->type;
    reply.body = asset->content;
    return reply;
  });

  // Open without a sign-in: a service manager and a monitoring system ask
  // them, and they carry counts only, never a device text.
  AddHealthRoutes(routes, data_.store());  // /healthz, /metrics

  // Browsers ask for an icon on their own; there is none.
  routes.Get("/favicon.ico", [](const HttpRequest&) {
    HttpReply reply;
    reply.status = 204;
    reply.type.clear();
    return reply;
  });

  // Pages, API and live feed behind the sign-in (dashboard_access.h).
  access_.AddRoutes(routes);
  routes.Stream("/api/events", access_.GuardStream([this](const HttpRequest& request, HttpReply*) -> std::unique_ptr<HttpEventStream> {
    // Runs after the one the page showed last (or after the newest now): a
    // run that arrives between the page and its feed is not lost.
    int64_t after = -1;
    std::string from = request.Header("last-event-id");
    if (from.empty()) {
      auto param = request.params.find("after");
      if (param != request.params.end()) from = param->second;
    }
    if (!from.empty() && from.size() <= 18 && from.find_first_not_of("0123456789") == std::string::npos)
      after = std::stoll(from);
    if (after < 0 && data_.LatestRunId(&after) != kStoreOk) after = 0;
    return std::make_unique<RunFeed>(data_, after);
  }));

  routes.Get("/api/(.*)", access_.Guard([this](const HttpRequest& request) {
    DashboardContext context{data_, WallClockUs()};
    ApiReply reply;
    try {
      reply = HandleApi(request.captures[0], request.params, context);
    } catch (const std::exception& failure) {
      reply = {500, DumpJson({{"error", std::string("internal error: ") + failure.what()}})};
    }
    return Json(reply.status, reply.body);
  }));

  for (const auto& page : pages_) {
    DashboardPage* handler = page.get();
    routes.Get(handler->Pattern(), access_.Guard([this, handler](const HttpRequest& request) {
      DashboardContext context{data_, WallClockUs()};
      PageRequest pageRequest;
      pageRequest.captures = request.captures;
      pageRequest.params = request.params;
      PageReply page;
      try {
        page = handler->Render(pageRequest, context);
      } catch (const std::exception& failure) {
        page = ErrorPage(500, std::string("internal error: ") + failure.what());
      }
      HttpReply reply;
      if (!page.location.empty()) {
        reply.status = 302;
        reply.headers.emplace_back("Location", page.location);
        reply.type.clear();
        return reply;
      }
      reply.status = page.status;
      reply.body = RenderFrame({page.title, page.active, page.body});
      return reply;
    }));
  }
  return routes;
}

// The dashboard's HTTP side: pages, the JSON API under /api/ and the live
// feed of new runs, served read-only beside the station protocol.
#pragma once
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testserver/dashboard/dashboard_access.h"
#include "testserver/dashboard/dashboard_queries.h"
#include "testserver/dashboard/http_server.h"

class DashboardPage;

// At most this many live feeds (server-sent events) at once. More get 503.
constexpr int kMaxLiveFeeds = 32;
// How often a live feed looks for new runs.
constexpr int kLivePollMs = 400;

// Where the dashboard listens: "--http HOST:PORT" or "--http off".
struct HttpOptions {
  bool enabled = true;
  bool given = false;  // named on the command line (not the default)
  std::string host = "127.0.0.1";
  int port = 8080;
  HttpTls tls;                     // --http-cert, --http-key: HTTPS
  std::vector<std::string> names;  // --http-name: host names besides addresses and localhost
  HttpLimits limits;
};
// "off", or HOST:PORT with an IPv4 host. False for anything else.
bool ParseHttpOption(const std::string& text, HttpOptions* options);

class DashboardServer {
 public:
  explicit DashboardServer(Store& store);
  ~DashboardServer();
  DashboardServer(const DashboardServer&) = delete;
  DashboardServer& operator=(const DashboardServer&) = delete;
  // Binds host:port (0: any free port) and serves on threads of its own.
  // 0, or -1 with *error set.
  int Start(const std::string& host, int port, std::string* error);
  int Start(const HttpOptions& options, std::string* error);
  int port() const { return http_ ? http_->port() : 0; }
  // Sign-in (users set before Start).
  DashboardAccess& access() { return access_; }
  // Ends the live feeds, stops listening and joins the threads.
  void Stop();

 private:
  HttpRoutes Route();
  DashboardQueries data_;
  std::vector<std::unique_ptr<DashboardPage>> pages_;
  DashboardAccess access_;
  std::unique_ptr<HttpServer> http_;
};

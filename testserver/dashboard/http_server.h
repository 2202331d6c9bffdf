// The dashboard's port: HTTP (or HTTPS) served by libmicrohttpd, a server
// library made for hostile networks, on an event loop of a few threads
// rather than a thread per connection, so that slow or idle clients cost a
// descriptor and a bounded buffer, never a worker. Every bound is its own,
// apart from the station port's, so nothing done here can take a station's
// connection:
//   - connections in all and per address (beyond them: 503 and close), within
//     the descriptors the process was given;
//   - the request line and headers within a fixed memory per connection
//     (414 or 431 beyond), and at most kMaxHeaders headers (431);
//   - a request must arrive whole within requestSeconds (slow senders are
//     dropped); a connection quiet for as long is closed;
//   - a body of at most maxBodyBytes (413);
//   - at most maxStreams live feeds, each polled, kept alive and ended as soon
//     as its peer has gone;
//   - the Host header checked against the names served (DNS rebinding);
//   - no Range (pages are generated: the whole page or nothing); pipelined
//     requests answered in order; 405 for a method a path does not take.
#pragma once
#include <atomic>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testserver/dashboard/http_routes.h"

constexpr int kMaxHeaders = 100;

struct HttpLimits {
  int maxConnections = 128;  // lowered to the descriptors left (serve)
  int maxPerAddress = 16;
  int requestSeconds = 10;
  size_t headerBytes = 32 * 1024;  // request line and headers of one request
  size_t maxBodyBytes = 64 * 1024;
  int maxStreams = 32;
  int streamPollMs = 400;
  int streamKeepAliveSeconds = 15;
  int threads = 4;
};

struct HttpTls {
  std::string certFile, keyFile;  // PEM; both empty: plain HTTP
};

class HttpServer {
 public:
  HttpServer(HttpRoutes routes, HttpLimits limits);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Host names the Host header may carry besides IP addresses and
  // "localhost" (names of this machine the factory uses).
  void AllowHostNames(const std::vector<std::string>& names);
  // Headers sent with every answer (security headers, caching).
  void SetCommonHeaders(std::vector<std::pair<std::string, std::string>> headers);
  // How a refusal of the server's own (404, 405, 421, 431 ...) is shown:
  // status, what was wrong, the request's path.
  using HttpErrorPage = std::function<HttpReply(int, const std::string&, const std::string&)>;
  void SetErrorPage(HttpErrorPage page);
  // Binds host:port (0: any free port) and serves. 0, or -1 with *error set.
  int Start(const std::string& host, int port, const HttpTls& tls, std::string* error);
  int port() const { return port_; }
  // Ends the live feeds, closes every connection and joins the threads.
  void Stop();

  // Called by the library's callbacks (http_server.cpp).
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

// True when a Host header value names an IP address, localhost or one of `names`.
bool HostAllowed(const std::string& host, const std::set<std::string>& names);

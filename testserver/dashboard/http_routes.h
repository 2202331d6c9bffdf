// How a handler of the dashboard's port is declared, independent of the HTTP
// library underneath (http_server.h): a method and a path pattern, called
// with what the request carried, returning status, headers and body.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

using HttpParams = std::multimap<std::string, std::string>;

struct HttpRequest {
  std::string method;                          // "GET", "HEAD", "POST" ...
  std::string path;                            // decoded, without the query
  std::vector<std::string> captures;           // groups of the route's pattern
  HttpParams params;                           // the query (and a form body's fields)
  std::map<std::string, std::string> headers;  // names in lower case
  std::map<std::string, std::string> cookies;
  std::string body;                            // at most HttpLimits::maxBodyBytes
  std::string peer;                            // the client's address
  bool secure = false;                         // came over TLS
  std::string Header(const std::string& lowerName) const {
    auto found = headers.find(lowerName);
    return found == headers.end() ? std::string() : found->second;
  }
};

struct HttpReply {
  int status = 200;
  std::string type = "text/html; charset=utf-8";
  std::vector<std::pair<std::string, std::string>> headers;  // beside the server's own
  std::string body;
};

// A live feed (server-sent events): the server asks it for new text at each
// poll and sends what it returns; an empty text sends nothing. The server
// bounds how many are open, keeps them alive and ends those whose peer left.
class HttpEventStream {
 public:
  virtual ~HttpEventStream() = default;
  virtual std::string Poll() = 0;
};

using HttpHandler = std::function<HttpReply(const HttpRequest&)>;
// Either a stream, or nullptr with *refusal set (an ordinary answer).
using HttpStreamHandler = std::function<std::unique_ptr<HttpEventStream>(const HttpRequest&, HttpReply* refusal)>;

class HttpRoutes {
 public:
  // `pattern` must match the whole path; its groups become captures. A GET
  // route answers HEAD too. Routes are tried in the order they were added.
  void Add(const std::string& method, const std::string& pattern, HttpHandler handler) {
    routes_.push_back({method, std::regex(pattern), std::move(handler), nullptr});
  }
  void Get(const std::string& pattern, HttpHandler handler) { Add("GET", pattern, std::move(handler)); }
  void Stream(const std::string& pattern, HttpStreamHandler handler) {
    routes_.push_back({"GET", std::regex(pattern), nullptr, std::move(handler)});
  }

  struct Route {
    std::string method;
    std::regex pattern;
    HttpHandler handler;
    HttpStreamHandler stream;
  };
  // The route for method and path (captures filled), or nullptr; *pathKnown
  // tells whether another method would have matched (405 rather than 404).
  const Route* Find(const std::string& method, const std::string& path, std::vector<std::string>* captures,
                    bool* pathKnown, std::string* allowed) const {
    *pathKnown = false;
    allowed->clear();
    const Route* chosen = nullptr;
    for (const Route& route : routes_) {
      std::smatch match;
      if (!std::regex_match(path, match, route.pattern)) continue;
      *pathKnown = true;
      std::string methods = route.method == "GET" ? "GET, HEAD" : route.method;
      if (allowed->find(methods) == std::string::npos) *allowed += (allowed->empty() ? "" : ", ") + methods;
      bool fits = route.method == method || (route.method == "GET" && method == "HEAD");
      if (fits && chosen == nullptr) {
        chosen = &route;
        captures->clear();
        for (size_t i = 1; i < match.size(); ++i) captures->push_back(match[i]);
      }
    }
    return chosen;
  }

 private:
  std::vector<Route> routes_;
};

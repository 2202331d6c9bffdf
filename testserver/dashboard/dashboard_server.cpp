// HTTP routing with cpp-httplib: static assets, pages, API, live feed.
#include "testserver/dashboard/dashboard_server.h"

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "testserver/dashboard/api_json.h"
#include "testserver/dashboard/api_routes.h"
#include "testserver/dashboard/health_routes.h"
#include "testserver/dashboard/dashboard_page.h"
#include "testserver/dashboard/html.h"
#include "testserver/dashboard/static_assets.h"
#include "testserver/vocabulary/option_text.h"
#include "testserver/vocabulary/time_text.h"

namespace {

QueryParams ParamsOf(const httplib::Request& request) {
  QueryParams params;
  for (const auto& entry : request.params) params.emplace(entry.first, entry.second);
  return params;
}

// Pages and API answers are built for one moment: no caching. Scripts and
// styles come only from this server.
void Secure(httplib::Response& response) {
  response.set_header("Content-Security-Policy",
                      "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
                      "connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'self'; "
                      "frame-ancestors 'none'");
  response.set_header("X-Content-Type-Options", "nosniff");
  response.set_header("Referrer-Policy", "no-referrer");
  response.set_header("Cache-Control", "no-store");
}

std::string EventText(const RunLine& line) {
  return "id: " + std::to_string(line.run.id) + "\nevent: run\ndata: " + DumpJson(RunLineJson(line)) + "\n\n";
}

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

namespace {

// A fixed pool that starts what threads it can: under a thread limit the
// dashboard serves with fewer workers (with none, in its listener thread)
// instead of ending the process and the stations' connections with it.
class BoundedPool : public httplib::TaskQueue {
 public:
  explicit BoundedPool(size_t workers) {
    for (size_t i = 0; i < workers; ++i) {
      try {
        workers_.emplace_back([this] { Work(); });
      } catch (const std::system_error&) {
        break;
      }
    }
  }
  ~BoundedPool() override { shutdown(); }

  void enqueue(std::function<void()> task) override {
    if (workers_.empty()) {
      task();
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    ready_.notify_one();
  }

  void shutdown() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
    for (auto& worker : workers_)
      if (worker.joinable()) worker.join();
  }

 private:
  void Work() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
};

}  // namespace

DashboardServer::DashboardServer(Store& store) : data_(store), pages_(MakeDashboardPages()) {}

DashboardServer::~DashboardServer() { Stop(); }

int DashboardServer::Start(const std::string& host, int port, std::string* error) {
  http_ = std::make_unique<httplib::Server>();
  // Live feeds hold a worker each; pages must still find free workers.
  http_->new_task_queue = [] { return new BoundedPool(kMaxLiveFeeds + 8); };
  http_->set_payload_max_length(64 * 1024);
  http_->set_read_timeout(10, 0);
  http_->set_write_timeout(10, 0);
  Route();
  int bound = port == 0 ? http_->bind_to_any_port(host) : (http_->bind_to_port(host, port) ? port : -1);
  if (bound < 0) {
    *error = "cannot listen on " + host + ":" + std::to_string(port) + " (HTTP)";
    http_.reset();
    return -1;
  }
  port_ = bound;
  try {
    thread_ = std::thread([this] { http_->listen_after_bind(); });
  } catch (const std::system_error&) {
    *error = "cannot start the dashboard's thread";
    http_.reset();
    return -1;
  }
  return 0;
}

void DashboardServer::Stop() {
  if (!http_ || stopping_.exchange(true)) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    wake_.notify_all();
  }
  http_->stop();
  if (thread_.joinable()) thread_.join();
}

void DashboardServer::Route() {
  httplib::Server& http = *http_;
  http.Get("/static/(dashboard\\.css|dashboard\\.js)", [](const httplib::Request& request, httplib::Response& response) {
    Secure(response);
    const StaticAsset* asset = FindStaticAsset(request.matches[1]);
    if (asset == nullptr) {
      response.status = 404;
      return;
    }
    response.set_content(asset->content, asset->type);
  });

  AddHealthRoutes(http, data_.store());  // /healthz, /metrics

  // Browsers ask for an icon on their own; there is none.
  http.Get("/favicon.ico", [](const httplib::Request&, httplib::Response& response) { response.status = 204; });

  http.Get("/api/events", [this](const httplib::Request& request, httplib::Response& response) {
    Secure(response);
    if (feeds_.fetch_add(1) >= kMaxLiveFeeds) {
      feeds_.fetch_sub(1);
      response.status = 503;
      response.set_content(DumpJson({{"error", "too many live feeds"}}), "application/json");
      return;
    }
    // Runs after the one the page showed last (or after the newest now): a
    // run that arrives between the page and its feed is not lost.
    int64_t after = -1;
    std::string from = request.get_header_value("Last-Event-ID");
    if (from.empty()) from = request.get_param_value("after");
    if (!from.empty() && from.size() <= 18 && from.find_first_not_of("0123456789") == std::string::npos)
      after = std::stoll(from);
    if (after < 0 && data_.LatestRunId(&after) != kStoreOk) after = 0;
    auto last = std::make_shared<int64_t>(after);
    response.set_header("X-Accel-Buffering", "no");
    response.set_chunked_content_provider(
        "text/event-stream",
        [this, last](size_t, httplib::DataSink& sink) {
          auto quietSince = std::chrono::steady_clock::now();
          // "retry" tells the browser how soon to reconnect after a break.
          if (!sink.write("retry: 1000\n\n", 13)) return false;
          while (!stopping_) {
            std::vector<RunLine> runs;
            data_.RunsAfter(*last, 50, &runs);  // a failed look is tried again at the next poll
            for (const RunLine& run : runs) {
              std::string event = EventText(run);
              if (!sink.write(event.data(), event.size())) return false;
              *last = run.run.id;
              quietSince = std::chrono::steady_clock::now();
            }
            if (std::chrono::steady_clock::now() - quietSince > std::chrono::seconds(15)) {
              if (!sink.write(": idle\n\n", 8)) return false;  // finds a closed browser
              quietSince = std::chrono::steady_clock::now();
            }
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait_for(lock, std::chrono::milliseconds(kLivePollMs), [this] { return stopping_.load(); });
          }
          sink.done();
          return true;
        },
        [this](bool) { feeds_.fetch_sub(1); });
  });

  http.Get("/api/(.*)", [this](const httplib::Request& request, httplib::Response& response) {
    Secure(response);
    DashboardContext context{data_, WallClockUs()};
    ApiReply reply;
    try {
      reply = HandleApi(request.matches[1], ParamsOf(request), context);
    } catch (const std::exception& failure) {
      reply = {500, DumpJson({{"error", std::string("internal error: ") + failure.what()}})};
    }
    response.status = reply.status;
    response.set_content(reply.body, "application/json; charset=utf-8");
  });

  for (const auto& page : pages_) {
    DashboardPage* handler = page.get();
    http.Get(handler->Pattern(), [this, handler](const httplib::Request& request, httplib::Response& response) {
      Secure(response);
      DashboardContext context{data_, WallClockUs()};
      PageRequest pageRequest;
      for (size_t i = 1; i < request.matches.size(); ++i) pageRequest.captures.push_back(request.matches[i]);
      pageRequest.params = ParamsOf(request);
      PageReply reply;
      try {
        reply = handler->Render(pageRequest, context);
      } catch (const std::exception& failure) {
        reply = ErrorPage(500, std::string("internal error: ") + failure.what());
      }
      if (!reply.location.empty()) {
        response.set_redirect(reply.location);
        return;
      }
      response.status = reply.status;
      response.set_content(RenderFrame({reply.title, reply.active, reply.body}), "text/html; charset=utf-8");
    });
  }

  http.set_error_handler([](const httplib::Request&, httplib::Response& response) {
    if (!response.body.empty()) return;
    Secure(response);
    response.set_content(RenderFrame({"Not found", "", "<h1>Not found</h1><p>No such page.</p>"}),
                         "text/html; charset=utf-8");
  });
}

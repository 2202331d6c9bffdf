// The /healthz and /metrics routes (health_routes.h).
#include "testserver/dashboard/health_routes.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "testserver/metrics/server_metrics.h"
#include "testserver/vocabulary/text_safety.h"

namespace {

// One write probe's outcome, shared with the thread that runs it (which
// may outlive a request that gave up waiting).
struct Probe {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  bool ok = false;
  std::string why;
};

class HealthCheck {
 public:
  explicit HealthCheck(Store& store) : store_(store) {}
  // A probe still running holds the store: wait for it (the routes go
  // before the store does).
  ~HealthCheck() {
    std::shared_ptr<Probe> probe;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      probe = running_;
    }
    if (!probe) return;
    std::unique_lock<std::mutex> lock(probe->mutex);
    probe->done.wait(lock, [&] { return probe->finished; });
  }

  // True when the store committed a write within the bound; *why otherwise.
  bool Check(std::string* why) {
    std::shared_ptr<Probe> probe;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!running_ || running_->finished) {
        running_ = std::make_shared<Probe>();
        started_ = std::chrono::steady_clock::now();
        std::shared_ptr<Probe> mine = running_;
        Store* store = &store_;
        std::thread([mine, store] {
          int code = store->Backend().Write([](WriteSession& session) {
            return session.Query("UPDATE schema_version SET version = version", {},
                                 [](const RowReader&) { return true; })
                       ? WriteOutcome::kCommit
                       : WriteOutcome::kFailed;
          });
          std::string error = code == kStoreOk ? "" : store->LastError();
          std::lock_guard<std::mutex> lock(mine->mutex);
          mine->ok = code == kStoreOk;
          mine->why = error;
          mine->finished = true;
          mine->done.notify_all();
        }).detach();
      }
      probe = running_;
    }
    std::unique_lock<std::mutex> lock(probe->mutex);
    if (!probe->done.wait_for(lock, std::chrono::milliseconds(kHealthBoundMs), [&] { return probe->finished; })) {
      double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
      *why = "the store has not committed a write for " + std::to_string(static_cast<int>(waited)) + " s";
      return false;
    }
    if (!probe->ok) *why = "the store refused a write: " + probe->why;
    return probe->ok;
  }

 private:
  Store& store_;
  std::mutex mutex_;
  std::shared_ptr<Probe> running_;
  std::chrono::steady_clock::time_point started_;
};

// The store's size on disk: PostgreSQL's own figure for the database, or
// SQLite's pages; -1 when neither answers.
int64_t StoreBytes(Store& store) {
  int64_t bytes = -1;
  auto take = [&](const SqlRow& row) {
    if (!row.empty() && row[0].kind == SqlValue::kInt) bytes = row[0].integer;
    return true;
  };
  if (store.ReadQuery("SELECT page_count * page_size FROM pragma_page_count(), pragma_page_size()", {}, take) ==
      kStoreOk)
    return bytes;
  store.ReadQuery("SELECT pg_database_size(current_database())", {}, take);
  return bytes;
}

}  // namespace

void AddHealthRoutes(HttpRoutes& routes, Store& store) {
  auto health = std::make_shared<HealthCheck>(store);
  routes.Get("/healthz", [health](const HttpRequest&) {
    HttpReply reply;
    std::string why;
    reply.type = "text/plain; charset=utf-8";
    reply.headers.push_back({"Cache-Control", "no-store"});
    if (health->Check(&why)) {
      reply.body = "ok\n";
      return reply;
    }
    reply.status = 503;
    // The database's message, made safe to show (it may quote a value).
    reply.body = TerminalSafe(why) + "\n";
    return reply;
  });
  routes.Get("/metrics", [&store](const HttpRequest&) {
    HttpReply reply;
    reply.type = "text/plain; version=0.0.4; charset=utf-8";
    reply.headers.push_back({"Cache-Control", "no-store"});
    reply.body = ServerMetrics::Get().Text(StoreBytes(store));
    return reply;
  });
}

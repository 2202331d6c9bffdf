// Our test server's connection handling: the station's line protocol over
// TCP; the lines themselves are handled by the wire (wire/protocol.h).
//
// One thread serves every connection with non-blocking sockets (poll). An
// event loop rather than a thread per connection or a pool: a connection
// then costs a descriptor and its buffers, never a thread, so no connection
// can fail for want of a thread and no flood of idle connections can use up
// the tasks of the process; and the store takes one write at a time anyway
// (one SQLite writer), so a single thread loses nothing of its throughput.
//
// Bounds: at most maxConnections connections in all (lowered to fit the
// descriptor limit) and maxPerAddress from one source address; a connection
// beyond the per-address cap is answered "503" and closed; when every slot
// is taken, the oldest connection that has not logged in is answered "503"
// and closed to make room (only when all have logged in is the newcomer
// refused). A connection quiet for
// idleTimeoutSeconds, or not logged in within loginTimeoutSeconds, is
// closed. Refused logins are answered at about 10 a second per source
// address (login_throttle.h) and logged with the address and the station.
// A connection that cannot be served (no descriptor, no memory) is refused
// or closed and logged; the others go on.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testserver/connections/login_throttle.h"
#include "testserver/store/store.h"
#include "testserver/wire/protocol.h"

struct ServerOptions {
  std::string host = "127.0.0.1";
  int port = 5001;
  std::string db = "tktest-server.db";  // the store (backends/store_backends.h)
  std::map<uint32_t, uint32_t> stations;  // station id -> password
  Range serials{470010002, 480010000};
  Range macs{0x0A7CE3002001ull, 0x0A7CE3FFFFFFull};
  int maxConnections = 256;
  int maxPerAddress = 16;
  // Long enough for the slowest station run between two of its requests.
  int idleTimeoutSeconds = 900;
  // A station logs in as soon as it connects; a connection that has not
  // logged in by then is closed, so that idle connections from anywhere
  // cannot hold the slots for the whole idle time-out.
  int loginTimeoutSeconds = 60;
};

// Status line for a connection beyond the bounds.
constexpr int kStatusBusy = 503;

// Longest request line accepted (a "test" line of the station is below 16000).
constexpr size_t kMaxLineLength = 16384;

class TestServer {
 public:
  explicit TestServer(ServerOptions options);
  ~TestServer();
  // Opens the store (upgrading an older one) and listens. 0, or -1 with
  // *error set.
  int Start(std::string* error);
  int port() const { return port_; }
  // Stops accepting, ends every connection and joins the loop's thread.
  void Stop();
  Store& store() { return *store_; }
  // Waits until no connection is being served (the loop has released each
  // one's buffers and socket); false when timeoutMs passed first.
  bool WaitIdle(int timeoutMs);

 private:
  struct Connection;
  void Loop();
  void AcceptReady(int64_t now);
  void Refuse(int fd, const char* why, uint32_t address);
  bool MakeRoom();
  bool ReadReady(Connection& connection, int64_t now);
  bool ProcessLines(Connection& connection, int64_t now);
  bool Flush(Connection& connection, int64_t now);
  void CloseConnection(size_t index);

  ServerOptions options_;
  ProtocolOptions protocol_;
  std::unique_ptr<Store> store_;
  int listener_ = -1;
  int wake_ = -1;   // eventfd: Stop() wakes the loop
  int spare_ = -1;  // a descriptor kept to refuse a connection when none is left
  int port_ = 0;
  int cap_ = 0;     // maxConnections, lowered to the descriptor limit
  std::atomic<bool> stopping_{false};
  std::thread loopThread_;
  std::vector<std::unique_ptr<Connection>> connections_;  // the loop thread's
  std::mutex mutex_;
  std::condition_variable idle_;
  int active_ = 0;  // open connections, for WaitIdle
  LoginThrottle throttle_;
  int64_t refusedSince_ = 0;  // connections refused since the last log line
  int64_t refusedLoggedAt_ = 0;
  int64_t evictedSince_ = 0;  // connections closed to make room, likewise
  int64_t evictedLoggedAt_ = 0;
};


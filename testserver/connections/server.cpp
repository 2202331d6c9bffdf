// The connection handling of the test server: one event loop over
// non-blocking sockets, its bounds and the login throttle (server.h); each
// line goes to the wire's ProtocolSession.
#include "testserver/backends/store_backends.h"
#include "testserver/connections/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>

#include "testserver/metrics/server_metrics.h"
#include "testserver/vocabulary/text_safety.h"
#include "testserver/wire/replies.h"

namespace {

int64_t MonotonicMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string AddressText(uint32_t address) {
  char text[INET_ADDRSTRLEN] = "?";
  in_addr in{};
  in.s_addr = htonl(address);
  inet_ntop(AF_INET, &in, text, sizeof text);
  return text;
}

// Descriptors the server needs besides its connections: standard streams,
// listener, wake-up, spare, the store's files (database, log, shared
// memory, for two connections) and some room.
constexpr int kReservedDescriptors = 32;
// A connection whose replies the peer does not read stops being read.
constexpr size_t kMaxPendingOutput = 64 * 1024;
// Connections accepted per turn of the loop, so that a flood cannot starve
// the connections already open.
constexpr int kAcceptsPerTurn = 64;
// Refused connections are logged as a count at most once a second.
constexpr int64_t kRefusalLogIntervalMs = 1000;

}  // namespace

struct TestServer::Connection {
  int fd = -1;
  uint32_t address = 0;  // the peer's IPv4 address, host order
  std::unique_ptr<ProtocolSession> session;
  std::string input;     // received, not yet handled
  std::string output;    // replies not yet sent
  std::string record;    // the run record being received (protocol.h)
  bool discarding = false;  // inside a line already refused as too long
  bool closing = false;     // close once the output is sent
  int64_t lastActivityMs = 0;
  int64_t acceptedMs = 0;
  // A refused login's reply, held back until replyAtMs.
  std::string heldReply;
  int64_t replyAtMs = 0;
};

TestServer::TestServer(ServerOptions options) : options_(std::move(options)) {
  if (options_.stations.empty()) options_.stations[0x00001702] = 0x3C61E92F;
  protocol_.stations = options_.stations;
  protocol_.serials = options_.serials;
  protocol_.macs = options_.macs;
}

TestServer::~TestServer() {
  Stop();
  if (wake_ >= 0) close(wake_);
  if (spare_ >= 0) close(spare_);
}

int TestServer::Start(std::string* error) {
  std::string why;
  store_ = OpenStore(options_.db, &why);
  if (!store_) {
    *error = "cannot open database " + options_.db + ": " + why;
    return -1;
  }
  if (store_->CheckHealth(&why) != kStoreOk) {
    *error = "the store " + options_.db + " cannot be used: " + why;
    return -1;
  }
  // The connection cap, within the descriptor limit.
  cap_ = options_.maxConnections > 0 ? options_.maxConnections : 1;
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    long room = static_cast<long>(files.rlim_cur) - kReservedDescriptors;
    if (room < cap_) {
      if (room < 1) {
        *error = "the descriptor limit (" + std::to_string(files.rlim_cur) + ") leaves no room for connections";
        return -1;
      }
      cap_ = static_cast<int>(room);
      fprintf(stderr, "tktest-server: at most %d connections (descriptor limit %llu)\n", cap_,
              static_cast<unsigned long long>(files.rlim_cur));
    }
  }
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  spare_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (wake_ < 0 || spare_ < 0 || listener_ < 0) {
    *error = std::string("cannot start: ") + strerror(errno);
    return -1;
  }
  int one = 1;
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(options_.port));
  inet_pton(AF_INET, options_.host.c_str(), &address.sin_addr);
  if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(listener_, 128) != 0) {
    *error = "cannot listen on " + options_.host + ":" + std::to_string(options_.port) + ": " + strerror(errno);
    close(listener_);
    listener_ = -1;
    return -1;
  }
  socklen_t length = sizeof(address);
  getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  try {
    loopThread_ = std::thread([this] { Loop(); });
  } catch (const std::exception& e) {
    *error = std::string("cannot start the server thread: ") + e.what();
    close(listener_);
    listener_ = -1;
    return -1;
  }
  return 0;
}

void TestServer::Stop() {
  if (stopping_.exchange(true)) return;
  if (wake_ >= 0) {
    uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
  }
  if (loopThread_.joinable()) loopThread_.join();
  if (listener_ >= 0) close(listener_);
  listener_ = -1;
}

bool TestServer::WaitIdle(int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  return idle_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return active_ == 0; });
}

void TestServer::Refuse(int fd, const char* why, uint32_t address) {
  // Best effort: the status line goes out if the socket takes it at once.
  const std::string line = StatusLine(kStatusBusy);
  (void)!send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  close(fd);
  ++refusedSince_;
  const int64_t now = MonotonicMs();
  if (now - refusedLoggedAt_ >= kRefusalLogIntervalMs) {
    fprintf(stderr, "tktest-server: refused %lld connection(s) (%s; last from %s)\n",
            static_cast<long long>(refusedSince_), why, AddressText(address).c_str());
    refusedSince_ = 0;
    refusedLoggedAt_ = now;
  }
}

// Every slot taken: the oldest connection that has not logged in gives its
// place to the newcomer, so that idle connections from many addresses, each
// under the per-address cap, cannot keep a station out for as long as they
// are renewed. False when every connection has logged in.
bool TestServer::MakeRoom() {
  size_t oldest = connections_.size();
  for (size_t i = 0; i < connections_.size(); ++i) {
    if (connections_[i]->session->loggedIn()) continue;
    if (oldest == connections_.size() || connections_[i]->acceptedMs < connections_[oldest]->acceptedMs) oldest = i;
  }
  if (oldest == connections_.size()) return false;
  const std::string line = StatusLine(kStatusBusy);
  (void)!send(connections_[oldest]->fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ++evictedSince_;
  const int64_t now = MonotonicMs();
  if (now - evictedLoggedAt_ >= kRefusalLogIntervalMs) {
    fprintf(stderr, "tktest-server: closed %lld connection(s) not logged in to make room (last from %s)\n",
            static_cast<long long>(evictedSince_), AddressText(connections_[oldest]->address).c_str());
    evictedSince_ = 0;
    evictedLoggedAt_ = now;
  }
  CloseConnection(oldest);
  return true;
}

void TestServer::AcceptReady(int64_t now) {
  for (int turn = 0; turn < kAcceptsPerTurn; ++turn) {
    sockaddr_in peer{};
    socklen_t peerLength = sizeof peer;
    int fd = accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE) {
        // No descriptor left: free the spare to take the connection off the
        // queue and refuse it, rather than leave it waiting for ever.
        if (spare_ >= 0) {
          close(spare_);
          spare_ = -1;
          int taken = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
          if (taken >= 0) Refuse(taken, "no descriptor left", 0);
          spare_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
        } else {
          // Not even the spare: wait a little rather than spin on the queue.
          struct timespec pause = {0, 10 * 1000 * 1000};
          nanosleep(&pause, nullptr);
        }
        return;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        fprintf(stderr, "tktest-server: accept failed: %s\n", strerror(errno));
      return;
    }
    const uint32_t address = ntohl(peer.sin_addr.s_addr);
    int fromAddress = 0;
    for (const auto& c : connections_) fromAddress += c->address == address;
    if (fromAddress >= options_.maxPerAddress) {
      Refuse(fd, "per-address limit", address);
      continue;
    }
    if (static_cast<int>(connections_.size()) >= cap_ && !MakeRoom()) {
      Refuse(fd, "connection limit", address);
      continue;
    }
    try {
      auto connection = std::make_unique<Connection>();
      connection->fd = fd;
      connection->address = address;
      connection->lastActivityMs = now;
      connection->acceptedMs = now;
      connection->session = std::make_unique<ProtocolSession>(protocol_, *store_);
      connections_.push_back(std::move(connection));
    } catch (const std::exception&) {
      Refuse(fd, "out of memory", address);
      continue;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    std::lock_guard<std::mutex> lock(mutex_);
    ++active_;
    ServerMetrics::Get().ConnectionOpened();
  }
}

// Handles the complete lines received, in order, until a reply is held back
// or the peer stops reading. False when the connection is to be closed.
bool TestServer::ProcessLines(Connection& c, int64_t now) {
  while (!c.closing && c.replyAtMs == 0 && c.output.size() < kMaxPendingOutput) {
    // The bytes of an announced run record come before the next line.
    if (c.session->RecordBytesExpected() > 0) {
      size_t need = c.session->RecordBytesExpected() - c.record.size();
      size_t take = need < c.input.size() ? need : c.input.size();
      c.record.append(c.input, 0, take);
      c.input.erase(0, take);
      if (c.record.size() < c.session->RecordBytesExpected()) return true;
      c.output += c.session->HandleRecord(c.record);
      std::string().swap(c.record);
      continue;
    }
    size_t end = c.input.find('\n');
    if (end == std::string::npos) {
      if (!c.discarding && c.input.size() > kMaxLineLength) {
        c.output += StatusLine(kStatusTooLong);
        c.discarding = true;
      }
      if (c.discarding) c.input.clear();
      return true;
    }
    std::string line = c.input.substr(0, end);
    c.input.erase(0, end + 1);
    if (c.discarding) {
      c.discarding = false;  // the end of the refused line
      continue;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > kMaxLineLength) {
      c.output += StatusLine(kStatusTooLong);
      continue;
    }
    std::string reply = c.session->Handle(line);
    ServerMetrics::Get().Request(RequestKindOf(line), atoi(reply.c_str()));
    if (reply == StatusLine(kStatusStorage))
      fprintf(stderr, "tktest-server: storage error for %s: %s\n", AddressText(c.address).c_str(),
              TerminalSafe(store_->LastError()).c_str());
    if (c.session->closed()) {
      // A refused login: logged, answered at the address's pace, and then
      // nothing else is served on this connection.
      size_t at = line.find(" TKTJ:");
      std::string station = at == std::string::npos ? "?" : line.substr(at + 6, 8);
      fprintf(stderr, "tktest-server: refused login from %s station %s\n", AddressText(c.address).c_str(),
              TerminalSafe(station).c_str());
      c.input.clear();
      const int64_t answerAt = throttle_.ReserveRefusal(c.address, now);
      if (answerAt <= now) {
        c.output += reply;
        c.closing = true;
      } else {
        c.heldReply = reply;
        c.replyAtMs = answerAt;
      }
      return true;
    }
    c.output += reply;
  }
  return true;
}

bool TestServer::ReadReady(Connection& c, int64_t now) {
  char buffer[8192];
  ssize_t got = recv(c.fd, buffer, sizeof buffer, 0);
  if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return true;
  if (got <= 0) return false;
  c.lastActivityMs = now;
  c.input.append(buffer, static_cast<size_t>(got));
  return ProcessLines(c, now);
}

bool TestServer::Flush(Connection& c, int64_t now) {
  while (!c.output.empty()) {
    ssize_t sent = send(c.fd, c.output.data(), c.output.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (sent <= 0) return false;
    c.output.erase(0, static_cast<size_t>(sent));
    c.lastActivityMs = now;
  }
  if (c.closing) return false;
  // Room again: lines that waited for it.
  return ProcessLines(c, now);
}

void TestServer::CloseConnection(size_t index) {
  close(connections_[index]->fd);
  connections_.erase(connections_.begin() + static_cast<long>(index));
  std::lock_guard<std::mutex> lock(mutex_);
  --active_;
  ServerMetrics::Get().ConnectionClosed();
  idle_.notify_all();
}

void TestServer::Loop() {
  const int64_t idleMs = static_cast<int64_t>(options_.idleTimeoutSeconds) * 1000;
  const int64_t loginMs = static_cast<int64_t>(options_.loginTimeoutSeconds) * 1000;
  std::vector<pollfd> fds;
  while (!stopping_.load()) {
    int64_t now = MonotonicMs();
    // Wake up for the next idle time-out or held reply, at least once a second.
    int64_t wakeAt = now + 1000;
    fds.clear();
    fds.push_back({wake_, POLLIN, 0});
    fds.push_back({listener_, POLLIN, 0});
    for (const auto& c : connections_) {
      short events = 0;
      if (!c->closing && c->replyAtMs == 0 && c->output.size() < kMaxPendingOutput) events |= POLLIN;
      if (!c->output.empty()) events |= POLLOUT;
      fds.push_back({c->fd, events, 0});
      wakeAt = std::min(wakeAt, c->replyAtMs != 0 ? c->replyAtMs : c->lastActivityMs + idleMs);
      if (!c->session->loggedIn()) wakeAt = std::min(wakeAt, c->acceptedMs + loginMs);
    }
    int ready = poll(fds.data(), fds.size(), static_cast<int>(std::max<int64_t>(0, wakeAt - now)));
    if (ready < 0 && errno != EINTR) {
      fprintf(stderr, "tktest-server: poll failed: %s\n", strerror(errno));
      struct timespec pause = {0, 10 * 1000 * 1000};
      nanosleep(&pause, nullptr);
      continue;
    }
    if (stopping_.load()) break;
    now = MonotonicMs();
    // Connections first (in reverse, so that closing one keeps the indexes
    // of those before it), then new ones.
    for (size_t i = connections_.size(); i-- > 0;) {
      Connection& c = *connections_[i];
      const short revents = fds[i + 2].revents;
      bool keep = true;
      try {
        if (c.replyAtMs != 0 && now >= c.replyAtMs) {
          c.output += c.heldReply;
          c.heldReply.clear();
          c.replyAtMs = 0;
          c.closing = true;
        }
        if (keep && (revents & (POLLIN | POLLHUP | POLLERR)) != 0 && (fds[i + 2].events & POLLIN) != 0)
          keep = ReadReady(c, now);
        if (keep && (revents & (POLLHUP | POLLERR)) != 0 && (fds[i + 2].events & POLLIN) == 0) keep = false;
        if (keep && !c.output.empty()) keep = Flush(c, now);
        if (keep && c.closing && c.output.empty()) keep = false;
        if (keep && c.replyAtMs == 0 && now - c.lastActivityMs >= idleMs) {
          fprintf(stderr, "tktest-server: closed idle connection from %s\n", AddressText(c.address).c_str());
          keep = false;
        }
        if (keep && c.replyAtMs == 0 && !c.session->loggedIn() && now - c.acceptedMs >= loginMs) {
          fprintf(stderr, "tktest-server: closed connection from %s: no login within %d s\n",
                  AddressText(c.address).c_str(), options_.loginTimeoutSeconds);
          keep = false;
        }
      } catch (const std::exception& e) {
        // Out of memory or the like for this connection: it alone ends.
        fprintf(stderr, "tktest-server: connection from %s ended: %s\n", AddressText(c.address).c_str(),
                e.what());
        keep = false;
      }
      if (!keep) CloseConnection(i);
    }
    if ((fds[1].revents & POLLIN) != 0) AcceptReady(now);
  }
  while (!connections_.empty()) CloseConnection(connections_.size() - 1);
}

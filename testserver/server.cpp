// Test server protocol handling.
#include "testserver/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Accepts exactly `digits` hex characters in either case, so "00001702" with 8 digits gives
// 0x1702; the digit count is capped at 16 by the callers, so the result cannot overflow, and
// *value is left untouched on failure.
bool ParseHex(const std::string& text, size_t digits, uint64_t* value) {
  if (text.size() != digits || digits == 0) return false;
  uint64_t result = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else return false;
    result = result * 16 + static_cast<uint64_t>(digit);
  }
  *value = result;
  return true;
}

// A "0x" or "0X" prefix always means hex, whatever `hex` says; otherwise `hex` chooses. Decimal is
// limited to 19 digits, which always fits in uint64_t, so strtoull cannot overflow here.
bool ParseNumber(const std::string& text, bool hex, uint64_t* value) {
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
    return text.size() - 2 <= 16 && ParseHex(text.substr(2), text.size() - 2, value);
  if (hex) return text.size() <= 16 && ParseHex(text, text.size(), value);
  if (text.empty() || text.size() > 19) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  *value = strtoull(text.c_str(), nullptr, 10);
  return true;
}

// Sends until all bytes are out, retrying after a signal; any other error or a zero send quietly
// drops the rest. MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
void SendAll(int connection, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = send(connection, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

}  // namespace

// Splits at the last colon; the host must be a dotted IPv4 address. Port 0 is accepted, and Start
// then reads back the port the system chose.
bool ParseListen(const std::string& text, std::string* host, int* port) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  uint64_t value = 0;
  if (!ParseNumber(text.substr(colon + 1), false, &value) || value > 65535) return false;
  in_addr probe;
  if (inet_pton(AF_INET, text.substr(0, colon).c_str(), &probe) != 1) return false;
  *host = text.substr(0, colon);
  *port = static_cast<int>(value);
  return true;
}

// Both ends use the same base, first must be nonzero and not above last: "0x10-0x1F" gives 16..31,
// "5-3" fails.
bool ParseRange(const std::string& text, bool hex, Range* range) {
  size_t dash = text.find('-');
  if (dash == std::string::npos) return false;
  Range parsed{};
  if (!ParseNumber(text.substr(0, dash), hex, &parsed.first) ||
      !ParseNumber(text.substr(dash + 1), hex, &parsed.last) || parsed.first == 0 ||
      parsed.first > parsed.last)
    return false;
  *range = parsed;
  return true;
}

// Both halves must be exactly 8 hex digits, e.g. "00001702:3C61E92F".
bool ParseStation(const std::string& text, uint32_t* id, uint32_t* password) {
  size_t colon = text.find(':');
  uint64_t a = 0, b = 0;
  if (colon == std::string::npos || !ParseHex(text.substr(0, colon), 8, &a) ||
      !ParseHex(text.substr(colon + 1), 8, &b))
    return false;
  *id = static_cast<uint32_t>(a);
  *password = static_cast<uint32_t>(b);
  return true;
}

TestServer::TestServer(ServerOptions options) : options_(std::move(options)) {
  // With no stations configured, this one station id and password are served.
  if (options_.stations.empty()) options_.stations[0x00001702] = 0x3C61E92F;
  protocol_.stations = options_.stations;
  protocol_.serials = options_.serials;
  protocol_.macs = options_.macs;
}

TestServer::~TestServer() { Stop(); }

int TestServer::Start(std::string* error) {
  std::string why;
  store_ = OpenStore(options_.db, &why);
  if (!store_) {
    *error = "cannot open database " + options_.db + ": " + why;
    return -1;
  }
  // The store is opened before the socket, so a database error leaves nothing listening.
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  // SO_REUSEADDR lets a restarted server bind again while old connections are still in TIME_WAIT.
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(options_.port));
  inet_pton(AF_INET, options_.host.c_str(), &address.sin_addr);
  if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(listener_, 64) != 0) {
    *error = "cannot listen on " + options_.host + ":" + std::to_string(options_.port) + ": " + strerror(errno);
    close(listener_);
    listener_ = -1;
    return -1;
  }
  socklen_t length = sizeof(address);
  // Reads back the bound port, which differs from options_.port only when that was 0.
  getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  acceptThread_ = std::thread([this] { AcceptLoop(); });
  return 0;
}

void TestServer::Stop() {
  // The exchange makes a second call, such as the destructor's after an explicit Stop, return at
  // once.
  if (stopping_.exchange(true)) return;
  // Shutting the listener down wakes the blocked accept4. The thread is joined before close so it
  // never uses a closed or reused descriptor.
  if (listener_ >= 0) shutdown(listener_, SHUT_RDWR);
  if (acceptThread_.joinable()) acceptThread_.join();
  if (listener_ >= 0) close(listener_);
  listener_ = -1;
  std::unique_lock<std::mutex> lock(mutex_);
  // Shutting each socket down wakes its recv, so every connection thread ends and the wait below
  // can finish.
  for (int connection : connections_) shutdown(connection, SHUT_RDWR);
  idle_.wait(lock, [this] { return active_ == 0; });
}

void TestServer::AcceptLoop() {
  while (!stopping_) {
    int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) {
      if (stopping_) return;
      // When descriptors run out, a 10 ms pause keeps the loop from spinning on the same error.
      if (errno == EMFILE || errno == ENFILE) usleep(10000);
      continue;
    }
    int one = 1;
    setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    // Checking stopping_ under the mutex means Stop either sees this connection in its set or the
    // connection is closed here.
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) {
      close(connection);
      return;
    }
    connections_.insert(connection);
    ++active_;
    std::thread([this, connection] { Serve(connection); }).detach();
  }
}

void TestServer::Serve(int connection) {
  // The lines' buffers are gone before the connection counts as finished.
  ServeLines(connection);
  // The erase and close happen under the mutex, so Stop never shuts down a descriptor that was
  // closed and perhaps reused.
  std::lock_guard<std::mutex> lock(mutex_);
  connections_.erase(connection);
  close(connection);
  --active_;
  idle_.notify_all();
}

bool TestServer::WaitIdle(int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  return idle_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return active_ == 0; });
}

void TestServer::ServeLines(int connection) {
  ProtocolSession session(protocol_, *store_);
  std::string pending;
  bool discarding = false;  // inside a line that was already refused as too long
  char buffer[8192];
  bool open = true;
  while (open) {
    ssize_t got = recv(connection, buffer, sizeof(buffer), 0);
    if (got < 0 && errno == EINTR) continue;  // a signal, not the station
    if (got <= 0) break;
    pending.append(buffer, static_cast<size_t>(got));
    for (;;) {
      size_t end = pending.find('\n');
      if (end == std::string::npos) {
        // A line over the limit with no newline yet gets one status line. Its bytes are dropped
        // until its newline: 20000 bytes, then "\n", give a single status and no call to Handle.
        if (!discarding && pending.size() > kMaxLineLength) {
          SendAll(connection, StatusLine(kStatusTooLong));
          discarding = true;
        }
        if (discarding) pending.clear();
        break;
      }
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (discarding) {
        discarding = false;  // the end of the refused line
        continue;
      }
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // A line that arrived whole with its newline can still be over the limit; it is refused the
      // same way.
      if (line.size() > kMaxLineLength) {
        SendAll(connection, StatusLine(kStatusTooLong));
        continue;
      }
      SendAll(connection, session.Handle(line));
      // A refused login: nothing else is served on this connection.
      if (session.closed()) {
        open = false;
        break;
      }
    }
  }
}

#include "tkm/connection.h"

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "platform/clock.h"
#include "platform/socket_compat.h"
#include "platform/wait_tally.h"
#include "tkm/frame.h"
#include "tkm/tkm.h"

namespace tkm {
namespace {

// After a break the device is probed every 10 ms for the first 3 s (a
// restart takes about 2 s: the station follows the device within 10 ms of
// its return), then every 250 ms, so that a device that stays away is asked
// no more often than before. A refused probe costs the device's network
// stack one reset; a probe it does not answer waits on its socket for the
// connect time-out, so probes never pile up.
constexpr int64_t kFastProbeUs = 10000;
constexpr int64_t kFastProbeWindowUs = 3000000;
constexpr int64_t kSlowProbeUs = 250000;

// Reply time-outs run on the monotonic clock: they bound real waits on the
// socket, which a virtual program clock does not shorten.
int64_t MonotonicMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

bool ParseIpv4(const std::string& text, uint32_t* address) {
  in_addr parsed{};
  if (inet_pton(AF_INET, text.c_str(), &parsed) != 1) return false;
  *address = ntohl(parsed.s_addr);
  return true;
}

// Sleeps until the next probe of a reconnection that started at startMs
// (program clock): probes keep to their schedule however long each took.
void WaitForNextProbe(int64_t startMs) {
  const int64_t startUs = startMs * 1000;
  const int64_t now = NowUs();
  const int64_t elapsed = now - startUs;
  const int64_t interval = elapsed < kFastProbeWindowUs ? kFastProbeUs : kSlowProbeUs;
  const int64_t next = startUs + (elapsed / interval + 1) * interval;
  GetClock().SleepUntilUs(next);
  TallyWait(WaitKind::kReconnect, next - now, NowUs() - now);
}

// True when the peer has closed the connection (or sent something nobody
// asked for, which leaves the byte stream in an unknown state).
bool ConnectionUnusable(int fd) {
  if (WaitSocket(fd, false, 0) <= 0) return false;
  return true;  // readable while idle: end of stream, an error or stray bytes
}

// A device found gone by a failed reconnection costs a caller that goes on
// calling (92 checks of a step, say) nothing more than this: calls within
// the hold fail at once, a call after it makes one connection attempt.
int ConnectGone(Connection& connection) {
  const int64_t now = NowMs();
  if (now - connection.goneAtMs < TKM_GONE_HOLD_MS) return TKM_NO_DEVICE;
  int code = Connect(connection);
  if (code == TKM_OK) {
    connection.gone = false;
  } else {
    connection.goneAtMs = NowMs();
  }
  return code;
}

// Makes sure the connection is live; after a break it retries for the
// reconnect time on the program clock (so that a device that restarts is
// found again, and a virtual clock makes the wait instant).
int EnsureConnected(Connection& connection) {
  if (connection.fd >= 0 && !ConnectionUnusable(connection.fd)) return TKM_OK;
  Disconnect(connection);
  if (connection.gone) return ConnectGone(connection);
  int64_t start = NowMs();
  for (;;) {
    int code = Connect(connection);
    if (code == TKM_OK || code == TKM_ERR_CONNECT_FAILED) return code;
    if (NowMs() - start >= connection.reconnectMs) {
      connection.gone = true;
      connection.goneAtMs = NowMs();
      return TKM_NO_DEVICE;
    }
    WaitForNextProbe(start);
  }
}

enum IoResult { kIoOk, kIoClosed, kIoTimeout };

IoResult SendAll(int fd, const uint8_t* data, size_t size, int64_t deadline) {
  size_t sent = 0;
  while (sent < size) {
    ssize_t n = SocketSend(fd, data + sent, size - sent);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    int error = n < 0 ? SocketError() : 0;
    if (n < 0 && SocketInterrupted(error)) continue;
    if (n < 0 && SocketWouldBlock(error)) {
      int64_t left = deadline - MonotonicMs();
      if (left <= 0) return kIoTimeout;
      WaitSocket(fd, true, static_cast<int>(left));
      continue;
    }
    return kIoClosed;
  }
  return kIoOk;
}

// One receive of at most size bytes within the deadline: kIoOk with *got > 0,
// kIoClosed or kIoTimeout.
IoResult ReceiveSome(int fd, uint8_t* data, size_t size, int64_t deadline, size_t* got) {
  for (;;) {
    int64_t left = deadline - MonotonicMs();
    if (left <= 0) return kIoTimeout;
    int ready = WaitSocket(fd, false, static_cast<int>(left));
    if (ready < 0 && SocketInterrupted(SocketError())) continue;
    if (ready == 0) continue;  // the deadline check above ends it
    ssize_t n = SocketReceive(fd, data, size);
    if (n > 0) {
      *got = static_cast<size_t>(n);
      return kIoOk;
    }
    int error = n < 0 ? SocketError() : 0;
    if (n < 0 && (SocketInterrupted(error) || SocketWouldBlock(error))) continue;
    return kIoClosed;
  }
}

constexpr int kBrokenBeforeReply = -1;

// One exchange on the current connection into reply[]. Returns 0 with the
// reply checked, a code, or kBrokenBeforeReply when the connection broke
// before a reply byte came. Each receive asks for the rest of what a good
// reply to this request holds (then, once the header is in, for the rest of
// what its length field says), so a reply that arrived whole is taken in
// one receive. A shorter reply (a device error) may have been followed by
// bytes nobody asked for; *strayBytes is then set, and the caller drops the
// connection, as it would on finding them before the next request.
int ExchangeOnce(Connection& connection, uint8_t* frame, int requestSize, int expectedData, uint8_t* reply,
                 bool* strayBytes) {
  *strayBytes = false;
  PutTransactionId(frame, ++connection.transactionId);
  int64_t deadline = MonotonicMs() + connection.replyTimeoutMs;
  IoResult io = SendAll(connection.fd, frame, static_cast<size_t>(requestSize), deadline);
  if (io == kIoTimeout) return TKM_ERR_TIMEOUT;
  if (io == kIoClosed) return kBrokenBeforeReply;
  size_t got = 0;
  size_t want = static_cast<size_t>(kFrameHeaderSize + expectedData);
  int length = -1;
  while (got < want) {
    size_t n = 0;
    io = ReceiveSome(connection.fd, reply + got, want - got, deadline, &n);
    if (io == kIoClosed) return got == 0 ? kBrokenBeforeReply : TKM_ERR_CONNECTION_LOST;
    if (io == kIoTimeout) return TKM_ERR_TIMEOUT;
    got += n;
    if (length < 0 && got >= static_cast<size_t>(kMbapSize)) {
      int code = CheckReplyHeader(reply, &length);
      if (code != TKM_OK) return code;
      want = static_cast<size_t>(kMbapSize + length);
    }
  }
  *strayBytes = got > want;
  return CheckReply(frame, reply, length, expectedData);
}

// A device's error reply is a complete, well-formed exchange: the connection
// stays. Anything else that is not success leaves the byte stream in doubt.
bool KeepsConnection(int code) {
  switch (code) {
    case TKM_ERR_TIMEOUT:
    case TKM_ERR_BAD_TRANSACTION:
    case TKM_ERR_BAD_PROTOCOL:
    case TKM_ERR_BAD_FUNCTION:
    case TKM_ERR_BAD_LENGTH:
    case TKM_ERR_FRAME_TOO_LARGE:
    case TKM_ERR_CONNECTION_LOST:
    case TKM_ERR_EMPTY_ERROR_REPLY:
      return false;
    default:
      return true;
  }
}

}  // namespace

int SetPeerFromEndpoint(Connection& connection, const std::string& hostPort) {
  size_t colon = hostPort.rfind(':');
  if (colon == std::string::npos) return TKM_ERR_BAD_ADDRESS;
  std::string host = hostPort.substr(0, colon);
  const char* portText = hostPort.c_str() + colon + 1;
  char* end = nullptr;
  long port = strtol(portText, &end, 10);
  if (end == portText || *end != '\0' || port < 1 || port > 65535) return TKM_ERR_BAD_ADDRESS;
  connection.peerPort = static_cast<uint16_t>(port);
  if (ParseIpv4(host, &connection.peerAddress)) return TKM_OK;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return TKM_ERR_BAD_ADDRESS;
  connection.peerAddress = ntohl(reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr);
  freeaddrinfo(found);
  return TKM_OK;
}

int SetPeerFromIpv4(Connection& connection, const std::string& dotted, int port) {
  connection.peerPort = static_cast<uint16_t>(port);
  return ParseIpv4(dotted, &connection.peerAddress) ? TKM_OK : TKM_ERR_BAD_ADDRESS;
}

int Connect(Connection& connection) {
  Disconnect(connection);
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(connection.peerPort);
  peer.sin_addr.s_addr = htonl(connection.peerAddress);
  int fd = OpenTcpSocket(true);
  if (fd < 0) return TKM_ERR_CONNECT_FAILED;
  int rc = connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
  if (rc != 0 && !SocketConnectPending(SocketError())) {
    CloseSocket(fd);
    return TKM_NO_DEVICE;
  }
  if (rc != 0) {
    int ready;
    do {
      ready = WaitSocket(fd, true, connection.connectTimeoutMs);
    } while (ready < 0 && SocketInterrupted(SocketError()));
    if (ready <= 0 || PendingSocketError(fd) != 0) {
      CloseSocket(fd);
      return TKM_NO_DEVICE;
    }
  }
  SetNoDelay(fd);
  connection.fd = fd;
  connection.reused = false;
  return TKM_OK;
}

void Disconnect(Connection& connection) {
  if (connection.fd >= 0) CloseSocket(connection.fd);
  connection.fd = -1;
  connection.reused = false;
}

int Exchange(Connection& connection, uint8_t* frame, int requestSize, int expectedData) {
  uint8_t reply[TKM_FRAME_CAPACITY];
  for (int attempt = 0; attempt < 2; ++attempt) {
    int code = EnsureConnected(connection);
    if (code != TKM_OK) return code;
    bool reused = connection.reused;
    bool strayBytes = false;
    code = ExchangeOnce(connection, frame, requestSize, expectedData, reply, &strayBytes);
    if (code == kBrokenBeforeReply) {
      Disconnect(connection);
      // A connection that had been idle may have been closed by the device
      // just before the request went out (it restarted, or drops idle
      // links): the request was not taken, so it is sent once more on a new
      // connection. On a fresh connection the break is reported.
      if (reused && attempt == 0) continue;
      return TKM_ERR_CONNECTION_LOST;
    }
    if (!KeepsConnection(code) || strayBytes) {
      Disconnect(connection);
      return code;
    }
    connection.reused = true;
    if (code == TKM_OK) memcpy(frame, reply, static_cast<size_t>(kFrameHeaderSize + expectedData));
    return code;
  }
  return TKM_ERR_CONNECTION_LOST;
}

}  // namespace tkm

#include "tkm/connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/clock.h"
#include "tkm/frame.h"
#include "tkm/tkm.h"

namespace tkm {
namespace {

constexpr uint32_t kReconnectIntervalMs = 250;

// Reply time-outs run on the monotonic clock: they bound real waits on the
// socket, which a virtual program clock does not shorten.
int64_t MonotonicMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool ParseIpv4(const std::string& text, uint32_t* address) {
  in_addr parsed{};
  if (inet_pton(AF_INET, text.c_str(), &parsed) != 1) return false;
  *address = ntohl(parsed.s_addr);
  return true;
}

// True when the peer has closed the connection (or sent something nobody
// asked for, which leaves the byte stream in an unknown state).
bool ConnectionUnusable(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) return false;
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
    SleepMs(kReconnectIntervalMs);
  }
}

enum IoResult { kIoOk, kIoClosed, kIoTimeout };

IoResult SendAll(int fd, const uint8_t* data, size_t size, int64_t deadline) {
  size_t sent = 0;
  while (sent < size) {
    ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      int64_t left = deadline - MonotonicMs();
      if (left <= 0) return kIoTimeout;
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, static_cast<int>(left));
      continue;
    }
    return kIoClosed;
  }
  return kIoOk;
}

// Receives exactly size bytes; *received counts what arrived.
IoResult ReceiveAll(int fd, uint8_t* data, size_t size, int64_t deadline, size_t* received) {
  size_t got = 0;
  while (got < size) {
    int64_t left = deadline - MonotonicMs();
    if (left <= 0) {
      *received += got;
      return kIoTimeout;
    }
    pollfd p{fd, POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) continue;  // the deadline check above ends it
    ssize_t n = recv(fd, data + got, size - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    *received += got;
    return kIoClosed;
  }
  *received += got;
  return kIoOk;
}

constexpr int kBrokenBeforeReply = -1;

// One exchange on the current connection into reply[]. Returns 0 with the
// reply checked, a code, or kBrokenBeforeReply when the connection broke
// before a reply byte came.
int ExchangeOnce(Connection& connection, uint8_t* frame, int requestSize, int expectedData, uint8_t* reply) {
  PutTransactionId(frame, ++connection.transactionId);
  int64_t deadline = MonotonicMs() + connection.replyTimeoutMs;
  IoResult io = SendAll(connection.fd, frame, static_cast<size_t>(requestSize), deadline);
  if (io == kIoTimeout) return TKM_ERR_TIMEOUT;
  if (io == kIoClosed) return kBrokenBeforeReply;
  size_t received = 0;
  io = ReceiveAll(connection.fd, reply, kMbapSize, deadline, &received);
  if (io == kIoClosed) return received == 0 ? kBrokenBeforeReply : TKM_ERR_CONNECTION_LOST;
  if (io == kIoTimeout) return TKM_ERR_TIMEOUT;
  int length = 0;
  int code = CheckReplyHeader(reply, &length);
  if (code != TKM_OK) return code;
  io = ReceiveAll(connection.fd, reply + kMbapSize, static_cast<size_t>(length), deadline, &received);
  if (io == kIoClosed) return TKM_ERR_CONNECTION_LOST;
  if (io == kIoTimeout) return TKM_ERR_TIMEOUT;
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
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return TKM_ERR_CONNECT_FAILED;
  int rc = connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
  if (rc != 0 && errno != EINPROGRESS) {
    close(fd);
    return TKM_NO_DEVICE;
  }
  if (rc != 0) {
    pollfd p{fd, POLLOUT, 0};
    int ready;
    do {
      ready = poll(&p, 1, connection.connectTimeoutMs);
    } while (ready < 0 && errno == EINTR);
    int error = 0;
    socklen_t length = sizeof error;
    if (ready <= 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
      close(fd);
      return TKM_NO_DEVICE;
    }
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  connection.fd = fd;
  connection.reused = false;
  return TKM_OK;
}

void Disconnect(Connection& connection) {
  if (connection.fd >= 0) close(connection.fd);
  connection.fd = -1;
  connection.reused = false;
}

int Exchange(Connection& connection, uint8_t* frame, int requestSize, int expectedData) {
  uint8_t reply[TKM_FRAME_CAPACITY];
  for (int attempt = 0; attempt < 2; ++attempt) {
    int code = EnsureConnected(connection);
    if (code != TKM_OK) return code;
    bool reused = connection.reused;
    code = ExchangeOnce(connection, frame, requestSize, expectedData, reply);
    if (code == kBrokenBeforeReply) {
      Disconnect(connection);
      // A connection that had been idle may have been closed by the device
      // just before the request went out (it restarted, or drops idle
      // links): the request was not taken, so it is sent once more on a new
      // connection. On a fresh connection the break is reported.
      if (reused && attempt == 0) continue;
      return TKM_ERR_CONNECTION_LOST;
    }
    if (!KeepsConnection(code)) {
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

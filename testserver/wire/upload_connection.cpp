/*
 * Connects to the server, logs in as one station and then carries one request and one reply line
 * per Request call. Open resolves the host to IPv4 addresses and tries each until one connects. It
 * sets 30 s send and receive time-outs so that a silent server ends a call with an error instead
 * of blocking. It sends the login with station and password as eight upper-case hex digits, and
 * accepts only a reply that starts with "200". Open must succeed before Request is used, because
 * Request writes to fd_ without checking it.
 */
#include "testserver/wire/upload_connection.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "testserver/vocabulary/text_safety.h"

namespace {

constexpr int kReplyTimeoutSeconds = 30;

}  // namespace

// Only a descriptor that Open left connected is closed.
UploadConnection::~UploadConnection() {
  if (fd_ >= 0) close(fd_);
}

bool UploadConnection::Open(const std::string& host, int port, uint32_t station, uint32_t password, std::string* error) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int resolved = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (resolved != 0 || found == nullptr) {
    *error = "cannot resolve " + TerminalSafe(host) + ": " + gai_strerror(resolved);
    return false;
  }
  std::string why = "no address";
  // The loop stops at the first address that connects, because fd_ then stays at or above zero.
  // why keeps the error of the last address that failed.
  for (addrinfo* at = found; at != nullptr && fd_ < 0; at = at->ai_next) {
    fd_ = socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC, at->ai_protocol);
    if (fd_ < 0) {
      why = strerror(errno);
      continue;
    }
    timeval timeout{kReplyTimeoutSeconds, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    if (connect(fd_, at->ai_addr, at->ai_addrlen) != 0) {
      why = strerror(errno);
      close(fd_);
      fd_ = -1;
    }
  }
  freeaddrinfo(found);
  if (fd_ < 0) {
    *error = "cannot connect to " + TerminalSafe(host) + ":" + std::to_string(port) + ": " + why;
    return false;
  }
  char login[128];
  snprintf(login, sizeof login, "ID tktest-server-upload 1.00 TKTJ:%08X PW:%08X\r\n", station, password);
  std::string reply;
  if (!Request(login, &reply, error)) return false;
  // rfind with position 0 tests for a prefix only, so "200 ..." passes and "401" does not.
  if (reply.rfind("200", 0) != 0) {
    *error = "the server refused the login (" + TerminalSafe(reply) + ")";
    return false;
  }
  return true;
}

bool UploadConnection::Request(const std::string& bytes, std::string* reply, std::string* error) {
  size_t sent = 0;
  // send may take only part of the bytes, so it is repeated from the first unsent byte.
  // MSG_NOSIGNAL turns a closed peer into an error instead of a signal.
  while (sent < bytes.size()) {
    ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = std::string("send: ") + strerror(errno);
      return false;
    }
    sent += static_cast<size_t>(n);
  }
  reply->clear();
  for (;;) {
    // buffered_ keeps bytes past the first line end for the next Request. For example, "200
    // 0x1\r\n400\r\n" gives the reply "200 0x1" and leaves "400\r\n".
    size_t end = buffered_.find('\n');
    if (end != std::string::npos) {
      *reply = buffered_.substr(0, end);
      buffered_.erase(0, end + 1);
      if (!reply->empty() && reply->back() == '\r') reply->pop_back();
      return true;
    }
    // Bounds the buffer when the server sends no '\n'; a recv that times out also ends the call.
    if (buffered_.size() > 4096) {
      *error = "the server's reply has no line end";
      return false;
    }
    char chunk[512];
    ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = n == 0 ? "the server closed the connection" : std::string("no reply: ") + strerror(errno);
      return false;
    }
    buffered_.append(chunk, static_cast<size_t>(n));
  }
}

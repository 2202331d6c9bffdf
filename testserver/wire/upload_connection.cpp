#include "testserver/wire/upload_connection.h"

#include <arpa/inet.h>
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

UploadConnection::~UploadConnection() {
  if (fd_ >= 0) close(fd_);
}

bool UploadConnection::Open(const std::string& host, int port, uint32_t station, uint32_t password, std::string* error) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    *error = strerror(errno);
    return false;
  }
  timeval timeout{kReplyTimeoutSeconds, 0};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1 ||
      connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    *error = "cannot connect to " + host + ":" + std::to_string(port) + ": " + strerror(errno);
    return false;
  }
  char login[128];
  snprintf(login, sizeof login, "ID tktest-server-upload 1.00 TKTJ:%08X PW:%08X\r\n", station, password);
  std::string reply;
  if (!Request(login, &reply, error)) return false;
  if (reply.rfind("200", 0) != 0) {
    *error = "the server refused the login (" + TerminalSafe(reply) + ")";
    return false;
  }
  return true;
}

bool UploadConnection::Request(const std::string& bytes, std::string* reply, std::string* error) {
  size_t sent = 0;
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
    size_t end = buffered_.find('\n');
    if (end != std::string::npos) {
      *reply = buffered_.substr(0, end);
      buffered_.erase(0, end + 1);
      if (!reply->empty() && reply->back() == '\r') reply->pop_back();
      return true;
    }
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

/*
 * Relays one station connection at a time, on a background thread, to a server on a loopback port,
 * passing bytes both ways. Relay collects the station's bytes into lines and arms itself when a
 * line starts with dropReplyTo_. After that, the next data from the server closes both sockets
 * instead of being passed on, and dropped_ counts the event. Both loops check stop_ every 50 ms,
 * so the destructor's join returns.
 */
#include "support/line_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace {

bool SendAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
    // EINTR is retried; a short write moves the pointer forward and sends the rest.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

LineProxy::LineProxy(int targetPort, std::string dropReplyTo)
    : targetPort_(targetPort), dropReplyTo_(std::move(dropReplyTo)) {
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(listenFd_, 8) == 0 &&
      getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { Run(); });
}

LineProxy::~LineProxy() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  close(listenFd_);
}

void LineProxy::Run() {
  while (!stop_) {
    pollfd p{listenFd_, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    int station = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    // Run waits inside Relay, so a second station is accepted only after the first connection
    // ends.
    if (station >= 0) Relay(station);  // one connection at a time, as a station has
  }
}

void LineProxy::Relay(int station) {
  int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(targetPort_));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // If the server refuses the connection, the station is closed at once.
  if (connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(server);
    close(station);
    return;
  }
  std::string line;       // the station's line being passed on
  bool armed = false;     // the chosen line went to the server: drop its reply
  bool open = true;
  while (open && !stop_) {
    pollfd fds[2] = {{station, POLLIN, 0}, {server, POLLIN, 0}};
    if (poll(fds, 2, 50) <= 0) continue;
    char buffer[8192];
    if (fds[0].revents != 0) {
      ssize_t n = recv(station, buffer, sizeof buffer, 0);
      // Bytes reach the server before the line scan, so the armed line is always passed on.
      if (n <= 0 || !SendAll(server, buffer, static_cast<size_t>(n))) break;
      for (ssize_t i = 0; i < n; ++i) {
        line.push_back(buffer[i]);
        if (buffer[i] == '\n') {
          // line keeps its bytes across reads, so a line split over two reads still matches.
          // Example: "test 1\n" with dropReplyTo "test " arms the drop.
          if (line.rfind(dropReplyTo_, 0) == 0) armed = true;
          line.clear();
        }
      }
    }
    if (fds[1].revents != 0) {
      ssize_t n = recv(server, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      // The reply bytes just received are thrown away.
      if (armed) {
        ++dropped_;
        open = false;  // the server has answered (so stored the line); the station hears nothing
        break;
      }
      if (!SendAll(station, buffer, static_cast<size_t>(n))) break;
    }
  }
  close(server);
  close(station);
}

// POSIX side of the socket calls.
#include "platform/socket_compat.h"

#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

int OpenTcpSocket(bool nonBlocking) {
  int flags = SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0);
  return socket(AF_INET, flags, IPPROTO_TCP);
}

void CloseSocket(int socket) {
  if (socket >= 0) close(socket);
}

int SocketError() { return errno; }
bool SocketInterrupted(int error) { return error == EINTR; }
bool SocketWouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }
bool SocketConnectPending(int error) { return error == EINPROGRESS; }
// A blocking socket whose SO_RCVTIMEO or SO_SNDTIMEO runs out fails with EAGAIN or EWOULDBLOCK, so
// on POSIX this is the same test as SocketWouldBlock.
bool SocketTimedOut(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

int WaitSocket(int socket, bool forWrite, int timeoutMs) {
  // poll reports an error or hang-up in revents even when only POLLIN or POLLOUT was asked for, so
  // a failed connect also makes it return 1; PendingSocketError then tells which case it was.
  pollfd p{socket, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
  return poll(&p, 1, timeoutMs);
}

int PendingSocketError(int socket) {
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return -1;
  return error;
}

ssize_t SocketSend(int socket, const void* data, size_t size) {
  // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE.
  return send(socket, data, size, MSG_NOSIGNAL);
}

ssize_t SocketReceive(int socket, void* data, size_t size) { return recv(socket, data, size, 0); }

void SetNoDelay(int socket) {
  int one = 1;
  setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void SetSocketTimeouts(int socket, int timeoutMs) {
  // Milliseconds are split into seconds and microseconds: 2500 gives {2, 500000}.
  timeval timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

int OpenTcpListener(const char* host, int* port, int backlog) {
  int fd = OpenTcpSocket(true);
  if (fd < 0) return kNoSocket;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(*port));
  // inet_pton returns 0 for a malformed address without setting errno, so EINVAL is set here for
  // SocketError.
  if (inet_pton(AF_INET, host, &address.sin_addr) != 1) {
    close(fd);
    errno = EINVAL;
    return kNoSocket;
  }
  socklen_t length = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, backlog) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // close may change errno, so the error of the failing call is kept and put back.
    int error = errno;
    close(fd);
    errno = error;
    return kNoSocket;
  }
  *port = ntohs(address.sin_port);
  return fd;
}

// The flags argument is the only source of the new socket's flags, so it is close-on-exec and
// blocking.
int AcceptSocket(int listener) { return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }

int WaitAnyReadable(const int* sockets, int count, int timeoutMs) {
  std::vector<pollfd> fds;
  for (int i = 0; i < count; ++i) fds.push_back({sockets[i], POLLIN, 0});
  return poll(fds.data(), fds.size(), timeoutMs);
}

void ShutdownSocket(int socket) {
  if (socket >= 0) shutdown(socket, SHUT_RDWR);
}

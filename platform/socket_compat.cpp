// POSIX side of the socket calls.
#include "platform/socket_compat.h"

#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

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
bool SocketTimedOut(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

int WaitSocket(int socket, bool forWrite, int timeoutMs) {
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
  return send(socket, data, size, MSG_NOSIGNAL);
}

ssize_t SocketReceive(int socket, void* data, size_t size) { return recv(socket, data, size, 0); }

void SetNoDelay(int socket) {
  int one = 1;
  setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void SetSocketTimeouts(int socket, int timeoutMs) {
  timeval timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

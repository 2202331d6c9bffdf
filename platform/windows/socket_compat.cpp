// Winsock side of the socket calls.
#include "platform/socket_compat.h"

namespace {

// The library's own Winsock start, made once and never cleaned up, so that a
// clean-up by somebody else (the station's at the end of a run) cannot close
// a socket under it: Winsock counts start-ups.
void StartWinsockOnce() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;  // a failed start shows as WSANOTINITIALISED on the next call
}

}  // namespace

int OpenTcpSocket(bool nonBlocking) {
  StartWinsockOnce();
  // Overlapped, like socket(): the receive and send time-outs only work on
  // such sockets. The calls made on it stay synchronous.
  SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return kNoSocket;
  if (nonBlocking) {
    u_long on = 1;
    if (ioctlsocket(s, FIONBIO, &on) != 0) {
      int error = WSAGetLastError();
      closesocket(s);
      WSASetLastError(error);
      return kNoSocket;
    }
  }
  return static_cast<int>(s);
}

void CloseSocket(int socket) {
  if (socket != kNoSocket) closesocket(static_cast<SOCKET>(socket));
}

int SocketError() { return WSAGetLastError(); }
bool SocketInterrupted(int error) { return error == WSAEINTR; }
bool SocketWouldBlock(int error) { return error == WSAEWOULDBLOCK; }
bool SocketConnectPending(int error) { return error == WSAEWOULDBLOCK || error == WSAEINPROGRESS; }
bool SocketTimedOut(int error) { return error == WSAETIMEDOUT; }

int WaitSocket(int socket, bool forWrite, int timeoutMs) {
  // select, not WSAPoll: WSAPoll did not report a refused connect on
  // Windows releases before 10 (2004); select shows it in the except set.
  SOCKET s = static_cast<SOCKET>(socket);
  fd_set watched;
  fd_set failed;
  FD_ZERO(&watched);
  FD_ZERO(&failed);
  FD_SET(s, &watched);
  FD_SET(s, &failed);
  timeval timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  return select(0, forWrite ? nullptr : &watched, forWrite ? &watched : nullptr, &failed,
                timeoutMs < 0 ? nullptr : &timeout);
}

int PendingSocketError(int socket) {
  int error = 0;
  int length = sizeof error;
  if (getsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error),
                 &length) != 0)
    return -1;
  return error;
}

ssize_t SocketSend(int socket, const void* data, size_t size) {
  int chunk = size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(size);
  return send(static_cast<SOCKET>(socket), static_cast<const char*>(data), chunk, 0);
}

ssize_t SocketReceive(int socket, void* data, size_t size) {
  int chunk = size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(size);
  return recv(static_cast<SOCKET>(socket), static_cast<char*>(data), chunk, 0);
}

void SetNoDelay(int socket) {
  BOOL one = TRUE;
  setsockopt(static_cast<SOCKET>(socket), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one),
             sizeof one);
}

void SetSocketTimeouts(int socket, int timeoutMs) {
  DWORD timeout = static_cast<DWORD>(timeoutMs);
  setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout),
             sizeof timeout);
  setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&timeout),
             sizeof timeout);
}

int OpenTcpListener(const char* host, int* port, int backlog) {
  int fd = OpenTcpSocket(true);
  if (fd == kNoSocket) return kNoSocket;
  SOCKET s = static_cast<SOCKET>(fd);
  // Neither SO_REUSEADDR (on Windows it lets another socket take the port
  // over) nor SO_EXCLUSIVEADDRUSE (it refuses to bind while connections of
  // the port are in TIME_WAIT, which a listener closed and opened again on
  // its port meets): by default Windows binds a port that only closed
  // connections still hold.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<u_short>(*port));
  int length = sizeof address;
  if (inet_pton(AF_INET, host, &address.sin_addr) != 1) {
    closesocket(s);
    WSASetLastError(WSAEINVAL);
    return kNoSocket;
  }
  if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(s, backlog) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    int error = WSAGetLastError();
    closesocket(s);
    WSASetLastError(error);
    return kNoSocket;
  }
  *port = ntohs(address.sin_port);
  return fd;
}

int AcceptSocket(int listener) {
  SOCKET s = accept(static_cast<SOCKET>(listener), nullptr, nullptr);
  if (s == INVALID_SOCKET) return kNoSocket;
  // A socket taken from a non-blocking listener is non-blocking too; the
  // caller wants it blocking, as accept gives it on POSIX.
  u_long off = 0;
  ioctlsocket(s, FIONBIO, &off);
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return static_cast<int>(s);
}

int WaitAnyReadable(const int* sockets, int count, int timeoutMs) {
  fd_set readable;
  FD_ZERO(&readable);
  for (int i = 0; i < count && i < FD_SETSIZE; ++i) FD_SET(static_cast<SOCKET>(sockets[i]), &readable);
  timeval timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  return select(0, &readable, nullptr, nullptr, timeoutMs < 0 ? nullptr : &timeout);
}

void ShutdownSocket(int socket) {
  if (socket != kNoSocket) shutdown(static_cast<SOCKET>(socket), SD_BOTH);
}

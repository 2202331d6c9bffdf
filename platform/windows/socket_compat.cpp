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

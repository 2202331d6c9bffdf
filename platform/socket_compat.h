// The socket calls whose form differs between POSIX sockets and Winsock, so
// that the device library and the test server link keep one code for both.
// A socket is an int on both platforms: Windows keeps only the low 32 bits of
// a handle significant (so that handles pass between 32- and 64-bit
// processes), and INVALID_SOCKET converts to -1.
#pragma once
#include <cstddef>
#include <sys/types.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

constexpr int kNoSocket = -1;

// A new IPv4 TCP socket that child processes do not inherit, non-blocking
// when asked; kNoSocket on failure (SocketError tells why). On Windows the
// first call also starts Winsock 2.2 for the caller's own use.
int OpenTcpSocket(bool nonBlocking);
void CloseSocket(int socket);

// The code of the last failed socket call of this thread (errno, or
// WSAGetLastError on Windows).
int SocketError();
// A signal interrupted the call: it is simply made again.
bool SocketInterrupted(int error);
// A non-blocking send or receive found no room or no data.
bool SocketWouldBlock(int error);
// A non-blocking connect goes on in the background.
bool SocketConnectPending(int error);
// A receive or send time-out (SetSocketTimeouts) expired.
bool SocketTimedOut(int error);

// Waits up to timeoutMs for the socket to be readable (forWrite false) or
// writable, a connect in progress counting as writable once it has ended
// (well or not). >0 ready, 0 time-out, <0 failed (SocketError tells why).
int WaitSocket(int socket, bool forWrite, int timeoutMs);
// The socket's pending error (0 after a connect that succeeded), or -1 when
// it cannot be read.
int PendingSocketError(int socket);

// send (no signal on a closed peer) and recv: bytes moved, 0 for a receive
// at end of stream, -1 on failure.
ssize_t SocketSend(int socket, const void* data, size_t size);
ssize_t SocketReceive(int socket, void* data, size_t size);

// TCP_NODELAY: requests go out at once.
void SetNoDelay(int socket);
// Receive and send time-outs of a blocking socket.
void SetSocketTimeouts(int socket, int timeoutMs);

// The listening side (the virtual bench's device):
// A non-blocking listener bound to host:port (dotted IPv4; port 0 takes an
// ephemeral one, written back to *port). kNoSocket on failure (SocketError
// tells why).
int OpenTcpListener(const char* host, int* port, int backlog);
// A connection taken from a listener, blocking and not inherited by child
// processes; kNoSocket when none is waiting.
int AcceptSocket(int listener);
// Waits up to timeoutMs until one of the sockets is readable (or a listener
// has a connection waiting): >0 ready, 0 time-out, <0 failed.
int WaitAnyReadable(const int* sockets, int count, int timeoutMs);
// Ends both directions of a connection (a blocked call on it returns).
void ShutdownSocket(int socket);

// One handle's TCP connection to a device: the peer, the socket, the
// time-outs, reconnection after a break and the checked feedback exchange.
// The only file of the library that calls the socket interface.
#pragma once
#include <cstdint>
#include <string>

namespace tkm {

struct Connection {
  uint32_t peerAddress = 0;  // IPv4, host byte order
  uint16_t peerPort = 0;
  int fd = -1;
  bool reused = false;  // the connection has carried a complete exchange
  uint16_t transactionId = 0;
  int connectTimeoutMs = 3000;
  int replyTimeoutMs = 3000;
  int reconnectMs = 10000;
  // Set when a reconnection gave up (the device is gone): until
  // TKM_GONE_HOLD_MS after goneAtMs (program clock) calls fail at once with
  // TKM_NO_DEVICE; after it, one connection attempt either ends the state or
  // starts the hold again.
  bool gone = false;
  int64_t goneAtMs = 0;
};


// Sets the peer from HOST:PORT text (a dotted address or a host name):
// 0 or TKM_ERR_BAD_ADDRESS.
int SetPeerFromEndpoint(Connection& connection, const std::string& hostPort);
// Sets the peer from a dotted IPv4 address: 0 or TKM_ERR_BAD_ADDRESS.
int SetPeerFromIpv4(Connection& connection, const std::string& dotted, int port);

// One connection attempt within the connect time-out: 0, TKM_NO_DEVICE, or
// TKM_ERR_CONNECT_FAILED when no socket could be made.
int Connect(Connection& connection);
void Disconnect(Connection& connection);

// Sends frame[0..requestSize) with a fresh transaction identifier and reads
// one reply, reconnecting first when the connection broke. The reply replaces
// frame[] only when it passed every check; a device error reply returns the
// device's code.
int Exchange(Connection& connection, uint8_t* frame, int requestSize, int expectedData);

}  // namespace tkm

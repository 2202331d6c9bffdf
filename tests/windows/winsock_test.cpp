// Winsock under the device library and the test server link. The harness
// (scripts/windows.sh) points TKM_USB_ENDPOINT at the Linux bench and
// TKTEST_SERVER at the Linux test server; the other peers are made here.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/sockets.h"
#include "server/test_server_link.h"
#include "tkm/tkm.h"

namespace {

// A loopback listener on an ephemeral port that accepts one connection and
// then either closes it after the first bytes arrive or stays silent.
class Peer {
 public:
  enum Mode { kCloseAfterRequest, kSilent };
  explicit Peer(Mode mode) : mode_(mode) {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    int length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    listen(listener_, 4);
    thread_ = std::thread([this] { Serve(); });
  }
  ~Peer() {
    stop_ = true;
    closesocket(listener_);
    if (thread_.joinable()) thread_.join();
    WSACleanup();
  }
  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  void Serve() {
    SOCKET client = accept(listener_, nullptr, nullptr);
    if (client == INVALID_SOCKET) return;
    char buffer[512];
    if (mode_ == kCloseAfterRequest) {
      recv(client, buffer, sizeof buffer, 0);
    } else {
      u_long on = 1;
      ioctlsocket(client, FIONBIO, &on);
      while (!stop_) {
        recv(client, buffer, sizeof buffer, 0);
        Sleep(10);
      }
    }
    closesocket(client);
  }

  Mode mode_;
  SOCKET listener_ = INVALID_SOCKET;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A loopback port with nothing listening on it.
std::string ClosedEndpoint() {
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
  int length = sizeof address;
  getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  closesocket(s);
  WSACleanup();
  return "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

// Sets an environment variable for one test and restores it after.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    _putenv_s(name, value.c_str());
  }
  ~ScopedEnv() { _putenv_s(name_, had_ ? old_.c_str() : ""); }

 private:
  const char* name_;
  bool had_ = false;
  std::string old_;
};

TEST(Winsock, StartupGrantsVersionTwoTwo) {
  int major = 0, minor = 0;
  ASSERT_EQ(SocketStartup(&major, &minor), 0);
  EXPECT_EQ(major, 2);
  EXPECT_EQ(minor, 2);
  EXPECT_EQ(SocketCleanup(), 0);
}

// The device library against the bench's device on TKM_USB_ENDPOINT.
TEST(DeviceLibrary, ReadsAndStreamsFromTheBenchDevice) {
  int handle = 0;
  ASSERT_EQ(TKM_OpenS("TKM_dtQ5", "TKM_ctUSB", "TKM_idANY", &handle), TKM_OK);
  double serial = 0;
  EXPECT_EQ(TKM_eReadAddress(handle, 60028, 1, &serial), TKM_OK);
  EXPECT_EQ(serial, 470010002.0);
  const int addresses[] = {60000, 60002};  // hardware identifier and version, floats
  double rate = 100;
  ASSERT_EQ(TKM_eStreamStart(handle, 3, 2, addresses, &rate), TKM_OK);
  double data[6] = {};
  int deviceBacklog = -1, libraryBacklog = -1;
  ASSERT_EQ(TKM_eStreamRead(handle, data, &deviceBacklog, &libraryBacklog), TKM_OK);
  for (int scan = 0; scan < 3; ++scan) {
    EXPECT_FLOAT_EQ(data[2 * scan], 7.0f);
    EXPECT_FLOAT_EQ(data[2 * scan + 1], 1.3f);
  }
  EXPECT_EQ(TKM_eStreamStop(handle), TKM_OK);
  EXPECT_EQ(TKM_Close(handle), TKM_OK);
}

// A refused connect is seen at once, not after the connect time-out.
TEST(DeviceLibrary, NothingListeningIsNoDeviceWithoutWaiting) {
  ScopedEnv endpoint("TKM_USB_ENDPOINT", ClosedEndpoint());
  ScopedEnv timeout("TKM_CONNECT_TIMEOUT_MS", "5000");
  int handle = -1;
  ULONGLONG start = GetTickCount64();
  EXPECT_EQ(TKM_OpenS("TKM_dtQ5", "TKM_ctUSB", "TKM_idANY", &handle), TKM_NO_DEVICE);
  EXPECT_EQ(handle, 0);
  EXPECT_LT(GetTickCount64() - start, 4000u);
}

TEST(DeviceLibrary, SilentDeviceTimesOut) {
  Peer peer(Peer::kSilent);
  ScopedEnv endpoint("TKM_USB_ENDPOINT", peer.Endpoint());
  ScopedEnv timeout("TKM_REPLY_TIMEOUT_MS", "300");
  int handle = 0;
  ASSERT_EQ(TKM_OpenS("TKM_dtQ5", "TKM_ctUSB", "TKM_idANY", &handle), TKM_OK);
  double value = 0;
  EXPECT_EQ(TKM_eReadAddress(handle, 60028, 1, &value), TKM_ERR_TIMEOUT);
  EXPECT_EQ(TKM_Close(handle), TKM_OK);
}

const ServerLogin kLogin{"TKTestQ5", 0.65, 5890, 0x3C61E92F};

// The link against the Linux test server on TKTEST_SERVER.
TEST(ServerLink, LogsInAndGetsASerialNumberAndAMac) {
  TestServerLink link;
  ASSERT_EQ(link.Connect(kLogin), 0);
  uint64_t serial = 0, mac = 0;
  EXPECT_EQ(link.RequestSerialNumber(&serial), 0);
  EXPECT_GT(serial, 0u);
  EXPECT_EQ(link.RequestMac(&mac), 0);
  EXPECT_GT(mac, 0u);
  SocketCleanup();
}

// A server that closes without a reply: no status (10), then no socket (3).
TEST(ServerLink, ServerClosingGivesNoStatusThenNoSocket) {
  Peer peer(Peer::kCloseAfterRequest);
  ScopedEnv server("TKTEST_SERVER", peer.Endpoint());
  TestServerLink link;
  EXPECT_EQ(link.Connect(kLogin), kLinkNoStatus);
  EXPECT_FALSE(link.HasSocket());
  uint64_t serial = 0;
  EXPECT_EQ(link.RequestSerialNumber(&serial), kLinkNoSocket);
  SocketCleanup();
}

// Winsock's receive time-out (WSAETIMEDOUT) is the link's own time-out code.
TEST(ServerLink, SilentServerTimesOut) {
  Peer peer(Peer::kSilent);
  ScopedEnv server("TKTEST_SERVER", peer.Endpoint());
  ScopedEnv timeout("TKTEST_SERVER_TIMEOUT_MS", "300");
  TestServerLink link;
  EXPECT_EQ(link.Connect(kLogin), kLinkTimeout);
  SocketCleanup();
}

TEST(ServerLink, NothingListeningIsNoSocket) {
  ScopedEnv server("TKTEST_SERVER", ClosedEndpoint());
  TestServerLink link;
  EXPECT_EQ(link.Connect(kLogin), kLinkNoSocket);
  SocketCleanup();
}

}  // namespace

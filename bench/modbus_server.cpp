/*
 * Runs the virtual device's Modbus TCP side. Start binds one listener per interface and starts an
 * accept thread; that thread polls the open listeners, accepts under the mutex and gives each
 * connection its own Serve thread. Serve reads a framed request (a 6-byte header, then the length
 * the header announces) and passes it to Handle, which hands function 0x4C payloads to the device
 * and builds a normal reply, a 16-bit-code error or a one-byte exception. Listener and connection
 * state (fd, busy, dropped, finished) is shared under mutex_, while stopping_ and vanished_ are
 * atomics read without it. The accept loop joins and erases finished connections, and Stop joins
 * the accept thread before it closes listeners and joins the rest.
 */
#include "bench/modbus_server.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/socket_compat.h"

namespace {

// Request and reply buffers hold at most this many bytes, MBAP header included; a request whose 6
// + length exceeds it drops the connection.
constexpr int kFrameCapacity = 1536;
constexpr int kFunctionFeedback = 0x4C;
constexpr int kRequestTimeoutMs = 5000;  // rest of a frame after its first byte
constexpr int kModbusIllegalFunction = 1;

// Steady clock, so deadlines are not moved by wall-clock changes.
int64_t MonotonicMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::string SocketErrorText(int error) {
#ifdef _WIN32
  return "socket error " + std::to_string(error);
#else
  return strerror(error);
#endif
}

// Reads exactly size bytes before the deadline; false on close or time-out.
bool ReadExact(int fd, uint8_t* data, size_t size, int64_t deadline, const std::atomic<bool>& stopping) {
  // One deadline covers the whole read, not each chunk; waits are capped at 50 ms so a set
  // stopping flag is seen within about that long.
  size_t got = 0;
  while (got < size) {
    if (stopping.load()) return false;
    int64_t left = deadline - MonotonicMs();
    if (left <= 0) return false;
    int ready = WaitSocket(fd, false, static_cast<int>(left < 50 ? left : 50));
    // An interrupted wait is retried; any other wait error gives up.
    if (ready < 0 && !SocketInterrupted(SocketError())) return false;
    if (ready <= 0) continue;
    // A zero-byte receive is the peer's orderly close; would-block and interrupted receives are
    // retried until the deadline.
    ssize_t n = SocketReceive(fd, data + got, size - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n == 0 || (!SocketInterrupted(SocketError()) && !SocketWouldBlock(SocketError()))) {
      return false;
    }
  }
  return true;
}

// Only interrupted sends are retried; a zero-byte send, would-block or any other error returns
// false with part of the data possibly sent.
bool SendExact(int fd, const uint8_t* data, size_t size) {
  size_t sent = 0;
  while (sent < size) {
    ssize_t n = SocketSend(fd, data + sent, size - sent);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && SocketInterrupted(SocketError())) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

// A fault count of 0, the default, leaves that fault off.
ModbusServer::ModbusServer(VirtualDevice& device, const BenchConfig& config)
    : device_(device),
      dropAfter_(static_cast<int>(config.Number("fault.drop_after", 0))),
      vanishAfter_(static_cast<int>(config.Number("fault.vanish_after", 0))),
      restartAfter_(static_cast<int>(config.Number("fault.restart_after", 0))) {
  // Each interface has its own loopback address, so the same port number can serve Ethernet and
  // WiFi and a client picks the interface by address.
  listeners_[static_cast<int>(Interface::kUsb)].host = "127.0.0.1";
  listeners_[static_cast<int>(Interface::kEthernet)].host = "127.0.0.2";
  listeners_[static_cast<int>(Interface::kWifi)].host = "127.0.0.3";
}

ModbusServer::~ModbusServer() { Stop(); }

// OpenTcpListener replaces port 0 with the bound ephemeral port; the listener keeps the bound
// number so later reopens bind the same port.
int ModbusServer::OpenListener(Listener& listener, std::string* error) {
  int port = listener.port;
  int fd = OpenTcpListener(listener.host.c_str(), &port, 64);
  if (fd == kNoSocket) {
    int e = SocketError();
    if (error) *error = "listen on " + listener.host + ":" + std::to_string(listener.port) + ": " + SocketErrorText(e);
    // EIO stands in when no socket error code is set, so a failure is never returned as 0.
    return e != 0 ? e : EIO;
  }
  listener.port = port;
  listener.fd = fd;
  return 0;
}

void ModbusServer::CloseListenerLocked(Listener& listener) {
  // Shut down first: the accept thread's poll holds the socket open until
  // it returns, and a socket still listening would take connections.
  if (listener.fd >= 0) {
    ShutdownSocket(listener.fd);
    CloseSocket(listener.fd);
  }
  listener.fd = -1;
}

// A second Start while started returns 0 without rebinding; on any failure every listener opened
// here is closed again.
int ModbusServer::Start(int usbPort, int tcpPort, std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (started_) return 0;
  Listener& usb = listeners_[static_cast<int>(Interface::kUsb)];
  Listener& eth = listeners_[static_cast<int>(Interface::kEthernet)];
  Listener& wifi = listeners_[static_cast<int>(Interface::kWifi)];
  usb.port = usbPort;
  int code = OpenListener(usb, error);
  if (code != 0) return code;
  // Ethernet and WiFi share one port number on their own addresses; with an
  // ephemeral port, try again if the WiFi address has that port taken.
  for (int attempt = 0;; ++attempt) {
    eth.port = tcpPort;
    code = OpenListener(eth, error);
    if (code == 0) {
      wifi.port = eth.port;
      code = OpenListener(wifi, error);
      if (code == 0) break;
      CloseListenerLocked(eth);
    }
    // Reached both when Ethernet failed to bind and when WiFi failed after Ethernet was closed
    // again.
    if (tcpPort != 0 || attempt >= 20) {
      CloseListenerLocked(usb);
      return code;
    }
  }
  usbPort_ = usb.port;
  tcpPort_ = eth.port;
  // Cleared before the thread starts, so a Start after Stop runs its accept loop.
  stopping_ = false;
  started_ = true;
  acceptThread_ = std::thread([this] { AcceptLoop(); });
  return 0;
}

// started_ is cleared under the lock first, so a second or concurrent Stop returns at once.
void ModbusServer::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!started_) return;
    started_ = false;
  }
  stopping_ = true;
  // Joined before the swap below, so the accept loop can no longer add connections to connections_
  // afterwards.
  if (acceptThread_.joinable()) acceptThread_.join();
  std::list<std::unique_ptr<Connection>> connections;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Listener& listener : listeners_) CloseListenerLocked(listener);
    // Shutdown rather than close wakes each Serve thread from its socket wait; Serve closes its
    // own descriptor.
    for (auto& c : connections_)
      if (c->fd >= 0) ShutdownSocket(c->fd);
    // Swapped out so the joins run without the mutex, which each Serve thread takes once more at
    // its end.
    connections.swap(connections_);
  }
  for (auto& c : connections)
    if (c->thread.joinable()) c->thread.join();
}

// wanted is kept even while vanished, so Reappear reopens only listeners still wanted; a reopen
// binds the saved port, and a failure is ignored, leaving Listening false.
void ModbusServer::SetListening(Interface via, bool listening) {
  std::lock_guard<std::mutex> lock(mutex_);
  Listener& listener = listeners_[static_cast<int>(via)];
  listener.wanted = listening;
  if (!listening) {
    CloseListenerLocked(listener);
  } else if (listener.fd < 0 && started_ && !vanished_) {
    OpenListener(listener, nullptr);
  }
}

// Reports whether a socket is open now, not whether it is wanted.
bool ModbusServer::Listening(Interface via) {
  std::lock_guard<std::mutex> lock(mutex_);
  return listeners_[static_cast<int>(via)].fd >= 0;
}

// Finished connections are left to the reaper; dropped is read by Serve after each reply, so busy
// connections close there.
void ModbusServer::DropAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& c : connections_) {
    if (c->finished) continue;
    c->dropped = true;
    // A connection in the middle of a request sends its reply first and
    // then closes; the others are cut now.
    if (!c->busy && c->fd >= 0) ShutdownSocket(c->fd);
  }
}

// Set before the listeners close, so a Serve thread that has just read a request answers nothing;
// DropAll runs after the lock is released because it takes the non-recursive mutex_ itself.
void ModbusServer::Vanish() {
  vanished_ = true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Listener& listener : listeners_) CloseListenerLocked(listener);
  }
  DropAll();
}

// Only listeners come back; dropped connections stay closed and clients must reconnect.
void ModbusServer::Reappear() {
  std::lock_guard<std::mutex> lock(mutex_);
  vanished_ = false;
  if (!started_) return;
  for (Listener& listener : listeners_)
    if (listener.wanted && listener.fd < 0) OpenListener(listener, nullptr);
}

// Caller holds mutex_. Serve sets finished while holding mutex_, so when this sees it the thread
// only has to return, and the join does not wait on the lock.
void ModbusServer::ReapFinishedLocked() {
  for (auto it = connections_.begin(); it != connections_.end();) {
    if ((*it)->finished) {
      if ((*it)->thread.joinable()) (*it)->thread.join();
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
}

// Descriptors are copied under the lock and the wait (up to 20 ms) runs without it, so
// SetListening and the others are not held up by polling.
void ModbusServer::AcceptLoop() {
  while (!stopping_.load()) {
    std::vector<int> fds;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (Listener& listener : listeners_)
        if (listener.fd >= 0) fds.push_back(listener.fd);
    }
    // No listener is open (all closed or vanished), so sleep 5 ms rather than poll nothing.
    if (fds.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } else {
      WaitAnyReadable(fds.data(), static_cast<int>(fds.size()), 20);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    ReapFinishedLocked();
    // Accept under the lock: a listener closed meanwhile has fd -1 here, so
    // a descriptor number is never used after it was closed.
    for (int i = 0; i < kInterfaceCount; ++i) {
      Listener& listener = listeners_[i];
      // Accepts every pending connection on this listener until AcceptSocket returns kNoSocket.
      while (listener.fd >= 0 && !stopping_.load()) {
        int fd = AcceptSocket(listener.fd);
        if (fd == kNoSocket) break;
        SetNoDelay(fd);
        auto connection = std::make_unique<Connection>();
        connection->fd = fd;
        connection->via = static_cast<Interface>(i);
        // connections_ owns the Connection; the raw pointer stays valid because the reaper and
        // Stop erase it only after joining its thread.
        Connection* raw = connection.get();
        connections_.push_back(std::move(connection));
        raw->thread = std::thread([this, raw] { Serve(raw); });
      }
    }
  }
}

// Serve guarantees at least 8 bytes, since length is at least 2. Returns false only when the
// protocol id (bytes 2 and 3) is non-zero; every other request gets a reply.
bool ModbusServer::Handle(const uint8_t* request, int size, Interface via, uint8_t* reply, int* replySize) {
  if (request[2] != 0 || request[3] != 0) return false;  // not Modbus
  memcpy(reply, request, 8);  // transaction id, protocol, unit; length below
  int function = request[7];
  int code = 0;
  int dataSize = 0;
  if (function == kFunctionFeedback) {
    // The device returns 0 with data, a positive 16-bit device code, or a negated standard
    // exception number.
    code = device_.ServeFeedback(request + 8, size - 8, via, reply + 8, kFrameCapacity - 8, &dataSize);
  } else {
    code = -kModbusIllegalFunction;
  }
  // length counts unit id, function and data; with 10 data bytes length is 12 and the reply is 18
  // bytes.
  int length;
  if (code == 0) {
    reply[7] = kFunctionFeedback;
    length = 2 + dataSize;
  } else if (code > 0) {
    reply[7] = static_cast<uint8_t>(function | 0x80);
    reply[8] = static_cast<uint8_t>(code >> 8);
    reply[9] = static_cast<uint8_t>(code);
    length = 4;
  } else {
    reply[7] = static_cast<uint8_t>(function | 0x80);
    reply[8] = static_cast<uint8_t>(-code);
    length = 3;
  }
  reply[4] = static_cast<uint8_t>(length >> 8);
  reply[5] = static_cast<uint8_t>(length);
  *replySize = 6 + length;
  return true;
}

void ModbusServer::Serve(Connection* connection) {
  int fd = connection->fd;
  Interface via = connection->via;
  uint8_t request[kFrameCapacity];
  uint8_t reply[kFrameCapacity];
  int servedHere = 0;
  for (;;) {
    // Idle: wait for the first byte of a request.
    int ready = WaitSocket(fd, false, 50);
    if (stopping_.load()) break;
    if (ready < 0 && !SocketInterrupted(SocketError())) break;
    if (ready <= 0) continue;
    // One 5 s deadline spans header and body together.
    int64_t deadline = MonotonicMs() + kRequestTimeoutMs;
    if (!ReadExact(fd, request, 6, deadline, stopping_)) break;
    int length = (request[4] << 8) | request[5];
    // Below 2 there is no room for unit id and function; too large would overflow request[].
    if (length < 2 || 6 + length > kFrameCapacity) break;
    if (!ReadExact(fd, request + 6, static_cast<size_t>(length), deadline, stopping_)) break;
    // Checked after the request is consumed, so it goes unanswered and the connection closes.
    if (vanished_.load()) break;  // a vanished device answers nothing
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // DropAll ran before busy was set and has already shut the socket, so no reply is attempted.
      if (connection->dropped) break;
      // busy under the lock tells DropAll to leave this socket open until the reply is sent.
      connection->busy = true;
    }
    int replySize = 0;
    bool ok = Handle(request, 6 + length, via, reply, &replySize);
    if (ok) {
      device_.CountExchange(via);
      // served_ counts exchanges over all connections; the equality tests below make each fault
      // fire once.
      uint64_t total = ++served_;
      // Like a device that restarts on a register write: the listeners
      // close before the reply leaves, so whoever reconnects after the
      // reply is refused until the device is back.
      if (vanishAfter_ > 0 && total == static_cast<uint64_t>(vanishAfter_)) Vanish();
      if (restartAfter_ > 0 && total == static_cast<uint64_t>(restartAfter_)) device_.Restart();
    }
    // Taken whether or not Handle succeeded; TakeWriteStall clears the pending stall so it happens
    // once.
    uint32_t stalledAt = 0;
    if (int stallMs = device_.TakeWriteStall(&stalledAt); stallMs > 0) {
      // Said before the wait, so that a test can act while the writer waits.
      printf("tktest-bench: flash write at 0x%06X stalled for %d ms\n", stalledAt, stallMs);
      fflush(stdout);
      std::this_thread::sleep_for(std::chrono::milliseconds(stallMs));
    }
    // A request Handle refused is not answered, and the connection closes below.
    bool sent = ok && SendExact(fd, reply, static_cast<size_t>(replySize));
    bool drop;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      connection->busy = false;
      drop = connection->dropped;
    }
    if (!sent) break;
    ++servedHere;
    // dropAfter_ counts per connection: with 3, a connection closes right after its third reply.
    if (dropAfter_ > 0 && servedHere >= dropAfter_) drop = true;
    if (drop) break;
  }
  // Closing under the lock and setting fd to -1 keeps DropAll and Stop from shutting a descriptor
  // number after it was closed; finished lets the reaper join and erase this connection.
  std::lock_guard<std::mutex> lock(mutex_);
  CloseSocket(fd);
  connection->fd = -1;
  connection->finished = true;
}

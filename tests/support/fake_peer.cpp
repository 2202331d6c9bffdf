/*
 * Runs a Modbus TCP peer on a background thread that serves loopback connections one after
 * another. Run accepts a connection and reads each frame as a 6-byte MBAP header followed by the
 * number of bytes its length field gives. It records the frame under mutex_ for Requests and sends
 * whatever the script returns. The accept loop and ReadExact both poll stop_ every 20 ms, so the
 * destructor's join returns promptly even in the middle of a connection.
 */
#include "support/fake_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace {
bool ReadExact(int fd, uint8_t* data, size_t size, const std::atomic<bool>& stop) {
  size_t got = 0;
  while (got < size) {
    if (stop.load()) return false;
    pollfd p{fd, POLLIN, 0};
    // The 20 ms poll steps let stop end a read that would otherwise block; a timeout simply loops.
    if (poll(&p, 1, 20) <= 0) continue;
    ssize_t n = recv(fd, data + got, size - got, 0);
    // A result of 0 means the client closed, which ends the connection.
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}
}  // namespace

FakePeer::FakePeer(Script script) : script_(std::move(script)) {
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  listen(listenFd_, 8);
  socklen_t length = sizeof address;
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { Run(); });
}

FakePeer::~FakePeer() {
  stop_ = true;
  thread_.join();
  close(listenFd_);
}

std::vector<Bytes> FakePeer::Requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

Bytes FakePeer::Reply(const Bytes& request, const Bytes& data, uint8_t function) {
  // The request must hold at least 7 bytes. Example: two data bytes give a 10-byte reply whose
  // length field is 4 (unit id, function and data); bytes 2 and 3 stay 0 for protocol 0.
  Bytes reply(8 + data.size());
  reply[0] = request[0];
  reply[1] = request[1];
  reply[6] = request[6];
  reply[7] = function;
  for (size_t i = 0; i < data.size(); ++i) reply[8 + i] = data[i];
  size_t length = reply.size() - 6;
  reply[4] = static_cast<uint8_t>(length >> 8);
  reply[5] = static_cast<uint8_t>(length);
  return reply;
}

void FakePeer::Run() {
  while (!stop_.load()) {
    pollfd p{listenFd_, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    int fd = accept(listenFd_, nullptr, nullptr);
    if (fd < 0) continue;
    connections_++;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // pieces leave as they are sent
    for (;;) {
      Bytes request(6);
      if (!ReadExact(fd, request.data(), 6, stop_)) break;
      // Bytes 4 and 5 hold the big-endian count of bytes after the header. Example: request[4]=0
      // and request[5]=6 mean 6 more bytes.
      size_t length = (request[4] << 8) | request[5];
      request.resize(6 + length);
      if (!ReadExact(fd, request.data() + 6, length, stop_)) break;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request);
      }
      PeerAnswer answer = script_(request);
      if (answer.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(answer.delayMs));
      // Example: a 10-byte reply with pieceSize 4 goes out as 4, 4 and 2 bytes, with pieceGapMs
      // between them. An empty reply sends nothing.
      size_t piece = answer.pieceSize > 0 ? answer.pieceSize : answer.reply.size();
      for (size_t sent = 0; sent < answer.reply.size(); sent += piece) {
        if (sent > 0 && answer.pieceGapMs > 0)
          std::this_thread::sleep_for(std::chrono::milliseconds(answer.pieceGapMs));
        size_t n = std::min(piece, answer.reply.size() - sent);
        // MSG_NOSIGNAL makes a client that has gone away produce an error instead of a SIGPIPE
        // that would kill the test.
        send(fd, answer.reply.data() + sent, n, MSG_NOSIGNAL);
      }
      if (answer.close) break;
    }
    close(fd);
  }
}

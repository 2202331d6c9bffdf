// A TCP relay between a station and its test server, for tests of a lost
// acknowledgement: it passes every byte both ways, and once the station has
// sent a line starting with the chosen word, it passes that line on but
// drops both connections when the server's reply arrives, instead of
// handing the reply over. The server has then stored the line; the station
// never hears so.
//
//   LineProxy proxy(serverPort, "test ");
//   setenv("TKTEST_SERVER", proxy.Endpoint().c_str(), 1);
#pragma once
#include <atomic>
#include <string>
#include <thread>

class LineProxy {
 public:
  LineProxy(int targetPort, std::string dropReplyTo);
  ~LineProxy();
  LineProxy(const LineProxy&) = delete;
  LineProxy& operator=(const LineProxy&) = delete;
  int Port() const { return port_; }
  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  // Replies withheld so far (the connection was dropped instead).
  int Dropped() const { return dropped_.load(); }

 private:
  void Run();
  void Relay(int station);
  int targetPort_;
  std::string dropReplyTo_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> dropped_{0};
  std::thread thread_;
};

// tktest-server serve as a process with its dashboard, raw client sockets
// from chosen loopback addresses, and a station that keeps logging in and
// storing results in the background: for tests of what hostile clients can
// and cannot do to a running server.
#pragma once
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"

// A blocking client socket bound to a loopback address, with a receive time-out.
class RawClient {
 public:
  RawClient(int port, const char* from = "127.0.0.1", int timeoutMs = 10000);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  bool connected() const { return connected_; }
  // False when the peer refused the bytes (closed or reset).
  bool Send(const std::string& bytes);
  // One line ("\n" included); "closed" or "timeout" when none came.
  std::string Line();
  // Everything until the peer closes or `timeoutMs` of silence.
  std::string ReadAll();
  // What has arrived within `timeoutMs`, at least `bytes` if it comes.
  std::string Read(size_t bytes, int timeoutMs);
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// `tktest-server serve` on ephemeral ports for stations and the dashboard.
class ServedProcess {
 public:
  // `program`: the built tktest-server; `prefix`: a program to run it under
  // (prlimit ...); `extra`: more options of serve.
  ServedProcess(const std::string& program, TempDir& dir, const std::vector<std::string>& prefix,
                const std::vector<std::string>& extra);
  ~ServedProcess();
  int port() const { return port_; }          // the stations' port; 0: not started
  int httpPort() const { return httpPort_; }  // the dashboard's
  ChildProcess& child() { return child_; }
  std::string Errors() const;
  // Peak resident size of the server so far, in kB (VmHWM).
  long PeakKb() const;

 private:
  TempDir& dir_;
  ChildProcess child_;
  int port_ = 0, httpPort_ = 0;
};

// The station's login line that the test server accepts by default.
extern const char kStationLogin[];

// A station's whole exchange on one connection (login, serial, a result):
// true when every reply was 200.
bool StationSession(int port, uint64_t device);

// Station sessions one after the other on a thread of their own until
// stopped: a station logging in and being served throughout a test.
class StationLoop {
 public:
  explicit StationLoop(int port);
  ~StationLoop();
  // Stops and joins; the number of sessions and of failed ones.
  void Stop();
  int sessions() const { return sessions_; }
  int failures() const { return failures_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> sessions_{0}, failures_{0};
  std::thread thread_;
};

// A GET of `path` with extra header lines, over a fresh connection: the
// whole answer as received.
std::string HttpGet(int port, const std::string& path, const std::string& extraHeaders = "");
int StatusOf(const std::string& answer);  // the status code of an HTTP answer, 0 if none
std::string BodyOf(const std::string& answer);

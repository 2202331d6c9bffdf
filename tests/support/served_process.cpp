/*
 * Talks to a running tktest-server over loopback sockets. RawClient wraps one TCP connection with
 * send and receive time-outs, and the station and HTTP helpers build on it, each opening a fresh
 * connection for every exchange. ServedProcess starts the server on ephemeral ports and learns
 * those ports by waiting for its announcement lines in server.out. StationLoop repeats
 * StationSession on its own thread and keeps its counts in atomics that the test thread reads.
 */
#include "support/served_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>

const char kStationLogin[] = "ID TKTestQ5 0.65 TKTJ:00001702 PW:3C61E92F";

// Binding to `from` before connecting sets the source address the server sees, so a test can
// appear as different loopback clients. The time-outs make recv and send fail with EAGAIN instead
// of blocking; for example, 1500 ms becomes {1, 500000}.
RawClient::RawClient(int port, const char* from, int timeoutMs) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, from, &local.sin_addr);
  bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
  timeval timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(static_cast<uint16_t>(port));
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0;
}

RawClient::~RawClient() {
  if (fd_ >= 0) close(fd_);
}

bool RawClient::Send(const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL makes a write to a closed peer return an error instead of raising SIGPIPE;
    // partial sends keep looping.
    ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

std::string RawClient::Line() {
  std::string line;
  char c;
  for (;;) {
    // Reading one byte per recv consumes nothing past the newline, so the next Line or Read still
    // sees those bytes.
    ssize_t n = recv(fd_, &c, 1, 0);
    if (n == 1) {
      line += c;
      if (c == '\n') return line;
      continue;
    }
    // A close (0) or a hard error gives "closed" and a receive time-out gives "timeout"; in both
    // cases a partial line is returned as it stands.
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return line.empty() ? "closed" : line;
    return line.empty() ? "timeout" : line;
  }
}

std::string RawClient::ReadAll() {
  std::string all;
  char buffer[65536];
  for (;;) {
    ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    // Ends on close, on error, or after the SO_RCVTIMEO silence set in the constructor.
    if (n <= 0) return all;
    all.append(buffer, static_cast<size_t>(n));
  }
}

std::string RawClient::Read(size_t bytes, int timeoutMs) {
  std::string all;
  char buffer[65536];
  // One deadline covers the whole call, and poll gets only the milliseconds that remain, so data
  // trickling in cannot stretch it. The result can exceed `bytes` when a chunk overshoots.
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (all.size() < bytes) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
    if (left <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) break;
    ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    all.append(buffer, static_cast<size_t>(n));
  }
  return all;
}

ServedProcess::ServedProcess(const std::string& program, TempDir& dir, const std::vector<std::string>& prefix,
                             const std::vector<std::string>& extra)
    : dir_(dir) {
  // The prefix comes first, so a wrapper program runs the server as its command. Port 0 makes the
  // server choose free ports, which it then prints.
  std::vector<std::string> argv = prefix;
  for (const std::string& arg :
       {program, std::string("serve"), std::string("--listen"),
        std::string("127.0.0.1:0"), std::string("--http"), std::string("127.0.0.1:0"), std::string("--db"),
        dir.Path("server.db")})
    argv.push_back(arg);
  argv.insert(argv.end(), extra.begin(), extra.end());
  if (!child_.Start({.argv = argv, .outPath = dir.Path("server.out"), .errPath = dir.Path("server.err")})) return;
  std::string line = WaitForLine(dir.Path("server.out"), "listening on ", 15000, &child_);
  if (!line.empty()) port_ = std::stoi(line.substr(line.rfind(':') + 1));
  line = WaitForLine(dir.Path("server.out"), "dashboard on ", 15000, &child_);
  size_t colon = line.rfind(':');
  if (colon != std::string::npos) httpPort_ = std::stoi(line.substr(colon + 1));
}

ServedProcess::~ServedProcess() { child_.Stop(5000); }

std::string ServedProcess::Errors() const { return ReadFileText(dir_.Path("server.err")); }

long ServedProcess::PeakKb() const {
  // A line such as "VmHWM:   20480 kB" parses to 20480. stol skips the blanks and stops at " kB".
  std::ifstream status("/proc/" + std::to_string(child_.Pid()) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

bool StationSession(int port, uint64_t device) {
  RawClient station(port);
  auto ask = [&](const std::string& line) {
    station.Send(line + "\r\n");
    return station.Line();
  };
  // Replies are compared with their CR LF still attached, so "timeout" or "closed" from Line also
  // fails the session.
  if (!station.connected() || ask(kStationLogin) != "200\r\n") return false;
  if (ask("serial").rfind("200 0x", 0) != 0) return false;
  char line[64];
  snprintf(line, sizeof line, "test 0x%016llx {", static_cast<unsigned long long>(device));
  return ask(std::string(line) + "Open Tavrick : Passed : ok}") == "200\r\n";
}

StationLoop::StationLoop(int port) {
  thread_ = std::thread([this, port] {
    // The counter is pre-incremented, so the first session uses 470050001 and every later session
    // uses a new device.
    uint64_t device = 470050000;
    while (!stop_) {
      ++sessions_;
      if (!StationSession(port, ++device)) ++failures_;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
}

StationLoop::~StationLoop() { Stop(); }

void StationLoop::Stop() {
  // The thread checks stop_ only between sessions, so Stop may wait for a whole session, up to the
  // client's time-outs.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

std::string HttpGet(int port, const std::string& path, const std::string& extraHeaders) {
  RawClient client(port);
  if (!client.connected()) return "";
  // Connection: close makes the server end the connection after it answers, so ReadAll returns at
  // the close rather than after 10 s of silence.
  client.Send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + extraHeaders +
              "Connection: close\r\n\r\n");
  return client.ReadAll();
}

int StatusOf(const std::string& answer) {
  // The code sits at offset 9 of "HTTP/1.x NNN": "HTTP/1.1 404 Not Found" gives 404. An empty
  // answer from a failed HttpGet gives 0.
  if (answer.rfind("HTTP/1.", 0) != 0 || answer.size() < 12) return 0;
  return std::atoi(answer.c_str() + 9);
}

std::string BodyOf(const std::string& answer) {
  size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

// The test server under hostile load and broken storage: connection floods
// under descriptor and task limits, idle connections, password guessing,
// numbers already known on devices, unusable stores, and device text that
// must not act on a terminal or break JSON.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "testserver/connections/server.h"

namespace {

std::string ServerProgram() { return std::string(TKTEST_BIN_DIR) + "/testserver/tktest-server"; }

const char kGoodLogin[] = "ID TKTestQ5 0.65 TKTJ:00001702 PW:3C61E92F";
const char kWrongLogin[] = "ID TKTestQ5 0.65 TKTJ:00001702 PW:00000000";

// A client socket from a given loopback address, with a receive time-out.
class Client {
 public:
  Client(int port, const char* from = "127.0.0.1", int timeoutMs = 10000) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    timeval timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<uint16_t>(port));
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0;
  }
  ~Client() {
    if (fd_ >= 0) close(fd_);
  }
  bool connected() const { return connected_; }
  void Send(const std::string& line) { (void)!send(fd_, line.data(), line.size(), MSG_NOSIGNAL); }
  // One reply line; "closed" when the server closed, "timeout" when nothing came.
  std::string Line() {
    std::string line;
    char c;
    for (;;) {
      ssize_t n = recv(fd_, &c, 1, 0);
      if (n == 1) {
        line += c;
        if (c == '\n') return line;
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return line.empty() ? "closed" : line;
      return line.empty() ? "timeout" : line;
    }
  }
  std::string Ask(const std::string& line) {
    Send(line + "\r\n");
    return Line();
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// tktest-server serve as a process, on an ephemeral port.
class ServerProcess {
 public:
  ServerProcess(TempDir& dir, std::vector<std::string> prefix, std::vector<std::string> extra) : dir_(dir) {
    std::vector<std::string> argv = prefix;
    for (const std::string& arg : {ServerProgram(), std::string("serve"), std::string("--listen"),
                                   std::string("127.0.0.1:0"), std::string("--db"), dir.Path("store/server.db")})
      argv.push_back(arg);
    argv.insert(argv.end(), extra.begin(), extra.end());
    started_ = child_.Start({.argv = argv, .outPath = dir.Path("server.out"), .errPath = dir.Path("server.err")});
    std::string line = started_ ? WaitForLine(dir.Path("server.out"), "listening on ", 15000, &child_) : "";
    if (!line.empty()) port_ = std::stoi(line.substr(line.rfind(':') + 1));
  }
  ~ServerProcess() { child_.Stop(5000); }
  int port() const { return port_; }  // 0: it did not start listening
  ChildProcess& child() { return child_; }
  std::string Errors() { return ReadFileText(dir_.Path("server.err")); }

 private:
  TempDir& dir_;
  ChildProcess child_;
  bool started_ = false;
  int port_ = 0;
};

// A station's whole exchange on one connection: every reply 200.
bool StationSession(int port, uint64_t device) {
  Client station(port);
  if (!station.connected() || station.Ask(kGoodLogin) != "200\r\n") return false;
  if (station.Ask("serial").rfind("200 0x", 0) != 0) return false;
  char line[64];
  snprintf(line, sizeof line, "test 0x%016llx {", static_cast<unsigned long long>(device));
  return station.Ask(std::string(line) + "Open Tavrick : Passed : ok}") == "200\r\n";
}

bool IsRoot() { return geteuid() == 0; }

// The store's directory, writable by the unprivileged user the server runs
// as in the tests that limit it.
void MakeStoreDir(TempDir& dir, bool writableByNobody) {
  std::string path = dir.Path("store");
  ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
  chmod(dir.Root().c_str(), 0755);
  if (writableByNobody) {
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
  }
}

const std::vector<std::string> kAsNobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};

// ---- Floods, under a descriptor limit and a task limit ----

TEST(ServerHardening, FloodsOfIdleConnectionsUnderLimitsLeaveStationsServed) {
  if (!IsRoot()) GTEST_SKIP() << "needs root to run the server as another user under a task limit";
  // The test itself keeps the flood's connections open.
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);

  TempDir dir("tkflood");
  MakeStoreDir(dir, true);
  // 64 descriptors and 30 tasks for the server's user.
  std::vector<std::string> prefix = {"/usr/bin/prlimit", "--nofile=64:64", "--nproc=30:30"};
  prefix.insert(prefix.end(), kAsNobody.begin(), kAsNobody.end());
  ServerProcess server(dir, prefix, {});
  ASSERT_NE(server.port(), 0) << server.Errors();

  // 600 idle connections from 127.0.0.2 (no login), a station's whole
  // session from 127.0.0.1 after every 100 of them.
  std::vector<std::unique_ptr<Client>> flood;
  int stationSessions = 0, stationFailures = 0;
  for (int i = 1; i <= 600; ++i) {
    flood.push_back(std::make_unique<Client>(server.port(), "127.0.0.2", 300));
    if (i % 100 == 0) {
      ++stationSessions;
      if (!StationSession(server.port(), 470090000 + static_cast<uint64_t>(i))) ++stationFailures;
    }
  }
  EXPECT_EQ(stationFailures, 0) << "of " << stationSessions << " station sessions; " << server.Errors();
  // Beyond the bounds the flood's connections were told so and closed.
  int refused = 0;
  for (auto& client : flood) {
    std::string line = client->Line();
    refused += line == "503\r\n";
  }
  EXPECT_GE(refused, 600 - 16);
  EXPECT_TRUE(server.child().Running()) << server.Errors();
  EXPECT_TRUE(StationSession(server.port(), 470099999));
  EXPECT_NE(server.Errors().find("refused"), std::string::npos);
}

// ---- Idle time-out ----

TEST(ServerHardening, IdleConnectionsAreClosedBusyOnesKept) {
  TempDir dir("tkidle");
  MakeStoreDir(dir, false);
  ServerProcess server(dir, {}, {"--idle-timeout", "1"});
  ASSERT_NE(server.port(), 0) << server.Errors();
  Client idle(server.port());
  Client busy(server.port());
  ASSERT_EQ(idle.Ask(kGoodLogin), "200\r\n");
  ASSERT_EQ(busy.Ask(kGoodLogin), "200\r\n");
  // The busy one asks every 300 ms for 2.4 s: never idle for a second.
  for (int i = 0; i < 8; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(busy.Ask("mac").rfind("200 0x", 0), 0u) << i;
  }
  // The idle one was closed by the server (not a receive time-out).
  EXPECT_EQ(idle.Line(), "closed");
  EXPECT_NE(server.Errors().find("closed idle connection from 127.0.0.1"), std::string::npos) << server.Errors();
}

// A connection that never logs in is closed after the login time-out, long
// before the idle time-out; one that logged in stays for the idle time-out.
TEST(ServerHardening, ConnectionsThatNeverLogInAreClosedAfterTheLoginTimeout) {
  TempDir dir("tklogin");
  MakeStoreDir(dir, false);
  ServerProcess server(dir, {}, {"--login-timeout", "1", "--idle-timeout", "600"});
  ASSERT_NE(server.port(), 0) << server.Errors();
  Client silent(server.port(), "127.0.0.1", 5000);
  Client station(server.port(), "127.0.0.1", 2500);
  ASSERT_EQ(station.Ask(kGoodLogin), "200\r\n");
  EXPECT_EQ(silent.Line(), "closed");
  EXPECT_NE(server.Errors().find("closed connection from 127.0.0.1: no login within 1 s"), std::string::npos)
      << server.Errors();
  EXPECT_EQ(station.Line(), "timeout");  // still open, nothing to say
  EXPECT_EQ(station.Ask("mac").rfind("200 0x", 0), 0u);
}

// ---- Password guessing ----

TEST(ServerHardening, RefusedLoginsAreSlowedPerAddressAndTheRightOneGetsIn) {
  TempDir dir("tkguess");
  MakeStoreDir(dir, false);
  ServerProcess server(dir, {}, {});
  ASSERT_NE(server.port(), 0) << server.Errors();
  // Four guessers on one address for 3 s, each a new connection per guess.
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::vector<std::thread> guessers;
  for (int t = 0; t < 4; ++t) {
    guessers.emplace_back([&] {
      while (!stop.load()) {
        Client guess(server.port(), "127.0.0.1", 500);
        if (guess.Ask(kWrongLogin) == "401\r\n" && !stop.load()) ++answered;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // The right password from the same address, meanwhile.
  Client station(server.port());
  EXPECT_EQ(station.Ask(kGoodLogin), "200\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  stop = true;
  for (auto& g : guessers) g.join();
  // About 10 a second after a first burst of 11: 3 s give at most 41.
  EXPECT_LE(answered.load(), 45);
  EXPECT_GE(answered.load(), 11);
  std::string errors = server.Errors();
  EXPECT_NE(errors.find("refused login from 127.0.0.1 station 00001702"), std::string::npos) << errors;
}

// ---- Numbers known on devices ----

TEST(ServerHardening, SerialsAndMacsReportedOnDevicesAreNeverHandedOut) {
  TempDir dir("tkknown");
  ServerOptions options;
  options.port = 0;
  options.db = dir.Path("server.db");
  TestServer server(options);
  std::string error;
  ASSERT_EQ(server.Start(&error), 0) << error;
  Client station(server.port());
  ASSERT_EQ(station.Ask(kGoodLogin), "200\r\n");
  // A programmed device reports 470010002 and MAC 0A7CE3002001; another
  // device's calibration points come for 470010003.
  ASSERT_EQ(station.Ask("test 0x000000001c03c892 {Serial Number : Passed : Serial Number: 470010002;"
                        "Ethernet MAC : Passed : MAC: 0A.7C.E3.00.20.01}"),
            "200\r\n");
  ASSERT_EQ(station.Ask("cal 0x000000001c03c893 {Vs Gain:1.000000000}"), "200\r\n");
  EXPECT_EQ(station.Ask("serial"), "200 0x1C03C894\r\n");  // 470010004
  EXPECT_EQ(station.Ask("mac"), "200 0x0A7CE3002002\r\n");
  // A MAC written by a run ("MAC Written: ...") is known as well.
  ASSERT_EQ(station.Ask("test 0x000000001c03c894 {Ethernet MAC : Passed : MAC Written: 0A.7C.E3.00.20.03}"),
            "200\r\n");
  EXPECT_EQ(station.Ask("mac"), "200 0x0A7CE3002004\r\n");
}

// ---- Stores that cannot be used ----

// A store with a few runs, then closed.
void FillStore(const std::string& db) {
  ServerOptions options;
  options.port = 0;
  options.db = db;
  TestServer server(options);
  std::string error;
  ASSERT_EQ(server.Start(&error), 0) << error;
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(StationSession(server.port(), 470080000 + static_cast<uint64_t>(i)));
}

TEST(ServerHardening, CorruptedStoreIsRefusedAndQueriesFail) {
  TempDir dir("tkcorrupt");
  MakeStoreDir(dir, false);
  const std::string db = dir.Path("store/server.db");
  FillStore(db);
  // Every page but the first (the schema) overwritten.
  {
    FILE* file = fopen(db.c_str(), "r+b");
    ASSERT_NE(file, nullptr);
    fseek(file, 0, SEEK_END);
    long size = ftell(file);
    ASSERT_GT(size, 8192);
    std::string junk(size_t(size - 4096), '\x5A');
    fseek(file, 4096, SEEK_SET);
    fwrite(junk.data(), 1, junk.size(), file);
    fclose(file);
  }
  ServerProcess server(dir, {}, {});
  EXPECT_EQ(server.port(), 0) << "the server took a corrupted store";
  EXPECT_TRUE(server.child().Wait(10000));
  EXPECT_EQ(server.child().ExitCode(), 1);
  EXPECT_NE(server.Errors().find("tktest-server: "), std::string::npos) << server.Errors();

  for (const char* command : {"devices", "show 470080001", "devices --json"}) {
    ChildProcess query;
    std::vector<std::string> argv = {ServerProgram()};
    size_t space = 0;
    std::string rest = command;
    while ((space = rest.find(' ')) != std::string::npos) {
      argv.push_back(rest.substr(0, space));
      rest = rest.substr(space + 1);
    }
    argv.push_back(rest);
    argv.push_back("--db");
    argv.push_back(db);
    ASSERT_TRUE(query.Start({.argv = argv, .outPath = dir.Path("query.out")}));
    ASSERT_TRUE(query.Wait(10000));
    EXPECT_NE(query.ExitCode(), 0) << command << ": " << ReadFileText(dir.Path("query.out"));
  }
}

TEST(ServerHardening, ReadOnlyStoreIsRefused) {
  if (!IsRoot()) GTEST_SKIP() << "needs root to run the server as a user who cannot write the store";
  TempDir dir("tkreadonly");
  // The server's user may create files beside the store (its log and shared
  // memory), but the store itself is root's and read-only to it.
  MakeStoreDir(dir, true);
  const std::string db = dir.Path("store/server.db");
  FillStore(db);
  ASSERT_EQ(chown(db.c_str(), 0, 0), 0);
  chmod(db.c_str(), 0644);
  for (const char* suffix : {"-wal", "-shm"}) unlink((db + suffix).c_str());
  ServerProcess server(dir, kAsNobody, {});
  EXPECT_EQ(server.port(), 0) << "the server took a store it cannot write";
  EXPECT_TRUE(server.child().Wait(10000));
  EXPECT_EQ(server.child().ExitCode(), 1);
  EXPECT_NE(server.Errors().find("tktest-server: "), std::string::npos) << server.Errors();
}

// ---- Device text on a terminal and in JSON ----

TEST(ServerHardening, DeviceTextIsTerminalSafeAndJsonIsValidUtf8) {
  TempDir dir("tktext");
  const std::string db = dir.Path("server.db");
  {
    ServerOptions options;
    options.port = 0;
    options.db = db;
    TestServer server(options);
    std::string error;
    ASSERT_EQ(server.Start(&error), 0) << error;
    Client station(server.port());
    ASSERT_EQ(station.Ask(kGoodLogin), "200\r\n");
    // Clear screen, a bare CR, DEL, a C1 CSI, bytes that are not UTF-8,
    // and a well-formed "µ".
    std::string details = "x\x1b[2Jy\rz\x7f\xc2\x9b" "1m\xff\xc3(\xc2\xb5";
    ASSERT_EQ(station.Ask("test 0x0000000000001234 {Open Tavrick : Error : " + details + "}"), "200\r\n");
  }
  int runs = 0;
  auto run = [&](const std::vector<std::string>& args) {
    ChildProcess query;
    std::vector<std::string> argv = {ServerProgram()};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string out = dir.Path("query" + std::to_string(++runs) + ".out");
    EXPECT_TRUE(query.Start({.argv = argv, .outPath = out, .errPath = out + ".err"}));
    EXPECT_TRUE(query.Wait(10000));
    EXPECT_EQ(query.ExitCode(), 0) << ReadFileText(out + ".err");
    return ReadFileText(out);
  };
  std::string text = run({"show", "4660", "--db", db});
  for (unsigned char c : text) {
    EXPECT_TRUE(c == '\n' || (c >= 0x20 && c != 0x7F)) << "control byte " << int(c) << " in: " << text;
  }
  EXPECT_NE(text.find("x\\x1B[2Jy\\x0Dz\\x7F\\xC2\\x9B1m\\xFF\\xC3(\xc2\xb5"), std::string::npos) << text;

  std::string json = run({"show", "4660", "--db", db, "--json"});
  nlohmann::json parsed;
  ASSERT_NO_THROW(parsed = nlohmann::json::parse(json)) << json;
  std::string result = parsed["results"][0].get<std::string>();
  // Bytes that are not UTF-8 become U+FFFD; everything else is kept.
  EXPECT_NE(result.find("x\x1b[2Jy\rz\x7f\xc2\x9b" "1m\xef\xbf\xbd\xef\xbf\xbd(\xc2\xb5"), std::string::npos)
      << result;
}

}  // namespace

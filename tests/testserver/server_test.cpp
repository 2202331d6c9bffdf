// Our test server against the station's link: login, allocations under load,
// faults, and a server killed in the middle of a load.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sequencer/step_context.h"
#include "server/test_server_link.h"
#include "steps/steps.h"
#include "support/test_postgres.h"
#include "testserver/backends/store_backends.h"
#include "testserver/connections/server.h"

namespace {

// The same station and password as kGoodLogin, with the station number in decimal: 5890 is 0x1702.
const ServerLogin kLogin{"TKTestQ5", 0.65, 5890, 0x3C61E92F};

// Each call makes a new directory under /tmp, so every SQLite test gets a store of its own; only
// the path of the database file is built here, and the file itself is left for the server to
// create.
std::string TempDb() {
  char pattern[] = "/tmp/tksrvXXXXXX";
  EXPECT_NE(mkdtemp(pattern), nullptr);
  return std::string(pattern) + "/server.db";
}

// Every test runs on each store: an SQLite file, and a database of its own
// on the test program's PostgreSQL.
class TestServerOn : public ::testing::TestWithParam<std::string> {
 protected:
  // The parameter "sqlite" gives a file path, and any other parameter gives a new database on the
  // shared PostgreSQL. Either string is then used the same way, as ServerOptions::db.
  std::string NewStore() {
    if (GetParam() == "sqlite") return TempDb();
    TestPostgres& pg = TestPostgres::Shared();
    EXPECT_TRUE(pg.Ok()) << pg.Error();
    std::string db = pg.NewDatabase();
    EXPECT_FALSE(db.empty()) << pg.Error();
    return db;
  }
  ServerOptions Options() {
    ServerOptions options;
    options.db = NewStore();
    return options;
  }
};

// The name generator appends the store to each test name, for example
// TestServerOn.DevicesAndShowCommands/postgres.
INSTANTIATE_TEST_SUITE_P(Stores, TestServerOn, ::testing::Values("sqlite", "postgres"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

// The station's link finds the server through these environment variables, so this must run before
// any link or connect step. Overwriting them lets each test, or each restarted server, replace the
// previous port.
void PointLinkAt(int port) {
  std::string address = "127.0.0.1:" + std::to_string(port);
  setenv("TKTEST_SERVER", address.c_str(), 1);
  setenv("TKTEST_SERVER_TIMEOUT_MS", "20000", 1);  // nothing waits for ever
}

struct RunningServer {
  // The server is built from options forced to port 0, so the system picks a free port. Only after
  // Start is the real port known, which is why PointLinkAt follows it.
  explicit RunningServer(ServerOptions options) : server(PrepareOptions(options)) {
    std::string error;
    EXPECT_EQ(server.Start(&error), 0) << error;
    PointLinkAt(server.port());
  }
  // Takes the options by value, so the caller's copy keeps its own port.
  static ServerOptions PrepareOptions(ServerOptions options) {
    options.port = 0;
    return options;
  }
  TestServer server;
};

// A raw client for the lines the station never sends.
class RawClient {
 public:
  // The 20 s receive time-out makes Line return instead of blocking when the server says nothing.
  explicit RawClient(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval timeout{20, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  }
  ~RawClient() { close(fd_); }
  // send may write only part of the data, so this loops over the rest. It gives up quietly on an
  // error or zero, leaving the reply checks to show the failure.
  void Send(const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
      ssize_t n = send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  }
  // One reply line, or "" when the server closed the connection.
  std::string Line() {
    std::string line;
    char c;
    // The loop ends on close, error or receive time-out alike. A partial line comes back without
    // its '\n', and nothing at all comes back as "".
    while (recv(fd_, &c, 1, 0) == 1) {
      line += c;
      if (c == '\n') return line;
    }
    return line;
  }
  std::string Ask(const std::string& line) {
    Send(line + "\r\n");
    return Line();
  }

 private:
  int fd_ = -1;
};

const char kGoodLogin[] = "ID TKTestQ5 0.65 TKTJ:00001702 PW:3C61E92F";

// On a fresh store the first serial is 470010002 (0x1C03C892) and the first MAC is 0x0A7CE3002001.
// Result texts are stored joined by ';' after the station number. A calibration name's trailing CR
// LF is dropped, and a point with value 0 is stored as its name alone. kCalPointCount points give
// 43 rows.
TEST_P(TestServerOn, StationConnectStepAndRequestsAreStored) {
  RunningServer running(Options());
  StepContext context;
  StepConnectToServer(&context);
  EXPECT_EQ(context.EL, kLevelPassed);
  EXPECT_STREQ(context.Msg, "Connected to Server");
  TestServerLink& link = *context.server;
  uint64_t serial = 0, mac = 0;
  ASSERT_EQ(link.RequestSerialNumber(&serial), 0);
  EXPECT_EQ(serial, 470010002u);
  ASSERT_EQ(link.RequestMac(&mac), 0);
  EXPECT_EQ(mac, 0x0A7CE3002001u);
  const char* texts[] = {"Open Tavrick: Passed", "Serial Number: Passed"};
  EXPECT_EQ(link.SendTestResults(texts, 2, serial), 0);
  char name[] = "Vs Gain\r\n";
  char meter[] = "Meter Name: HP34401A";
  std::vector<CalPoint> points(kCalPointCount, CalPoint{name, 1.5});
  points[1] = {meter, 0};
  EXPECT_EQ(link.SendCalPoints(points.data(), serial), 0);
  DeviceInfo info;
  ASSERT_TRUE(running.server.store().Device(serial, &info));
  EXPECT_EQ(info.serial, serial);
  ASSERT_EQ(info.macs.size(), 1u);
  EXPECT_EQ(info.macs[0], mac);  // the MAC belongs to the device of its connection
  ASSERT_EQ(info.results.size(), 1u);
  EXPECT_NE(info.results[0].find("00001702 test {Open Tavrick: Passed;Serial Number: Passed}"), std::string::npos);
  ASSERT_EQ(info.calPoints.size(), 43u);
  EXPECT_EQ(info.calPoints[0], "Vs Gain:1.500000000");
  EXPECT_EQ(info.calPoints[1], "Meter Name: HP34401A");
  // The connect step left the link in the context, and deleting it ends that connection before a
  // second one is opened.
  delete context.server;

  // A MAC asked for before any serial number belongs to the device whose
  // identifier the connection reports next.
  TestServerLink other;
  // The next MAC in sequence goes out with no serial requested first. The quick results for device
  // 0x1234 then tie that MAC to 0x1234.
  ASSERT_EQ(other.Connect(kLogin), 0);
  ASSERT_EQ(other.RequestMac(&mac), 0);
  EXPECT_EQ(mac, 0x0A7CE3002002u);
  EXPECT_EQ(other.SendQuickTestResults(texts, 1, 0x1234), 0);
  ASSERT_TRUE(running.server.store().Device(0x1234, &info));
  ASSERT_EQ(info.macs.size(), 1u);
  EXPECT_EQ(info.macs[0], mac);
}

// Runs the server program through the shell and collects its standard output. exitCode is written
// only when popen succeeds, and it is -1 when the program did not exit normally.
std::string RunCommand(const std::string& arguments, int* exitCode) {
  std::string command = std::string(TKTEST_BIN_DIR) + "/testserver/tktest-server " + arguments;
  FILE* pipe = popen(command.c_str(), "r");
  std::string output;
  if (pipe == nullptr) return output;
  char chunk[512];
  while (fgets(chunk, sizeof(chunk), pipe) != nullptr) output += chunk;
  int status = pclose(pipe);
  *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return output;
}

// The listing and the device view, as text and as JSON, read from the
// database of a running server.
TEST_P(TestServerOn, DevicesAndShowCommands) {
  ServerOptions options = Options();
  RunningServer running(options);
  TestServerLink link;
  ASSERT_EQ(link.Connect(kLogin), 0);
  uint64_t serial = 0, mac = 0;
  ASSERT_EQ(link.RequestSerialNumber(&serial), 0);
  ASSERT_EQ(link.RequestMac(&mac), 0);
  const char* texts[] = {"Vmux : Passed : say \"12 V\""};
  ASSERT_EQ(link.SendTestResults(texts, 1, serial), 0);
  char name[] = "Vs Gain";
  std::vector<CalPoint> points(kCalPointCount, CalPoint{name, 1.5});
  ASSERT_EQ(link.SendCalPoints(points.data(), serial), 0);

  int code = -1;
  std::string db = " --db " + options.db;
  // One line per device: the identifier as 16 upper-case hex digits, then serial, first MAC and
  // counts. 43 is the number of calibration points sent above.
  EXPECT_EQ(RunCommand("devices" + db, &code), "0x000000001C03C892 serial 470010002 mac 0A7CE3002001 results 1 cal 43\n");
  EXPECT_EQ(code, 0);
  EXPECT_EQ(RunCommand("devices --json" + db, &code),
            "[{\"id\":\"0x000000001C03C892\",\"serial\":470010002,\"mac\":\"0A7CE3002001\",\"results\":1,"
            "\"calPoints\":43}]\n");
  // show accepts a decimal serial here and the hex identifier below; both name the same device
  // 0x1C03C892. In JSON, the quotes inside the result text are escaped.
  std::string text = RunCommand("show 470010002" + db, &code);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(text.rfind("device 0x000000001C03C892\nserial 470010002\nmac 0A7CE3002001\nresult ", 0), 0u) << text;
  EXPECT_NE(text.find(" 00001702 test {Vmux : Passed : say \"12 V\"}\ncal Vs Gain:1.500000000\n"), std::string::npos)
      << text;
  std::string json = RunCommand("show 0x1C03C892 --json" + db, &code);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(json.rfind("{\"id\":\"0x000000001C03C892\",\"serial\":470010002,\"macs\":[\"0A7CE3002001\"],"
                       "\"results\":[\"",
                       0),
            0u)
      << json;
  EXPECT_NE(json.find("00001702 test {Vmux : Passed : say \\\"12 V\\\"}\"],\"calPoints\":[\"Vs Gain:1.500000000\","),
            std::string::npos)
      << json;
  // A serial with no device makes show exit with 1.
  RunCommand("show 470010003" + db, &code);  // no such device
  EXPECT_EQ(code, 1);
}

// Passwords are per station. 0x1702 now has another one, so the good login is refused, while
// 0x2000 logs in with the old password.
TEST_P(TestServerOn, WrongLoginIsRefusedAndNothingElseServed) {
  ServerOptions options = Options();
  options.stations[0x00001702] = 0x11111111;  // this station has another password
  options.stations[0x00002000] = 0x3C61E92F;
  RunningServer running(options);
  StepContext context;
  StepConnectToServer(&context);
  EXPECT_EQ(context.EL, kLevelFatal);
  EXPECT_STREQ(context.Msg, "Connection Error (401)");
  delete context.server;
  RawClient client(running.server.port());
  // The login and a serial request go in one write. The server answers 401 and closes without
  // serving the second line, and the empty AllSerials shows that no number was allocated.
  client.Send(std::string(kGoodLogin) + "\r\nserial\r\n");
  EXPECT_EQ(client.Line(), "401\r\n");
  EXPECT_EQ(client.Line(), "");  // closed: the serial request was not served
  EXPECT_TRUE(running.server.store().AllSerials().empty());
  RawClient other(running.server.port());
  EXPECT_EQ(other.Ask("ID TKTestQ5 0.65 TKTJ:00002000 PW:3C61E92F"), "200\r\n");
}

// The statuses checked here: 403 before login, 404 for an unknown command, 400 for a malformed
// line and 413 for an over-long one.
TEST_P(TestServerOn, FaultyLinesGetTheirStatusAndOthersAreServed) {
  RunningServer running(Options());
  RawClient bad(running.server.port());
  EXPECT_EQ(bad.Ask("serial"), "403\r\n");  // before login
  EXPECT_EQ(bad.Ask("test 0x000000001c03c892 {x}"), "403\r\n");
  EXPECT_EQ(bad.Ask(kGoodLogin), "200\r\n");
  EXPECT_EQ(bad.Ask("hello"), "404\r\n");
  EXPECT_EQ(bad.Ask("test 0x1c03c892 {x}"), "400\r\n");  // identifier not 16 digits
  EXPECT_EQ(bad.Ask("test 0x000000001c03c892 x"), "400\r\n");
  EXPECT_EQ(bad.Ask("serial 5"), "400\r\n");
  // An endless line: the refusal comes while it is still being sent.
  bad.Send(std::string(kMaxLineLength + 100, 'A'));
  EXPECT_EQ(bad.Line(), "413\r\n");
  // Meanwhile another station is served.
  TestServerLink link;
  ASSERT_EQ(link.Connect(kLogin), 0);
  uint64_t serial = 0;
  EXPECT_EQ(link.RequestSerialNumber(&serial), 0);
  EXPECT_EQ(serial, 470010002u);
  // The rest of the refused line, up to its CR LF, is discarded. The next serial is 0x1C03C893
  // (470010003), the one after the other link's 470010002, so all connections draw from one
  // counter.
  bad.Send(std::string(50000, 'B'));
  bad.Send("\r\n");
  // After the end of the refused line the connection serves again.
  EXPECT_EQ(bad.Ask("serial"), "200 0x1C03C893\r\n");
}

// Both bounds are inclusive: serials 10, 11 and 12 go out, and the MAC range holds the single
// value 0xAA. A refused request leaves the output untouched, as the 7 shows.
TEST_P(TestServerOn, ExhaustedRangesHaveTheirOwnStatus) {
  ServerOptions options = Options();
  options.serials = {10, 12};
  options.macs = {0xAA, 0xAA};
  RunningServer running(options);
  TestServerLink link;
  ASSERT_EQ(link.Connect(kLogin), 0);
  uint64_t value = 0;
  for (uint64_t expected = 10; expected <= 12; ++expected) {
    ASSERT_EQ(link.RequestSerialNumber(&value), 0);
    EXPECT_EQ(value, expected);
  }
  value = 7;
  EXPECT_EQ(link.RequestSerialNumber(&value), kStatusExhausted);
  EXPECT_EQ(value, 7u);
  EXPECT_EQ(link.RequestMac(&value), 0);
  EXPECT_EQ(value, 0xAAu);
  EXPECT_EQ(link.RequestMac(&value), kStatusExhausted);
  EXPECT_EQ(link.RequestSerialNumber(&value), kStatusExhausted);  // still connected and refusing
}

// 16 × 200 = 3200 distinct values, with the smallest 470010002 and the largest 470010002 + 3199.
// Together these show a gapless run with no duplicates across concurrent connections.
TEST_P(TestServerOn, SixteenStationsGetDistinctSerials) {
  RunningServer running(Options());
  constexpr int kStations = 16, kEach = 200;
  std::vector<std::vector<uint64_t>> got(kStations);
  std::vector<int> failures(kStations, 0);
  std::vector<std::thread> threads;
  for (int s = 0; s < kStations; ++s) {
    threads.emplace_back([&, s] {
      TestServerLink link;
      if (link.Connect(kLogin) != 0) {
        failures[s] = kEach;
        return;
      }
      for (int i = 0; i < kEach; ++i) {
        uint64_t serial = 0;
        if (link.RequestSerialNumber(&serial) == 0) got[s].push_back(serial);
        else ++failures[s];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<uint64_t> distinct;
  for (int s = 0; s < kStations; ++s) {
    EXPECT_EQ(failures[s], 0);
    distinct.insert(got[s].begin(), got[s].end());
  }
  EXPECT_EQ(distinct.size(), 3200u);
  EXPECT_EQ(*distinct.begin(), 470010002u);
  EXPECT_EQ(*distinct.rbegin(), 470010002u + 3199);
}

// The server as a process of its own, so that it can be killed.
struct ServerProcess {
  // Forks and execs the server with its standard output on a pipe. The parent reads the first line
  // and takes the digits after its last colon as the port. If exec fails, the child exits with
  // 127, the pipe reaches end of file and the port stays 0.
  pid_t pid = -1;
  int port = 0;
  explicit ServerProcess(const std::string& db) {
    int pipeFds[2];
    EXPECT_EQ(pipe(pipeFds), 0);
    pid = fork();
    if (pid == 0) {
      dup2(pipeFds[1], 1);
      close(pipeFds[0]);
      std::string program = std::string(TKTEST_BIN_DIR) + "/testserver/tktest-server";
      execl(program.c_str(), program.c_str(), "serve", "--listen", "127.0.0.1:0", "--db", db.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    // Closing the parent's write end lets read see end of file if the child dies before writing a
    // line.
    close(pipeFds[1]);
    std::string line;
    char c;
    while (read(pipeFds[0], &c, 1) == 1 && c != '\n') line += c;
    close(pipeFds[0]);
    size_t colon = line.rfind(':');
    EXPECT_NE(colon, std::string::npos) << line;
    if (colon != std::string::npos) port = atoi(line.c_str() + colon + 1);
  }
  // Sends the signal and reaps the child. The wait status it returns is checked with WIFSIGNALED
  // or WIFEXITED.
  int Signal(int signal) {
    kill(pid, signal);
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
  }
};

// Shared between the load threads and the test thread. mutex guards both vectors, and changed is
// notified after each acknowledged serial.
struct Acknowledged {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<uint64_t> serials;  // acknowledged serial numbers
  std::vector<uint64_t> results;  // devices whose result line was acknowledged
};

// 16 stations: each asks for a serial number and reports a result line for it,
// until it has done `each` or the server goes away.
void Load(int each, Acknowledged* acked) {
  std::vector<std::thread> threads;
  for (int s = 0; s < 16; ++s) {
    threads.emplace_back([=] {
      TestServerLink link;
      if (link.Connect(kLogin) != 0) return;
      for (int i = 0; i < each; ++i) {
        uint64_t serial = 0;
        if (link.RequestSerialNumber(&serial) != 0) return;
        {
          std::lock_guard<std::mutex> lock(acked->mutex);
          acked->serials.push_back(serial);
        }
        acked->changed.notify_all();
        std::string text = "Serial Number: Passed " + std::to_string(serial);
        const char* texts[] = {text.c_str()};
        if (link.SendQuickTestResults(texts, 1, serial) != 0) return;
        std::lock_guard<std::mutex> lock(acked->mutex);
        acked->results.push_back(serial);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
}

// The kill comes once at least 400 serials are acknowledged, and the load then winds down through
// failed requests. A second server on the same store serves 16 × 20 = 320 more. Every acknowledged
// serial must be stored and unique, and every acknowledged result must be present exactly once.
TEST_P(TestServerOn, KilledMidLoadLosesNothingAcknowledged) {
  std::string db = NewStore();
  Acknowledged acked;
  {
    ServerProcess first(db);
    ASSERT_GT(first.port, 0);
    PointLinkAt(first.port);
    std::thread load([&] { Load(200, &acked); });
    {
      std::unique_lock<std::mutex> lock(acked.mutex);
      acked.changed.wait(lock, [&] { return acked.serials.size() >= 400; });
    }
    int status = first.Signal(SIGKILL);
    EXPECT_TRUE(WIFSIGNALED(status));
    load.join();
  }
  size_t beforeRestart = acked.serials.size();
  EXPECT_LT(beforeRestart, 3200u);  // the kill really came in the middle
  {
    ServerProcess second(db);
    ASSERT_GT(second.port, 0);
    PointLinkAt(second.port);
    Load(20, &acked);
    // Unlike SIGKILL, SIGTERM must end the server with exit status 0.
    int status = second.Signal(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(acked.serials.size(), beforeRestart + 16 * 20);
  std::set<uint64_t> distinct(acked.serials.begin(), acked.serials.end());
  EXPECT_EQ(distinct.size(), acked.serials.size());  // never handed out twice
  std::string error;
  std::unique_ptr<Store> store = OpenStore(db, &error);
  ASSERT_TRUE(store) << error;
  std::vector<uint64_t> stored = store->AllSerials();
  std::set<uint64_t> storedSet(stored.begin(), stored.end());
  for (uint64_t serial : acked.serials) EXPECT_TRUE(storedSet.count(serial)) << serial;
  // Quick results were sent with the serial as the device identifier, so each acknowledged serial
  // is looked up as a device.
  for (uint64_t device : acked.results) {
    DeviceInfo info;
    ASSERT_TRUE(store->Device(device, &info));
    ASSERT_EQ(info.results.size(), 1u) << device;
    EXPECT_NE(info.results[0].find("qtest {Serial Number: Passed " + std::to_string(device) + "}"),
              std::string::npos);
  }
  // The show command reads the same file.
  ASSERT_FALSE(acked.results.empty());
  // The show command is run on the same store as a separate process. A pclose status of 0 means it
  // exited with 0.
  std::string command = std::string(TKTEST_BIN_DIR) + "/testserver/tktest-server show " +
                        std::to_string(acked.results[0]) + " --db " + db + " --json";
  FILE* show = popen(command.c_str(), "r");
  ASSERT_NE(show, nullptr);
  std::string output;
  char chunk[512];
  while (fgets(chunk, sizeof(chunk), show) != nullptr) output += chunk;
  EXPECT_EQ(pclose(show), 0);
  EXPECT_NE(output.find("\"serial\":" + std::to_string(acked.results[0]) + ","), std::string::npos) << output;
  EXPECT_NE(output.find("Serial Number: Passed " + std::to_string(acked.results[0])), std::string::npos);
}

}  // namespace

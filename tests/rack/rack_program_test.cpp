// tktest-rack as a program, with the real station program: stations that
// find no device end within a second (a refused connection), stations whose
// device never answers stay in "Open Tavrick" for many seconds (a listener
// that accepts and stays silent). The live display is read on a real
// pseudo-terminal as drawn.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "rack/rack_pty.h"
#include "support/child_process.h"

namespace fs = std::filesystem;

namespace {

std::string BinPath(const std::string& relative) { return std::string(TKTEST_BIN_DIR) + "/" + relative; }

// A device that takes the connection and never answers.
class SilentDevice {
 public:
  SilentDevice() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(fd_, (sockaddr*)&address, length);
    listen(fd_, 16);
    getsockname(fd_, (sockaddr*)&address, &length);
    port_ = ntohs(address.sin_port);
  }
  ~SilentDevice() { close(fd_); }
  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

struct Fixture {
  std::string name;
  std::string endpoint;
  std::string extra = "";  // more settings lines
};

class RackProgram : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.Root().empty()); }

  // The rack file; each fixture's folder is made, except "missing".
  std::string WriteRack(const std::vector<Fixture>& fixtures) {
    std::string text = "station = \"" + BinPath("station/tktest") + "\"\n";
    int meter = 0;
    for (const Fixture& f : fixtures) {
      if (f.name != "missing") fs::create_directories(dir_.Path(f.name));
      text += "\n[[fixture]]\nname = \"" + f.name + "\"\nfolder = \"" + f.name + "\"\n[fixture.settings]\n" +
              "TKM_USB_ENDPOINT = \"" + f.endpoint + "\"\nTKTEST_COM1 = \"" + dir_.Path("no-meter" + std::to_string(meter++)) +
              "\"\nTKTEST_SERVER = \"127.0.0.1:" + std::to_string(UnusedPort()) + "\"\n" + f.extra;
    }
    WriteFileText(dir_.Path("rack.toml"), text);
    return dir_.Path("rack.toml");
  }

  static std::string Refused() { return "127.0.0.1:" + std::to_string(UnusedPort()); }
  // Long waits on the silent device (about 20 s before the station gives up).
  static std::string Slow() { return "TKM_REPLY_TIMEOUT_MS = 3000\n"; }

  static std::vector<std::string> Logs(const std::string& folder) {
    std::vector<std::string> logs;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder + "/console", ec)) logs.push_back(entry.path().string());
    return logs;
  }

  TempDir dir_{"rack-program"};
};

TEST_F(RackProgram, OnceGivesOneSummaryLinePerFixtureAndKeepsEachConsole) {
  // The rack's own value of a station setting does not reach the stations.
  fs::create_directories(dir_.Path("elsewhere"));
  std::string rack = WriteRack({{"bay1", Refused()}, {"bay2", Refused()}, {"missing", Refused()}});
  ChildProcess program;
  ASSERT_TRUE(program.Start({.argv = {BinPath("tools/rack/tktest-rack"), "--once", rack},
                             .env = {"TKTEST_RECORD_DIR=" + dir_.Path("elsewhere")},
                             .outPath = dir_.Path("rack.out"),
                             .errPath = dir_.Path("rack.err")}));
  ASSERT_TRUE(program.Wait(30000));
  EXPECT_EQ(program.ExitCode(), 1);
  std::string out = ReadFileText(dir_.Path("rack.out"));
  EXPECT_NE(out.find("\nbay1: ** Failed ** Open Tavrick: Fatal: No Tavricks found (1227)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\nbay2: ** Failed ** Open Tavrick: Fatal: No Tavricks found (1227)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\nmissing: ** Failed ** no working folder " + dir_.Path("missing")), std::string::npos) << out;
  // Not a terminal: one line per change, the row being run among them.
  EXPECT_NE(out.find("[1] bay1     running  2/32 Open Tavrick"), std::string::npos) << out;
  EXPECT_NE(out.find("[2] bay2     failed"), std::string::npos) << out;

  for (const std::string name : {"bay1", "bay2"}) {
    std::vector<std::string> logs = Logs(dir_.Path(name));
    ASSERT_EQ(logs.size(), 1u) << name;
    std::string log = ReadFileText(logs[0]);
    EXPECT_EQ(log.rfind("TKM Version = ", 0), 0u) << log.substr(0, 80);
    EXPECT_EQ(log.substr(log.size() - 26), "Press Enter key to contine");
    // The station's records went to its default folder in the fixture's folder.
    EXPECT_FALSE(fs::is_empty(dir_.Path(name) + "/records")) << name;
  }
  EXPECT_TRUE(fs::is_empty(dir_.Path("elsewhere")));
}

TEST_F(RackProgram, KeysStartFixturesOnceAndCtrlCStopsThemAll) {
  SilentDevice one, two;
  std::string rack = WriteRack({{"bay1", one.Endpoint(), Slow()}, {"bay2", two.Endpoint(), Slow()}});
  PtyProgram program;
  ASSERT_TRUE(program.Start({BinPath("tools/rack/tktest-rack"), rack}, {}));
  ASSERT_TRUE(WaitForScreen(program, 10000, [](const std::vector<std::string>& s) {
    return ScreenLine(s, "[2] bay2").find("idle") != std::string::npos;
  })) << program.Output();

  program.Type("1");
  ASSERT_TRUE(WaitForScreen(program, 10000, [](const std::vector<std::string>& s) {
    return ScreenLine(s, "[1] bay1").find("running  2/32 Open Tavrick") != std::string::npos;
  })) << program.Output();
  // A second press while it runs starts nothing.
  program.Type("1");
  EXPECT_TRUE(WaitForScreen(program, 5000, [](const std::vector<std::string>& s) {
    return ScreenLine(s, "bay1 is running") != "";
  })) << program.Output();
  std::vector<std::string> screen = Screen(program.Output());
  EXPECT_NE(ScreenLine(screen, "[2] bay2").find("idle"), std::string::npos);
  EXPECT_EQ(ChildrenOf(program.Pid()).size(), 1u);

  // Enter: every fixture that is not running.
  program.Type("\r");
  ASSERT_TRUE(WaitForScreen(program, 10000, [](const std::vector<std::string>& s) {
    return ScreenLine(s, "[2] bay2").find("running  2/32 Open Tavrick") != std::string::npos;
  })) << program.Output();
  std::vector<pid_t> stations = ChildrenOf(program.Pid());
  EXPECT_EQ(stations.size(), 2u);
  // The screen is redrawn in place: one line per fixture, elapsed time going on.
  screen = Screen(program.Output());
  EXPECT_EQ(std::count_if(screen.begin(), screen.end(), [](const std::string& l) { return l.rfind("[1] ", 0) == 0; }), 1);
  EXPECT_TRUE(WaitForScreen(program, 5000, [](const std::vector<std::string>& s) {
    return ScreenLine(s, "[1] bay1").find("0:02") != std::string::npos;
  })) << program.Output();

  // Ctrl-C on the terminal: the stations are stopped and waited for.
  program.Type("\x03");
  int status = 0;
  ASSERT_TRUE(program.Wait(20000, &status)) << program.Output();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
  for (pid_t station : stations) EXPECT_NE(kill(station, 0), 0) << "station " << station << " still there";
  screen = Screen(program.Output());
  EXPECT_NE(ScreenLine(screen, "[1] bay1").find("stopped"), std::string::npos) << program.Output();
  EXPECT_NE(ScreenLine(screen, "bay1: stopped during Open Tavrick"), "") << program.Output();
  EXPECT_NE(ScreenLine(screen, "bay2: stopped during Open Tavrick"), "") << program.Output();
  // Each run's console ends where the stop came.
  std::vector<std::string> logs = Logs(dir_.Path("bay1"));
  ASSERT_EQ(logs.size(), 1u);
  std::string log = ReadFileText(logs[0]);
  EXPECT_NE(log.find(" Open Tavrick                Running"), std::string::npos);
  EXPECT_EQ(log.find("Press Enter"), std::string::npos);
}

TEST_F(RackProgram, KilledStationIsShownAndTheOthersGoOn) {
  SilentDevice one, two;
  // bay2 gives up on its silent device after a few seconds by itself.
  std::string rack = WriteRack({{"bay1", one.Endpoint(), Slow()},
                                {"bay2", two.Endpoint(), "TKM_REPLY_TIMEOUT_MS = 200\nTKM_RECONNECT_MS = 0\n"}});
  ChildProcess program;
  ASSERT_TRUE(program.Start({.argv = {BinPath("tools/rack/tktest-rack"), "--once", rack},
                             .outPath = dir_.Path("rack.out"),
                             .errPath = dir_.Path("rack.err")}));
  std::string running = WaitForLine(dir_.Path("rack.out"), "[1] bay1  running  2/32", 10000, &program);
  ASSERT_FALSE(running.empty()) << ReadFileText(dir_.Path("rack.out"));
  std::vector<pid_t> stations = ChildrenOf(program.Pid());
  ASSERT_FALSE(stations.empty());
  // The first station started is bay1's.
  std::sort(stations.begin(), stations.end());
  ASSERT_EQ(kill(stations[0], SIGKILL), 0);
  ASSERT_TRUE(program.Wait(50000));
  EXPECT_EQ(program.ExitCode(), 1);
  std::string out = ReadFileText(dir_.Path("rack.out"));
  EXPECT_NE(out.find("\nbay1: ** Failed ** station ended by SIGKILL during Open Tavrick\n"), std::string::npos) << out;
  // bay2 ran to its own end.
  EXPECT_NE(out.find("\nbay2: ** Failed ** Open Tavrick: Fatal: "), std::string::npos) << out;
}

TEST_F(RackProgram, CommandsFromAFileStartWhatTheyNameThenTheRackEnds) {
  std::string rack = WriteRack({{"bay1", Refused()}, {"bay2", Refused()}, {"bay3", Refused()}});
  // By name and by key; an unknown name is said; bay2 is never asked for.
  WriteFileText(dir_.Path("commands"), "bay1\r\nbay9\n3\n");
  ChildProcess program;
  ASSERT_TRUE(program.Start({.argv = {BinPath("tools/rack/tktest-rack"), rack},
                             .stdinPath = dir_.Path("commands"),
                             .outPath = dir_.Path("rack.out")}));
  ASSERT_TRUE(program.Wait(30000));
  EXPECT_EQ(program.ExitCode(), 1);
  std::string out = ReadFileText(dir_.Path("rack.out"));
  EXPECT_NE(out.find("\nrack: no fixture 'bay9'\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\nbay1: ** Failed ** Open Tavrick"), std::string::npos) << out;
  EXPECT_NE(out.find("\nbay3: ** Failed ** Open Tavrick"), std::string::npos) << out;
  EXPECT_EQ(out.find("\nbay2: "), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(dir_.Path("bay2") + "/console"));
}

TEST_F(RackProgram, RefusesABadRackFileOrAMissingStation) {
  WriteFileText(dir_.Path("bad.toml"), "[[fixture]]\nname = \"a\"\nfolder = \"a\"\ncolour = \"red\"\n");
  ChildProcess program;
  ASSERT_TRUE(program.Start({.argv = {BinPath("tools/rack/tktest-rack"), "--once", dir_.Path("bad.toml")},
                             .outPath = dir_.Path("bad.out")}));
  ASSERT_TRUE(program.Wait(10000));
  EXPECT_EQ(program.ExitCode(), 2);
  EXPECT_EQ(ReadFileText(dir_.Path("bad.out")),
            "tktest-rack: " + dir_.Path("bad.toml") + ":4: unknown key 'colour' (known: name, folder, settings)\n");

  WriteFileText(dir_.Path("nostation.toml"), "station = \"no-such-tktest\"\n[[fixture]]\nname = \"a\"\nfolder = \"a\"\n");
  ChildProcess second;
  ASSERT_TRUE(second.Start({.argv = {BinPath("tools/rack/tktest-rack"), "--once", dir_.Path("nostation.toml")},
                            .outPath = dir_.Path("nostation.out")}));
  ASSERT_TRUE(second.Wait(10000));
  EXPECT_EQ(second.ExitCode(), 2);
  EXPECT_NE(ReadFileText(dir_.Path("nostation.out")).find("no station program at " + dir_.Path("no-such-tktest")),
            std::string::npos);
}

}  // namespace

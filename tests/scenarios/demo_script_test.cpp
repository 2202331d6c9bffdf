// The README's main-job command, scripts/demo.sh, on the build in place: a
// whole run ends with every row passed and shows what the test server
// stored; Ctrl-C in the middle of the run leaves no process behind.
//
// Every process the script starts inherits a marker in its environment, so
// that whatever survives it can be found in /proc.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"

namespace {

// Processes whose environment holds NAME=value.
std::vector<pid_t> ProcessesWithEnv(const std::string& entry) {
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* e = readdir(proc)) {
    char* end = nullptr;
    long pid = strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || pid == getpid()) continue;
    std::string env = ReadFileText("/proc/" + std::string(e->d_name) + "/environ");
    size_t at = 0;
    while (at < env.size()) {
      size_t zero = env.find('\0', at);
      if (zero == std::string::npos) zero = env.size();
      if (env.compare(at, zero - at, entry) == 0) {
        found.push_back(static_cast<pid_t>(pid));
        break;
      }
      at = zero + 1;
    }
  }
  closedir(proc);
  return found;
}

std::string Describe(const std::vector<pid_t>& pids) {
  std::string text;
  for (pid_t pid : pids) {
    std::string command = ReadFileText("/proc/" + std::to_string(pid) + "/cmdline");
    for (char& c : command)
      if (c == '\0') c = ' ';
    text += std::to_string(pid) + ": " + command + "\n";
  }
  return text;
}

class DemoScript : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.Root().empty());
    marker_ = "TKTEST_DEMO_MARK=" + std::to_string(getpid()) + "-" + dir_.Root();
  }

  void TearDown() override {
    demo_.Stop(5000);
    // Nothing the script started may outlive it; what does is listed and ended.
    std::vector<pid_t> left = Survivors(5000);
    EXPECT_TRUE(left.empty()) << "still running after the demo:\n" << Describe(left);
    for (pid_t pid : left) kill(pid, SIGKILL);
  }

  void StartDemo(bool keep = false, std::vector<std::string> more = {}) {
    std::vector<std::string> argv = {"/bin/bash", std::string(TKTEST_SOURCE_DIR) + "/scripts/demo.sh"};
    if (keep) argv.push_back("--keep");
    argv.insert(argv.end(), more.begin(), more.end());
    ASSERT_TRUE(demo_.Start({.argv = argv,
                             .env = {"TKTEST_DEMO_BUILD=0", std::string("TKTEST_BUILD_DIR=") + TKTEST_BIN_DIR,
                                     "TMPDIR=" + dir_.Root(), marker_},
                             .outPath = dir_.Path("demo.out")}));
  }

  // Waits up to timeoutMs for the marked processes to be gone; returns those left.
  std::vector<pid_t> Survivors(int timeoutMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      std::vector<pid_t> left = ProcessesWithEnv(marker_);
      if (left.empty() || std::chrono::steady_clock::now() >= end) return left;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // Entries the demo left in its temporary folder (its own directory).
  int TempEntries() {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.Root()))
      count += entry.path().filename().string().rfind("tktest-demo.", 0) == 0;
    return count;
  }

  TempDir dir_{"tktest-demo-test"};
  std::string marker_;
  ChildProcess demo_;
};

// With --keep the dashboard stays up after the run and shows it; Ctrl-C
// then ends the demo with the run's exit code.
TEST_F(DemoScript, RunsAGoodStationToPassedAndShowsTheStore) {
  StartDemo(true);
  std::string kept = WaitForLine(dir_.Path("demo.out"), "== Dashboard: http://", 300000, &demo_);
  ASSERT_FALSE(kept.empty()) << ReadFileText(dir_.Path("demo.out"));
  std::string address = kept.substr(kept.find("http://") + 7);
  address = address.substr(0, address.find('/'));
  httplib::Client dashboard(address.substr(0, address.find(':')), std::stoi(address.substr(address.find(':') + 1)));
  httplib::Result runs = dashboard.Get("/api/runs");
  ASSERT_TRUE(runs);
  nlohmann::json stored = nlohmann::json::parse(runs->body)["runs"];
  ASSERT_EQ(stored.size(), 1u) << runs->body;
  EXPECT_EQ(stored[0]["device"], 470010002u);
  EXPECT_EQ(stored[0]["passed"], true);
  httplib::Result device = dashboard.Get("/api/devices/470010002");
  ASSERT_TRUE(device);
  nlohmann::json history = nlohmann::json::parse(device->body);
  EXPECT_EQ(history["runs"][0]["rows"].size(), 30u);  // a calibration run reports all rows but the last two
  ASSERT_EQ(history["calibrations"].size(), 1u);
  EXPECT_EQ(history["calibrations"][0]["points"].size(), 43u);
  httplib::Result page = dashboard.Get("/devices/470010002");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  demo_.Signal(SIGINT);
  ASSERT_TRUE(demo_.Wait(20000)) << "the demo did not end on Ctrl-C";
  std::string out = ReadFileText(dir_.Path("demo.out"));
  EXPECT_EQ(demo_.ExitCode(), 0) << out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
  EXPECT_NE(out.find("Dashboard: http://127.0.0.1:"), std::string::npos);
  EXPECT_NE(out.find("Overall Result:           ** Passed **"), std::string::npos);
  EXPECT_NE(out.find("== Result: 32 of 32 rows Passed, overall ** Passed ** =="), std::string::npos);
  // tktest-server show for the device: its report line and the 43 points.
  EXPECT_NE(out.find("== What the test server stored for device 470010002 =="), std::string::npos);
  EXPECT_NE(out.find("\ndevice 0x000000001C03C892\n"), std::string::npos);
  EXPECT_NE(out.find("\nresult "), std::string::npos);
  size_t points = 0;
  for (size_t at = out.find("\ncal "); at != std::string::npos; at = out.find("\ncal ", at + 1)) ++points;
  EXPECT_EQ(points, 43u);
  EXPECT_EQ(TempEntries(), 0);
}

// Ctrl-C: SIGINT to the terminal's foreground process group, the script's.
// At each moment, whatever has been started is stopped.
TEST_F(DemoScript, CtrlCAtAnyPointLeavesNothingRunning) {
  struct Moment {
    const char* line;                   // interrupt once the demo printed this
    std::vector<std::string> programs;  // what runs by then
  };
  const Moment moments[] = {
      {"== Virtual bench", {"tktest-server serve"}},
      {"Running Test", {"tktest-server serve", "tktest-bench", "station/tktest"}},
  };
  for (const Moment& moment : moments) {
    SCOPED_TRACE(moment.line);
    StartDemo();
    ASSERT_FALSE(WaitForLine(dir_.Path("demo.out"), moment.line, 60000, &demo_).empty())
        << ReadFileText(dir_.Path("demo.out"));
    std::string names = Describe(ProcessesWithEnv(marker_));
    for (const std::string& program : moment.programs) EXPECT_NE(names.find(program), std::string::npos) << names;
    demo_.Signal(SIGINT);
    ASSERT_TRUE(demo_.Wait(20000)) << "the demo did not end on SIGINT";
    EXPECT_EQ(demo_.ExitCode(), 130);
    std::vector<pid_t> left = Survivors(5000);
    EXPECT_TRUE(left.empty()) << Describe(left);
    EXPECT_EQ(TempEntries(), 0);
    for (pid_t pid : left) kill(pid, SIGKILL);
    unlink(dir_.Path("demo.out").c_str());
  }
}

// A rack: three benches, one server, tktest-rack --once; its summary gives
// each fixture's verdict and the serial number the server handed out.
TEST_F(DemoScript, FixturesRunARackOnceAndSumUp) {
  StartDemo(false, {"--fixtures", "3"});
  ASSERT_TRUE(demo_.Wait(400000)) << ReadFileText(dir_.Path("demo.out"));
  std::string out = ReadFileText(dir_.Path("demo.out"));
  EXPECT_EQ(demo_.ExitCode(), 0) << out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
  std::vector<std::string> serials;
  for (int i = 1; i <= 3; ++i) {
    std::string tag = "\nfixture" + std::to_string(i) + ": ** Passed ** ";
    size_t at = out.find(tag);
    ASSERT_NE(at, std::string::npos) << out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
    serials.push_back(out.substr(at + tag.size(), out.find('\n', at + 1) - at - tag.size()));
  }
  // New devices: the numbers the server hands out first, one each.
  std::sort(serials.begin(), serials.end());
  EXPECT_EQ(serials, (std::vector<std::string>{"470010002", "470010003", "470010004"}));
  EXPECT_EQ(TempEntries(), 0);
}

// Ctrl-C while the rack's stations run: the rack stops them, the script
// stops the benches and the server.
TEST_F(DemoScript, CtrlCDuringTheRackLeavesNothingRunning) {
  StartDemo(false, {"--fixtures", "2"});
  ASSERT_FALSE(WaitForLine(dir_.Path("demo.out"), "[2] fixture2  running  1", 60000, &demo_).empty())
      << ReadFileText(dir_.Path("demo.out"));
  std::string names = Describe(ProcessesWithEnv(marker_));
  EXPECT_NE(names.find("tktest-rack"), std::string::npos) << names;
  EXPECT_NE(names.find("station/tktest"), std::string::npos) << names;
  demo_.Signal(SIGINT);
  ASSERT_TRUE(demo_.Wait(30000)) << "the demo did not end on SIGINT";
  EXPECT_EQ(demo_.ExitCode(), 130);
  std::string out = ReadFileText(dir_.Path("demo.out"));
  EXPECT_NE(out.find("\nfixture1: stopped during "), std::string::npos) << out;
  std::vector<pid_t> left = Survivors(5000);
  EXPECT_TRUE(left.empty()) << Describe(left);
  EXPECT_EQ(TempEntries(), 0);
}

}  // namespace

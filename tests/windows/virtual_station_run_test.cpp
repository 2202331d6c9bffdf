// A whole station run of the Windows build in one process under the virtual
// clock: the station's sequencer against the in-process bench (good Pro
// device, calibration path) on loopback Winsock, the multimeter on the real
// COM port path, and a test server outside the process.
//
// Set up by scripts/windows.sh: COM1 and COM2 are the two ends of a
// null-modem pair (two pseudo-terminals joined on the Linux side); the
// station opens COM1, the bench's meter answers on COM2. TKTEST_SERVER names
// a running tktest-server. TKTEST_RUN_CONSOLE, when set, names a file that
// receives the station's console for comparison with the Linux build's run.
//
// What crosses the null-modem pair (Wine's COM ports, two pseudo-terminals
// and the process joining them) takes real time, while the station's waits
// take none: the meter cannot answer within a sleep as it does on Linux,
// where it sees the station's input queue. So the clock here lets each
// sleep also pass some real time (PeerPacedClock). The station's wait for a
// reading looks at COM1 every millisecond, each look a real millisecond, so
// its 20 s limit is 20 s of real time however late the reply comes; the
// fixed waits before the station reads the meter's identity (200 to 500 ms)
// grant the reply kPeerSliceMs, and the run notes how many identity queries
// it took (2, one per connection, when no reply was late). Sockets (the
// device, the test server) wait in real time anyway.
//
// On Windows itself a virtual null-modem driver would make the pair; under
// Wine the harness joins two pseudo-terminals (COM1 and COM2) with socat.
#include <direct.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "bench/bench.h"
#include "bench/virtual_meter.h"
#include "firmware/image_file.h"
#include "platform/clock.h"
#include "platform/console_capture.h"
#include "sequencer/sequencer.h"
#include "server/test_server_link.h"
#include "support/station_report.h"
#include "temp_tree.h"

namespace {

// Sleeps of kFixedWaitMs and more (the station's waits of 200 to 500 ms
// before it reads the meter's identity) wait kPeerSliceMs for real; shorter
// ones (polling steps, the meter reply's 1 ms looks) as long as they are, at
// most kShortSliceMs.
constexpr uint32_t kFixedWaitMs = 100;
constexpr uint32_t kPeerSliceMs = 50;
constexpr uint32_t kShortSliceMs = 5;

// Virtual time that still lets peers outside the process keep up.
class PeerPacedClock : public VirtualClock {
 public:
  // The real part of a sleep of ms virtual milliseconds.
  static uint32_t RealMs(uint32_t ms) {
    if (ms >= kFixedWaitMs) return kPeerSliceMs;
    return ms < kShortSliceMs ? ms : kShortSliceMs;
  }
  void SleepMs(uint32_t milliseconds) override {
    VirtualClock::SleepMs(milliseconds);
    if (milliseconds > 0) Sleep(RealMs(milliseconds));
  }
};

bool WriteFileBytes(const std::string& path, const std::string& bytes) {
  FILE* file = fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  bool ok = fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  return fclose(file) == 0 && ok;
}

// A new empty directory under the temporary directory.
std::string MakeWorkDir() {
  char base[MAX_PATH];
  if (GetTempPathA(sizeof base, base) == 0) return "";
  for (int i = 0; i < 100; ++i) {
    std::string dir = std::string(base) + "tktest-virtual-run-" + std::to_string(GetCurrentProcessId()) + "-" +
                      std::to_string(i);
    if (CreateDirectoryA(dir.c_str(), nullptr)) return dir;
  }
  return "";
}

class VirtualStationRun : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* server = getenv("TKTEST_SERVER");
    if (server == nullptr || server[0] == 0) GTEST_SKIP() << "no TKTEST_SERVER (scripts/windows.sh starts one)";
    ASSERT_NE(_getcwd(previousDir_, sizeof previousDir_), nullptr);
    dir_ = MakeWorkDir();
    ASSERT_FALSE(dir_.empty());
    ASSERT_EQ(_chdir(dir_.c_str()), 0);
    ASSERT_TRUE(WriteFileBytes("TKTestQ5.cfg",
                               "SSID:TKBench\nPASS:q5-bench-pass\nWireless_IP:127.0.0.3\n"
                               "Wireless_SubNet:255.255.255.0\nWireless_Gateway:127.0.0.1\nWireless_DHCP:0\n"
                               "Ethernet_IP:127.0.0.2\nEthernet_DHCP:0\n"));
    std::string image(128 + 131072, '\x5A');
    BuildImageHeader(100007021, 0.6606f, 131072, reinterpret_cast<uint8_t*>(image.data()));
    ASSERT_TRUE(WriteFileBytes("Q5recovery_6606.bin", image));
  }

  void TearDown() override {
    clock_.ClearSettleHooks();
    if (bench_) bench_->Stop();
    bench_.reset();
    SetConsoleSink(nullptr);
    SetClock(nullptr);
    if (previousDir_[0] != 0) _chdir(previousDir_);
    if (!dir_.empty()) RemoveTree(dir_);
  }

  PeerPacedClock clock_;
  std::unique_ptr<Bench> bench_;
  ConsoleCapture console_;
  std::string dir_;
  char previousDir_[MAX_PATH] = {};
};

TEST_F(VirtualStationRun, GoodProDevicePassesEveryRow) {
  SetClock(&clock_);
  bench_ = std::make_unique<Bench>(std::vector<std::string>{"cal.model=1", "meter.port=COM2"});
  bench_->AttachClock(&clock_);
  ASSERT_EQ(bench_->Start(), 0) << bench_->Error();
  ASSERT_EQ(bench_->MeterPath(), "COM1") << "the meter could not open COM2";
  bench_->ExportStationEnvironment();
  SetConsoleSink(&console_);

  const auto start = std::chrono::steady_clock::now();
  {
    // What the program entry runs; the test server link that the program
    // keeps until it exits is released here, since this process goes on.
    Sequencer sequencer;
    sequencer.Init();
    sequencer.Run();
    delete sequencer.context.server;
  }
  const double wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  SetConsoleSink(nullptr);
  const std::string output = console_.Text();
  if (const char* path = getenv("TKTEST_RUN_CONSOLE"); path != nullptr && path[0] != 0) {
    EXPECT_TRUE(WriteFileBytes(path, output)) << path;
  }

  StationReport report = ParseLastReport(output);
  ASSERT_TRUE(report.found) << output;
  ASSERT_EQ(report.rows.size(), StationStepNames().size());
  for (size_t i = 0; i < report.rows.size(); ++i) {
    EXPECT_EQ(report.rows[i].name, StationStepNames()[i]);
    EXPECT_EQ(report.rows[i].level, "Passed") << report.rows[i].name << ": " << report.rows[i].details;
  }
  EXPECT_EQ(report.overall, "** Passed **");
  // The run's minute of waits passed on the virtual clock, and the meter
  // took every reading over the COM port pair.
  EXPECT_GT(clock_.SleptMs(), 50000);
  EXPECT_GT(bench_->MeterReadings(), 0);
  printf("note: virtual station run: %.1f s of waits (virtual) in %.1f s (wall), %d meter readings, "
         "%d identity queries\n",
         clock_.SleptMs() / 1000.0, wallSeconds, bench_->MeterReadings(),
         bench_->Context().meter->IdentityQueries());
  // The record the run writes to the device's flash.
  std::string record(22, '\0');
  {
    std::lock_guard<std::recursive_mutex> lock(bench_->Device().Mutex());
    bench_->Device().Flash().Read(0x3C6000, reinterpret_cast<uint8_t*>(record.data()), 22);
  }
  EXPECT_EQ(record, "Q5 Manufacturing Info:");
}

}  // namespace

// What the station prints, sends to the server and writes into the device,
// kept for comparison across code changes that must not change any of it.
//
// Each case runs the whole station in this process on the virtual clock
// (from a fixed calendar start) against the in-process bench with one set
// of options: a good device and a range of faults, each ending a different
// step a different way. With TKTEST_RUN_OUTPUTS set to a folder, every case
// writes there NAME.console (the console), NAME.server (every request line
// as the link sent it, with its outcome) and NAME.flash (the device's whole
// flash); two such folders from two builds are compared with diff -r:
//
//   TKTEST_RUN_OUTPUTS=/tmp/before build/tests/run_outputs_test   (old code)
//   TKTEST_RUN_OUTPUTS=/tmp/after build/tests/run_outputs_test    (new code)
//   diff -r /tmp/before /tmp/after
//
// Without the variable the cases are skipped: a dozen whole runs are worth
// their time only when there is something to compare them with.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "record/run_observer.h"
#include "sequencer/sequencer.h"
#include "server/test_server_link.h"
#include "support/bench_fixture.h"
#include "support/child_process.h"
#include "support/station_report.h"
#include "support/station_work_files.h"
#include "testserver/connections/server.h"

namespace {

// 2030-01-01T00:00:00Z: every run starts its virtual clock here.
constexpr int64_t kStartMs = 1893456000000;
constexpr uint32_t kFlashBytes = 4 * 1024 * 1024;

struct OutputCase {
  const char* name;
  std::vector<std::string> options;  // bench options, as for tktest-bench
  bool server = true;                // false: no test server listens
};

const OutputCase kCases[] = {
    {"good_pro", {}},
    {"good_standard", {"identity.pro=0"}},
    {"unprogrammed", {"identity.unprogrammed=1"}},
    {"server_down", {}, false},
    {"wrong_jig", {"jig.type=5"}},
    {"no_jig", {"jig.fitted=0"}},
    {"meter_absent", {"meter.mode=absent"}},
    {"vanishes", {"fault.vanish_after=15000"}},
    {"oscillator", {"analog.diagnostic=2950"}},
    {"diagnostic", {"analog.diagnostic=17"}},
    {"no_balance", {"analog.no_balance=1"}},
    {"supply_low", {"jig.supply_v=4.5"}},
    {"supply_high", {"jig.supply_v=5.7"}},
    {"rails", {"analog.vm_plus=10.5"}},
    {"hot", {"analog.internal_temp_k=312"}},
    {"noisy", {"analog.noise_scale=40"}},
    {"dac_shift", {"analog.dac0_shift_v=0.2"}},
    {"dio_short", {"dio.short=3:4"}},
    {"serial_mismatch", {"identity.serial_record=470010005"}},
    {"old_wifi", {"net.wifi_version=3.0"}},
    {"wifi_never", {"net.wifi_never=1"}},
    {"wifi_wrong_interface", {"net.id_wifi=11"}},
    {"ethernet_down", {"net.eth_down_tries=1000"}},
    {"jig_unreadable", {"jig.i2c_error=1"}},
    {"mac_low", {"identity.mac=0x0A7CE3001000"}},
    {"old_recovery", {"firmware.recovery_version=0.6500"}},
    {"cal_glitch", {"cal.glitch_range=1", "cal.glitch_reads=40", "cal.glitch_volts=0.5"}},
    {"flash_busy", {"fault.flash_busy_at=3,4,5,6,7,8,9,10"}},
    {"read_error", {"fault.error=60052:2301"}},
    {"write_error", {"fault.error=61830:2352:50"}},
    {"cal_drift", {"cal.drift=0.002"}},
    {"calibrated_hot", {"analog.calibrated=1", "analog.internal_temp_k=320"}},
    {"calibrated_dac", {"analog.calibrated=1", "analog.dac1_shift_v=0.002"}},
    {"seed_11_standard", {"identity.pro=0", "analog.seed=11"}},
    {"hardware_version", {"identity.hardware_version=2.157"}},
    {"hardware_id", {"identity.hw_id=8"}},
    {"name_wrong", {"identity.name=Wrong"}},
    {"clock_offset", {"identity.clock_offset=-5"}},
    {"bootstrap_low", {"identity.bootstrap_version=0.93"}},
    {"firmware_other", {"identity.firmware_version=1.0200"}},
    {"chip_74", {"identity.flash_chip=74"}},
    {"chip_unknown", {"identity.flash_chip=70"}},
    {"running_serial_other", {"identity.serial=470010007"}},
    {"unprogrammed_no_server", {"identity.unprogrammed=1"}, false},
    {"unprogrammed_write_error", {"identity.unprogrammed=1", "fault.error=61830:2352:3"}},
    {"wifi_pending", {"net.pending_status=2902", "net.associate_ms=200000"}},
    {"wifi_slow", {"net.associate_ms=12000"}},
    {"ethernet_slow", {"net.eth_down_tries=2"}},
    {"dropped", {"fault.drop_after=3"}},
    {"restarts", {"fault.restart_after=2", "device.restart_ms=1500"}},
    {"stuck_low", {"dio.stuck_low=21"}},
    {"stuck_high", {"dio.stuck_high=3"}},
    {"inhibit_leak", {"dio.inhibit_leak=2"}},
    {"no_jig_stuck", {"jig.fitted=0", "dio.stuck_low=21"}},
    {"jig_i2c", {"jig.i2c_error=2601"}},
    {"name_read_error", {"fault.error=60505:2301"}},
    {"clock_read_error", {"identity.pro=0", "fault.error=61500:2301"}},
    {"open_errors", {"fault.error=4990:2301,48005:2302,43990:2303,30014:2304"}},
    {"version_errors", {"fault.error=60040:2301,60002:2302"}},
    {"dac_read_error", {"fault.error=2:2301:3"}},
    {"noise_read_error", {"fault.error=50030:2301:5"}},
    {"cal_read_error", {"fault.error=50016:2301:300"}},
};

class RunOutputs : public BenchTest, public ::testing::WithParamInterface<OutputCase> {
 protected:
  std::vector<std::string> BaseOptions() override { return {"cal.model=1"}; }

  void SetUp() override {
    const char* out = getenv("TKTEST_RUN_OUTPUTS");
    if (out == nullptr || out[0] == 0) GTEST_SKIP() << "TKTEST_RUN_OUTPUTS is not set";
    outDir_ = out;
    ASSERT_EQ(system(("mkdir -p '" + outDir_ + "'").c_str()), 0);
    ASSERT_FALSE(dir_.Root().empty());
    ASSERT_NE(getcwd(previousDir_, sizeof previousDir_), nullptr);
  }

  void TearDown() override {
    if (server_) server_->Stop();
    BenchTest::TearDown();
    if (previousDir_[0] != 0) {
      ASSERT_EQ(chdir(previousDir_), 0);
    }
  }

  std::string Output(const std::string& suffix) const { return outDir_ + "/" + GetParam().name + suffix; }

  std::string ServerLines() const {
    std::string text;
    const RunObservation& run = CurrentRun();
    for (int k = 0; k < kServerRequestKinds; ++k) {
      const ObservedRequest& request = run.requests[k];
      if (!request.made) continue;
      text += std::string(ServerRequestWord(ServerRequest(k))) + " sent_whole=" + std::to_string(request.sentWhole) +
              " acknowledged=" + std::to_string(request.acknowledged) + " code=" + std::to_string(request.code) +
              " value=" + std::to_string(request.value) + "\n";
      text.append(request.line, request.length);
      text += "\n";
    }
    return text;
  }

  std::string outDir_;
  TempDir dir_{"tktest-run-outputs"};
  char previousDir_[4096] = {};
  std::unique_ptr<TestServer> server_;
};

TEST_P(RunOutputs, Capture) {
  const OutputCase& c = GetParam();
  ASSERT_TRUE(StartBench(c.options, false));
  Clock().Advance(kStartMs - Clock().NowMs());
  ASSERT_EQ(chdir(dir_.Root().c_str()), 0);
  WriteStationWorkFiles();
  if (c.server) {
    server_ = StartStationServer(dir_.Path("server.db"));
    ASSERT_TRUE(server_);
  } else {
    setenv("TKTEST_SERVER", ("127.0.0.1:" + std::to_string(UnusedPort())).c_str(), 1);
  }
  setenv("TKTEST_RECORD_DIR", "off", 1);
  {
    Sequencer sequencer;
    sequencer.Init();
    sequencer.Run();
    delete sequencer.context.server;
  }
  EXPECT_TRUE(ParseLastReport(Console()).found);
  WriteFileText(Output(".console"), Console());
  WriteFileText(Output(".server"), ServerLines());
  std::vector<uint8_t> flash = FlashBytes(0, kFlashBytes);
  WriteFileText(Output(".flash"), std::string(flash.begin(), flash.end()));
}

INSTANTIATE_TEST_SUITE_P(Cases, RunOutputs, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<OutputCase>& info) { return info.param.name; });

}  // namespace

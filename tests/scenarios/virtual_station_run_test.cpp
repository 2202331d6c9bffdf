// A whole station run in one process under the virtual clock: the station's
// sequencer against the in-process bench (good Pro device, calibration
// path, multimeter on a pseudo-terminal) and the in-process test server, over
// real sockets. The run's minute of waits takes no wall time, so this one
// also runs in the sanitizer pass (the process scenarios do not).
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "sequencer/sequencer.h"
#include "server/test_server_link.h"
#include "support/bench_fixture.h"
#include "support/child_process.h"
#include "support/station_work_files.h"
#include "support/station_report.h"
#include "testserver/connections/server.h"

namespace {

class VirtualStationRun : public BenchTest {
 protected:
  std::vector<std::string> BaseOptions() override { return {"cal.model=1"}; }

  void SetUp() override {
    ASSERT_FALSE(dir_.Root().empty());
    ASSERT_NE(getcwd(previousDir_, sizeof previousDir_), nullptr);
  }

  void TearDown() override {
    if (server_) server_->Stop();
    BenchTest::TearDown();
    ASSERT_EQ(chdir(previousDir_), 0);
  }

  // The working directory with the configuration file and a recovery image,
  // the test server, and the station's environment.
  void PrepareStation() {
    ASSERT_EQ(chdir(dir_.Root().c_str()), 0);
    WriteStationWorkFiles();
    server_ = StartStationServer(dir_.Path("server.db"));
    ASSERT_TRUE(server_);
  }

  TempDir dir_{"tktest-virtual-run"};
  char previousDir_[4096] = {};
  std::unique_ptr<TestServer> server_;
};

TEST_F(VirtualStationRun, GoodProDevicePassesEveryRow) {
  ASSERT_TRUE(StartBench({}, false));
  PrepareStation();
  {
    // What the program entry runs; the test server link that the program
    // keeps until it exits is released here, since this process goes on.
    Sequencer sequencer;
    sequencer.Init();
    sequencer.Run();
    delete sequencer.context.server;
  }

  // The console, for scripts/windows.sh to compare with the Windows build's
  // in-process run.
  if (const char* path = getenv("TKTEST_RUN_CONSOLE"); path != nullptr && path[0] != 0) {
    WriteFileText(path, Console());
  }

  StationReport report = ParseLastReport(Console());
  ASSERT_TRUE(report.found);
  ASSERT_EQ(report.rows.size(), StationStepNames().size());
  for (size_t i = 0; i < report.rows.size(); ++i) {
    EXPECT_EQ(report.rows[i].name, StationStepNames()[i]);
    EXPECT_EQ(report.rows[i].level, "Passed") << report.rows[i].name << ": " << report.rows[i].details;
  }
  EXPECT_EQ(report.overall, "** Passed **");
  // The run's waits, a minute of them, passed on the virtual clock.
  EXPECT_GT(Clock().SleptMs(), 50000);

  DeviceInfo stored;
  ASSERT_TRUE(server_->store().Device(470010002, &stored));
  EXPECT_EQ(stored.results.size(), 1u);
  EXPECT_EQ(stored.calPoints.size(), 43u);
  std::vector<uint8_t> record = FlashBytes(0x3C6000, 22);
  EXPECT_EQ(std::string(record.begin(), record.end()), "Q5 Manufacturing Info:");
}

}  // namespace

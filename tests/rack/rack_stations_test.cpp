// tktest-rack with whole stations on the real clock: every fixture its own
// tktest-bench (device, jig, meter on a pseudo-terminal), one tktest-server,
// the built station program. The fixtures run in parallel inside each test,
// so a test takes about one station run (a minute); label real-time.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "rack/rack_pty.h"
#include "support/child_process.h"
#include "support/station_report.h"

namespace fs = std::filesystem;

namespace {

std::string BinPath(const std::string& relative) { return std::string(TKTEST_BIN_DIR) + "/" + relative; }

constexpr int kStartTimeoutMs = 15000;
constexpr int kRunTimeoutMs = 400000;

const char* const kConfigFile =
    "SSID:TKBench\nPASS:q5-bench-pass\nWireless_IP:127.0.0.3\nWireless_SubNet:255.255.255.0\n"
    "Wireless_Gateway:127.0.0.1\nWireless_DHCP:0\nEthernet_IP:127.0.0.2\nEthernet_DHCP:0\n";

// Flash regions of the records checked after a stop.
constexpr size_t kSerialRecord = 0x3C3000;
constexpr uint32_t kSerialMarker = 0x7DE1BE08;
constexpr size_t kManufacturingRecord = 0x3C6000;
constexpr size_t kCalibrationLog = 0x3C7000;

std::string Field(const std::string& line, const std::string& key) {
  size_t at = line.find(" " + key + "=");
  if (at == std::string::npos) return "";
  at += key.size() + 2;
  return line.substr(at, line.find(' ', at) - at);
}

// One virtual bench and the station settings that reach it.
struct Bench {
  std::string name;
  ChildProcess process;
  std::string usb, tcpPort, meter;
};

class RackStations : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.Root().empty());
    ASSERT_TRUE(server_.Start({.argv = {BinPath("testserver/tktest-server"), "serve", "--listen", "127.0.0.1:0", "--db",
                                        dir_.Path("server.db")},
                               .outPath = dir_.Path("server.out"),
                               .errPath = dir_.Path("server.err")}));
    std::string line = WaitForLine(dir_.Path("server.out"), "listening on ", kStartTimeoutMs, &server_);
    ASSERT_FALSE(line.empty()) << ReadFileText(dir_.Path("server.err"));
    serverEndpoint_ = line.substr(line.rfind(' ') + 1);
    // One recovery image for every working folder.
    std::string binary(131072, '\0');
    for (size_t i = 0; i < binary.size(); ++i) binary[i] = char((i * 13 + i / 4096) & 0xFF);
    WriteFileText(dir_.Path("recovery.bin"), binary);
  }

  void TearDown() override {
    for (auto& bench : benches_) bench->process.Stop(5000);
    server_.Stop(5000);
  }

  Bench& StartBench(const std::string& name, std::vector<std::string> options) {
    auto bench = std::make_unique<Bench>();
    bench->name = name;
    std::vector<std::string> argv = {BinPath("bench/tktest-bench"), "--device.usb_port=0", "--device.tcp_port=0",
                                      "--flash.dump=" + dir_.Path(name + ".flash")};
    argv.insert(argv.end(), options.begin(), options.end());
    EXPECT_TRUE(bench->process.Start(
        {.argv = argv, .outPath = dir_.Path(name + ".out"), .errPath = dir_.Path(name + ".err")}));
    std::string line = WaitForLine(dir_.Path(name + ".out"), "tktest-bench ready", kStartTimeoutMs, &bench->process);
    EXPECT_FALSE(line.empty()) << ReadFileText(dir_.Path(name + ".err"));
    bench->usb = Field(line, "usb");
    std::string ethernet = Field(line, "ethernet");
    bench->tcpPort = ethernet.substr(ethernet.rfind(':') + 1);
    bench->meter = Field(line, "meter");
    benches_.push_back(std::move(bench));
    return *benches_.back();
  }

  // A working folder with the configuration file and the recovery image.
  std::string WorkFolder(const std::string& name) {
    std::string folder = dir_.Path(name);
    fs::create_directories(folder);
    WriteFileText(folder + "/TKTestQ5.cfg", kConfigFile);
    ChildProcess tool;
    EXPECT_TRUE(tool.Start({.argv = {BinPath("tools/tktest-image"), "pack", "--product", "100007021", "--version",
                                     "0.6606", "--in", dir_.Path("recovery.bin"), "--out",
                                     folder + "/Q5recovery_6606.bin"},
                            .outPath = dir_.Path(name + ".image")}));
    EXPECT_TRUE(tool.Wait(kStartTimeoutMs));
    return folder;
  }

  std::vector<std::string> Settings(const Bench& bench) const {
    return {"TKM_USB_ENDPOINT=" + bench.usb, "TKM_TCP_PORT=" + bench.tcpPort, "TKTEST_COM1=" + bench.meter,
            "TKTEST_SERVER=" + serverEndpoint_};
  }

  // The rack file: fixture NAME in folder NAME on bench NAME.
  std::string WriteRack(const std::vector<const Bench*>& benches) {
    std::string text = "station = \"" + BinPath("station/tktest") + "\"\n";
    for (const Bench* bench : benches) {
      WorkFolder(bench->name);
      text += "\n[[fixture]]\nname = \"" + bench->name + "\"\nfolder = \"" + bench->name + "\"\n[fixture.settings]\n";
      for (const std::string& setting : Settings(*bench)) {
        size_t eq = setting.find('=');
        text += setting.substr(0, eq) + " = \"" + setting.substr(eq + 1) + "\"\n";
      }
    }
    WriteFileText(dir_.Path("rack.toml"), text);
    return dir_.Path("rack.toml");
  }

  std::string Log(const std::string& fixture) {
    std::vector<std::string> logs;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir_.Path(fixture) + "/console", ec))
      logs.push_back(entry.path().string());
    EXPECT_EQ(logs.size(), 1u) << fixture;
    return logs.empty() ? "" : ReadFileText(logs[0]);
  }

  // A console with its calendar times masked (as the Windows comparison does).
  std::string Masked(const std::string& console, const std::string& name) {
    WriteFileText(dir_.Path(name + ".console"), console);
    std::string command = "sed -E -f '" + std::string(TKTEST_SOURCE_DIR) + "/scripts/windows/mask-run.sed' '" +
                          dir_.Path(name + ".console") + "' >'" + dir_.Path(name + ".masked") + "'";
    EXPECT_EQ(system(command.c_str()), 0);
    return ReadFileText(dir_.Path(name + ".masked"));
  }

  std::string Flash(const std::string& bench) { return ReadFileText(dir_.Path(bench + ".flash")); }

  TempDir dir_{"rack-stations"};
  ChildProcess server_;
  std::string serverEndpoint_;
  std::vector<std::unique_ptr<Bench>> benches_;
};

TEST_F(RackStations, FourFixturesPassInParallelAndAFaultyOneFails) {
  std::vector<const Bench*> rack;
  std::vector<Bench*> twins;
  for (int i = 1; i <= 4; ++i) {
    // Programmed devices of their own, so that a station alone on a bench
    // just like it runs the same: its twin.
    std::vector<std::string> identity = {"--identity.serial=47003000" + std::to_string(i),
                                         "--identity.mac=0A7CE300300" + std::to_string(i)};
    rack.push_back(&StartBench("fixture" + std::to_string(i), identity));
    twins.push_back(&StartBench("twin" + std::to_string(i), identity));
  }
  // The fifth has no multimeter: "Calibrate" fails late in the run.
  rack.push_back(&StartBench("fixture5", {"--meter.mode=absent"}));
  std::string rackFile = WriteRack(rack);

  ChildProcess program;
  ASSERT_TRUE(program.Start({.argv = {BinPath("tools/rack/tktest-rack"), "--once", rackFile},
                             .outPath = dir_.Path("rack.out"),
                             .errPath = dir_.Path("rack.err")}));
  // The single stations, each alone on its twin bench, at the same time.
  std::vector<std::unique_ptr<ChildProcess>> alone;
  for (Bench* twin : twins) {
    std::string folder = WorkFolder(twin->name);
    alone.push_back(std::make_unique<ChildProcess>());
    ASSERT_TRUE(alone.back()->Start({.argv = {BinPath("station/tktest")},
                                     .env = Settings(*twin),
                                     .cwd = folder,
                                     .outPath = dir_.Path(twin->name + ".station")}));
  }
  ASSERT_TRUE(program.Wait(kRunTimeoutMs));
  for (auto& station : alone) ASSERT_TRUE(station->Wait(kRunTimeoutMs));
  std::string out = ReadFileText(dir_.Path("rack.out"));
  printf("%s", out.substr(out.find("\nfixture1: ") + 1).c_str());
  EXPECT_EQ(program.ExitCode(), 1) << out;

  std::set<std::string> macs;
  for (int i = 1; i <= 4; ++i) {
    std::string name = "fixture" + std::to_string(i);
    // Each fixture reached its own bench: the summary has that device's number.
    EXPECT_NE(out.find("\n" + name + ": ** Passed ** 47003000" + std::to_string(i) + "\n"), std::string::npos) << out;
    std::string log = Log(name);
    StationReport report = ParseLastReport(log);
    ASSERT_TRUE(report.found) << name;
    EXPECT_EQ(report.overall, "** Passed **");
    const ReportRow* mac = report.Row("Ethernet MAC");
    ASSERT_NE(mac, nullptr);
    macs.insert(mac->details);
    // The rack kept the console byte for byte as a station alone writes it.
    std::string single = ReadFileText(dir_.Path("twin" + std::to_string(i) + ".station"));
    EXPECT_EQ(Masked(log, name), Masked(single, "twin" + std::to_string(i))) << name;
    EXPECT_EQ(alone[size_t(i - 1)]->ExitCode(), 0);
  }
  EXPECT_EQ(macs.size(), 4u);
  EXPECT_NE(out.find("\nfixture5: ** Failed ** 470010002 Calibrate: Fatal: HP34401A not found"), std::string::npos)
      << out;
  EXPECT_EQ(ParseLastReport(Log("fixture5")).Row("Calibrate")->level, "Fatal");
}

// A record page (the manufacturing record, a calibration log slot) is whole:
// all erased, or a text up to its end with zeros after it.
void ExpectWholeRecord(const std::string& flash, size_t address, size_t length, const std::string& what) {
  ASSERT_GE(flash.size(), address + length);
  std::string bytes = flash.substr(address, length);
  if (bytes == std::string(length, '\xFF')) return;
  size_t end = bytes.find('\0');
  ASSERT_NE(end, std::string::npos) << what << ": no end in " << bytes.substr(0, 60);
  EXPECT_EQ(bytes.find_first_not_of('\0', end), std::string::npos) << what << ": not zeros after the text";
}

uint32_t U32Le(const std::string& bytes, size_t at) {
  return uint32_t(uint8_t(bytes[at])) | uint32_t(uint8_t(bytes[at + 1])) << 8 | uint32_t(uint8_t(bytes[at + 2])) << 16 |
         uint32_t(uint8_t(bytes[at + 3])) << 24;
}

TEST_F(RackStations, SigtermWhileAStationWritesAFlashRecordStopsEveryStationWhole) {
  // fixture1 is a new device: its bench holds the reply of the serial number
  // record's write early in the run, while the other fixtures run on.
  std::vector<const Bench*> rack = {
      &StartBench("fixture1", {"--identity.unprogrammed=1", "--fault.stall_write=0x3C3000:1:3000"}),
      &StartBench("fixture2", {}), &StartBench("fixture3", {"--identity.serial=470030009"})};
  std::string rackFile = WriteRack(rack);
  ChildProcess program;
  ASSERT_TRUE(program.Start({.argv = {BinPath("tools/rack/tktest-rack"), "--once", rackFile},
                             .outPath = dir_.Path("rack.out"),
                             .errPath = dir_.Path("rack.err")}));
  std::string stalled = WaitForLine(dir_.Path("fixture1.out"), "flash write at 0x3C3000 stalled", kRunTimeoutMs, &program);
  ASSERT_FALSE(stalled.empty()) << ReadFileText(dir_.Path("rack.out"));
  std::vector<pid_t> stations = ChildrenOf(program.Pid());
  EXPECT_EQ(stations.size(), 3u);
  kill(program.Pid(), SIGTERM);
  ASSERT_TRUE(program.Wait(60000));
  // The rack ended as SIGTERM ends a program, after every station.
  EXPECT_EQ(program.ExitCode(), 128 + SIGTERM);
  for (pid_t station : stations) EXPECT_NE(kill(station, 0), 0) << "station " << station << " still there";
  std::string out = ReadFileText(dir_.Path("rack.out"));
  printf("%s", out.substr(out.find("\nfixture1: ") + 1).c_str());
  EXPECT_NE(out.find("\nfixture1: stopped during Serial Number\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\nfixture2: stopped during "), std::string::npos) << out;
  EXPECT_NE(out.find("\nfixture3: stopped during "), std::string::npos) << out;

  for (auto& bench : benches_) ASSERT_TRUE(bench->process.Stop(10000));
  // The held write was finished before the station ended: the serial number
  // record is whole, with the number the server handed out.
  std::string flash = Flash("fixture1");
  ASSERT_EQ(flash.size(), 4u << 20);
  EXPECT_EQ(U32Le(flash, kSerialRecord), kSerialMarker);
  EXPECT_EQ(U32Le(flash, kSerialRecord + 8), 470010002u);
  // The others, wherever the stop found them: their identity records intact,
  // no record half-written.
  for (const char* bench : {"fixture2", "fixture3"}) {
    std::string other = Flash(bench);
    ASSERT_EQ(other.size(), 4u << 20) << bench;
    EXPECT_EQ(U32Le(other, kSerialRecord), kSerialMarker) << bench;
    ExpectWholeRecord(other, kManufacturingRecord, 1024, std::string(bench) + " manufacturing record");
    ExpectWholeRecord(other, kCalibrationLog, 512, std::string(bench) + " calibration log");
  }
}

}  // namespace

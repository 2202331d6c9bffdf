// The whole station as a user runs it: the built tktest program in its own
// process, against tktest-bench (Modbus TCP on loopback, the multimeter on a
// pseudo-terminal) and tktest-server (SQLite), each a process of its own on
// ephemeral ports, in a working directory with the configuration file and a
// recovery image made with tktest-image. Every wait is real: these tests
// carry the ctest label real-time.
//
// Each scenario checks the final report (levels and details of the rows),
// what the test server stored, and, where the run writes them, the records
// in the device's flash (the bench writes its flash to a file when it stops).
#include <dirent.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device/feedback.h"
#include "support/child_process.h"
#include "support/station_report.h"
#include "testserver/backends/store_backends.h"
#include "testserver/store/store.h"
#include "tkm/tkm.h"

namespace {

std::string BinPath(const std::string& relative) { return std::string(TKTEST_BIN_DIR) + "/" + relative; }

// Flash regions the station writes.
constexpr uint32_t kRecoveryImage = 0x3E0000;
constexpr uint32_t kRecoveryInfo = 0x382000;
constexpr uint32_t kSerialRecord = 0x3C3000;
constexpr uint32_t kMacRecord = 0x3C3014;
constexpr uint32_t kCalBlock = 0x3C4000;
constexpr uint32_t kManufacturingRecord = 0x3C6000;
constexpr uint32_t kCalibrationLog = 0x3C7000;
constexpr uint32_t kSerialMarker = 0x7DE1BE08;

constexpr int kRecoveryImageBytes = 131072;
// Generous bounds for runs that take about a minute alone; nothing may hang.
constexpr int kFullRunTimeoutMs = 300000;
constexpr int kStartTimeoutMs = 15000;

// The configuration file of a station on the bench's defaults (as in the README).
const char* const kConfigFile =
    "SSID:TKBench\n"
    "PASS:q5-bench-pass\n"
    "Wireless_IP:127.0.0.3\n"
    "Wireless_SubNet:255.255.255.0\n"
    "Wireless_Gateway:127.0.0.1\n"
    "Wireless_DHCP:0\n"
    "Ethernet_IP:127.0.0.2\n"
    "Ethernet_DHCP:0\n";

std::string Field(const std::string& line, const std::string& key) {
  size_t at = line.find(" " + key + "=");
  if (at == std::string::npos) return "";
  at += key.size() + 2;
  return line.substr(at, line.find(' ', at) - at);
}

uint32_t U32Le(const std::vector<uint8_t>& bytes, size_t at) {
  return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
         uint32_t(bytes[at + 3]) << 24;
}

float FloatBe(const std::vector<uint8_t>& bytes, size_t at) {
  uint32_t bits = uint32_t(bytes[at]) << 24 | uint32_t(bytes[at + 1]) << 16 | uint32_t(bytes[at + 2]) << 8 |
                  uint32_t(bytes[at + 3]);
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

std::string Text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

bool AllErased(const std::vector<uint8_t>& bytes) {
  for (uint8_t b : bytes)
    if (b != 0xFF) return false;
  return true;
}

// The body of one stored "test" report: "time station test {a;b;...}" gives
// "a;b;...".
std::string StoredBody(const std::string& result) {
  size_t open = result.find(" test {");
  size_t close = result.rfind('}');
  if (open == std::string::npos || close == std::string::npos || close < open) return "";
  return result.substr(open + 7, close - open - 7);
}

struct StationRun {
  bool ended = false;
  int exitCode = -1;
  double seconds = 0;
  std::string output;
  StationReport report;
};

class StationScenario : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.Root().empty()) << "no temporary directory"; }

  void TearDown() override {
    station_.Stop(2000);
    bench_.Stop(5000);
    server_.Stop(5000);
  }

  // tktest-server on an ephemeral port with a new database.
  void StartServer(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {BinPath("testserver/tktest-server"), "serve", "--listen", "127.0.0.1:0", "--db",
                                     DatabasePath()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    ASSERT_TRUE(server_.Start({.argv = argv, .outPath = dir_.Path("server.out"), .errPath = dir_.Path("server.err")}));
    std::string line = WaitForLine(dir_.Path("server.out"), "listening on ", kStartTimeoutMs, &server_);
    ASSERT_FALSE(line.empty()) << ReadFileText(dir_.Path("server.err"));
    serverEndpoint_ = line.substr(line.rfind(' ') + 1);
  }

  // tktest-bench on its defaults (device, jig and multimeter) on ephemeral
  // ports; its flash goes to flash.bin when it stops.
  void StartBench(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {BinPath("bench/tktest-bench"), "--device.usb_port=0", "--device.tcp_port=0",
                                     "--flash.dump=" + dir_.Path("flash.bin")};
    argv.insert(argv.end(), extra.begin(), extra.end());
    ASSERT_TRUE(bench_.Start({.argv = argv, .outPath = dir_.Path("bench.out"), .errPath = dir_.Path("bench.err")}));
    std::string line = WaitForLine(dir_.Path("bench.out"), "tktest-bench ready", kStartTimeoutMs, &bench_);
    ASSERT_FALSE(line.empty()) << ReadFileText(dir_.Path("bench.err"));
    usbEndpoint_ = Field(line, "usb");
    std::string ethernet = Field(line, "ethernet");
    tcpPort_ = ethernet.substr(ethernet.rfind(':') + 1);
    meterPath_ = Field(line, "meter");
  }

  // The working directory: TKTestQ5.cfg and Q5recovery_6606.bin.
  void PrepareWorkDir() {
    std::string work = WorkDir();
    ASSERT_EQ(0, system(("mkdir -p '" + work + "'").c_str()));
    WriteFileText(work + "/TKTestQ5.cfg", kConfigFile);
    std::string binary(kRecoveryImageBytes, '\0');
    for (int i = 0; i < kRecoveryImageBytes; ++i) binary[size_t(i)] = char((i * 7 + i / 4096) & 0xFF);
    recoveryImage_.assign(binary.begin(), binary.end());
    WriteFileText(dir_.Path("recovery.bin"), binary);
    ChildProcess tool;
    ASSERT_TRUE(tool.Start({.argv = {BinPath("tools/tktest-image"), "pack", "--product", "100007021", "--version",
                                     "0.6606", "--in", dir_.Path("recovery.bin"), "--out",
                                     work + "/Q5recovery_6606.bin"},
                            .outPath = dir_.Path("image.out")}));
    ASSERT_TRUE(tool.Wait(kStartTimeoutMs));
    ASSERT_EQ(0, tool.ExitCode()) << ReadFileText(dir_.Path("image.out"));
  }

  // Runs the station in the working directory; Enter is waiting on its input.
  // A run that outlives timeoutMs is killed and fails the test.
  StationRun RunStation(int timeoutMs = kFullRunTimeoutMs) {
    if (!StartStation()) return StationRun{};
    return WaitStation(timeoutMs);
  }

  bool StartStation() {
    WriteFileText(dir_.Path("enter"), "\n");
    std::vector<std::string> env = {
        "TKM_USB_ENDPOINT=" + (usbEndpoint_.empty() ? "127.0.0.1:" + std::to_string(UnusedPort()) : usbEndpoint_),
        "TKM_TCP_PORT=" + (tcpPort_.empty() ? std::to_string(UnusedPort()) : tcpPort_),
        "TKTEST_SERVER=" + (serverEndpoint_.empty() ? "127.0.0.1:" + std::to_string(UnusedPort()) : serverEndpoint_),
        "TKTEST_COM1=" + (meterPath_.empty() ? dir_.Path("no-meter") : meterPath_)};
    if (!station_.Start({.argv = {BinPath("station/tktest")},
                         .env = env,
                         .cwd = WorkDir(),
                         .stdinPath = dir_.Path("enter"),
                         .outPath = dir_.Path("station.out")})) {
      ADD_FAILURE() << "the station did not start";
      return false;
    }
    return true;
  }

  StationRun WaitStation(int timeoutMs = kFullRunTimeoutMs) {
    StationRun run;
    run.ended = station_.Wait(timeoutMs);
    if (!run.ended) {
      station_.Stop(2000);
      ADD_FAILURE() << "the station did not end within " << timeoutMs / 1000 << " s";
    }
    run.exitCode = station_.ExitCode();
    run.seconds = station_.Seconds();
    run.output = ReadFileText(dir_.Path("station.out"));
    run.report = ParseLastReport(run.output);
    printf("[ station  ] %.1f s, overall %s\n", run.seconds, run.report.overall.c_str());
    return run;
  }

  // Stops the bench and reads its flash image.
  void StopBenchAndReadFlash() {
    ASSERT_TRUE(bench_.Stop(10000));
    flash_ = ReadFileText(dir_.Path("flash.bin"));
    ASSERT_EQ(flash_.size(), 4u * 1024 * 1024) << ReadFileText(dir_.Path("bench.err"));
  }

  std::vector<uint8_t> Flash(uint32_t address, uint32_t length) const {
    return std::vector<uint8_t>(flash_.begin() + address, flash_.begin() + address + length);
  }

  // What the test server stored for a device (read after it stopped).
  std::optional<DeviceInfo> Stored(uint64_t device) {
    server_.Stop(5000);
    std::string error;
    std::unique_ptr<Store> store = OpenStore(DatabasePath(), &error);
    if (!store) return std::nullopt;
    DeviceInfo info;
    if (!store->Device(device, &info)) return std::nullopt;
    return info;
  }

  std::vector<uint64_t> StoredDevices() {
    server_.Stop(5000);
    std::string error;
    std::unique_ptr<Store> store = OpenStore(DatabasePath(), &error);
    if (!store) return {};
    return store->Devices();
  }

  std::string WorkDir() const { return dir_.Path("station"); }
  std::string DatabasePath() const { return dir_.Path("server.db"); }

  // The report has the 32 rows of the station's list, in order.
  static void ExpectAllRows(const StationRun& run) {
    ASSERT_TRUE(run.report.found) << run.output.substr(run.output.size() > 4000 ? run.output.size() - 4000 : 0);
    ASSERT_EQ(run.report.rows.size(), StationStepNames().size());
    for (size_t i = 0; i < run.report.rows.size(); ++i) EXPECT_EQ(run.report.rows[i].name, StationStepNames()[i]);
    EXPECT_TRUE(run.ended);
    EXPECT_EQ(run.exitCode, 0);
    // The program ends on its key prompt, after the final report.
    EXPECT_EQ(run.output.rfind("Press Enter key to contine"), run.output.size() - strlen("Press Enter key to contine"));
  }

  static void ExpectRow(const StationRun& run, const std::string& name, const std::string& level,
                        const std::string& details) {
    const ReportRow* row = run.report.Row(name);
    ASSERT_NE(row, nullptr) << name;
    EXPECT_EQ(row->level, level) << name << ": " << row->details;
    EXPECT_EQ(row->details, details) << name;
  }

  // Rows [0, last] passed.
  static void ExpectPassedThrough(const StationRun& run, size_t last) {
    for (size_t i = 0; i <= last && i < run.report.rows.size(); ++i)
      EXPECT_EQ(run.report.rows[i].level, "Passed") << run.report.rows[i].name << ": " << run.report.rows[i].details;
  }

  // Rows [first, last] all at `level` with `details`.
  static void ExpectRows(const StationRun& run, size_t first, size_t last, const std::string& level,
                         const std::string& details) {
    for (size_t i = first; i <= last && i < run.report.rows.size(); ++i) {
      EXPECT_EQ(run.report.rows[i].level, level) << run.report.rows[i].name << ": " << run.report.rows[i].details;
      EXPECT_EQ(run.report.rows[i].details, details) << run.report.rows[i].name;
    }
  }

  // The result lines the station sends for rows [0, count): name : level : details.
  static std::string ResultLines(const StationRun& run, size_t count) {
    std::string body;
    for (size_t i = 0; i < count && i < run.report.rows.size(); ++i) {
      const ReportRow& row = run.report.rows[i];
      body += (i ? ";" : "") + row.name + " : " + row.level + " : " + row.details;
    }
    return body;
  }

  static size_t Index(const std::string& name) {
    const auto& names = StationStepNames();
    for (size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) return i;
    ADD_FAILURE() << "no step " << name;
    return 0;
  }

  // The fatal rule after a failed row: the rows from `firstSkipped` to
  // "Report Calibraion" skipped, the log written, `sent` result lines sent.
  static void ExpectSkippedToTheLog(const StationRun& run, size_t firstSkipped, size_t sent) {
    ExpectRows(run, firstSkipped, Index("Report Calibraion"), "Skipped", "Skipped");
    ExpectRow(run, "Update Calibration Log", "Passed", "Data written");
    ExpectRow(run, "Report Test Results", "Passed", "Sent " + std::to_string(sent) + " results. ");
    EXPECT_EQ(run.report.overall, "** Failed **");
  }

  // The server holds one report for the device: the first `count` rows,
  // among them `line` ("name : level : details"); without calibration points
  // when noCalPoints.
  void ExpectStoredReport(const StationRun& run, uint64_t device, size_t count, const std::string& line,
                          bool noCalPoints) {
    std::optional<DeviceInfo> stored = Stored(device);
    ASSERT_TRUE(stored.has_value());
    ASSERT_EQ(stored->results.size(), 1u);
    std::string body = StoredBody(stored->results[0]);
    EXPECT_EQ(body, ResultLines(run, count));
    EXPECT_NE(body.find(";" + line), std::string::npos);
    if (noCalPoints) {
      EXPECT_TRUE(stored->calPoints.empty());
    }
  }

  // A whole good run: every row passed, the records in flash and on the server.
  void ExpectGoodRun(const StationRun& run, uint64_t serial, bool pro) {
    ExpectAllRows(run);
    for (const ReportRow& row : run.report.rows) EXPECT_EQ(row.level, "Passed") << row.name << ": " << row.details;
    EXPECT_EQ(run.report.overall, "** Passed **");
    ExpectRow(run, "Open Tavrick", "Passed", pro ? "Tavrick Q5-Pro Found" : "Tavrick Q5 Found");
    ExpectRow(run, "Load Recovery Image", "Passed", "Recovery Image 0.6606 Loaded");
    ExpectRow(run, "Recovery Version", "Passed", "0.6606");
    ExpectRow(run, "Calibrate", "Passed", "Cal Constants Written");
    ExpectRow(run, "Report Calibraion", "Passed", "Sent 43 cal points. ");
    ExpectRow(run, "Update Calibration Log", "Passed", "Data written");
    ExpectRow(run, "Report Test Results", "Passed", "Sent 30 results. ");

    StopBenchAndReadFlash();
    // The recovery image and its info block (the file's 128-byte header).
    EXPECT_EQ(Flash(kRecoveryImage, kRecoveryImageBytes), recoveryImage_);
    std::vector<uint8_t> info = Flash(kRecoveryInfo, 128);
    EXPECT_EQ(Text(std::vector<uint8_t>(info.begin(), info.begin() + 4)), "TKFX");
    EXPECT_FLOAT_EQ(FloatBe(info, 8), 0.6606f);
    // The manufacturing record and the newest calibration log record.
    std::string record = Text(Flash(kManufacturingRecord, 1024));
    EXPECT_EQ(record.rfind("Q5 Manufacturing Info:\r\n  Time of test (UTC): ", 0), 0u) << record.substr(0, 80);
    EXPECT_NE(record.find("  Jig type: 6\r\n  Jig code: 3\r\n  Firmware Version: 1.0216\r\n"), std::string::npos);
    std::string log = Text(Flash(kCalibrationLog, 512));
    EXPECT_EQ(log.rfind("Q5 Calibration Info:\r\n", 0), 0u) << log.substr(0, 80);
    EXPECT_NE(log.find("  Cal Result: "), std::string::npos);
    EXPECT_NE(log.find("\r\n  Acc Result: " + run.report.Row("Test AIn Accuracy")->details + "\r\n"),
              std::string::npos);

    // The server has the 30 result lines and the 43 calibration points,
    // which are the constants the device now holds in its calibration block.
    std::optional<DeviceInfo> stored = Stored(serial);
    ASSERT_TRUE(stored.has_value()) << "nothing stored for " << serial;
    ASSERT_EQ(stored->results.size(), 1u);
    EXPECT_EQ(StoredBody(stored->results[0]), ResultLines(run, 30));
    ASSERT_EQ(stored->calPoints.size(), 43u);
    std::vector<uint8_t> block = Flash(kCalBlock, 4 * 41);
    for (size_t k = 0; k < 41; ++k) {
      const std::string& point = stored->calPoints[k];
      double sent = std::strtod(point.c_str() + point.rfind(':') + 1, nullptr);
      double held = FloatBe(block, 4 * k);
      if (!pro && k >= 16 && k <= 31) {
        // No high-resolution readings without the Pro: those constants are
        // not numbers, go to the server as such and stay zero in the block.
        EXPECT_TRUE(std::isnan(sent)) << point;
        EXPECT_EQ(held, 0.0) << point;
        continue;
      }
      EXPECT_NEAR(sent, held, 1e-9 + 1e-6 * std::fabs(held)) << point;
    }
    EXPECT_EQ(stored->calPoints[41], "Meter Name: HEWLETT-PACKARD,34401A,0,11-5-2");
  }

  TempDir dir_{"tktest-scenario"};
  ChildProcess server_, bench_, station_;
  std::string serverEndpoint_, usbEndpoint_, tcpPort_, meterPath_;
  std::vector<uint8_t> recoveryImage_;
  std::string flash_;
};

TEST_F(StationScenario, GoodProDevicePassesEveryRow) {
  StartServer();
  StartBench();
  PrepareWorkDir();
  StationRun run = RunStation();
  ExpectGoodRun(run, 470010002, true);
  ExpectRow(run, "Serial Number", "Passed", "Serial Number: 470010002");
  ExpectRow(run, "Ethernet MAC", "Passed", "MAC: 0A.7C.E3.00.20.02");
  ExpectRow(run, "Check SD Card", "Passed", "SD Card Mounted.");
  ExpectRow(run, "WiFi Test", "Passed", "WiFi Good. Ver: 3.13");
  ExpectRow(run, "Ethernet test", "Passed", "5000 Stream Scans.");

  // The run's record, in records/ under the working directory, holds the
  // report row for row, and the server acknowledged both of its lines.
  std::vector<std::string> names;
  if (DIR* listing = opendir((WorkDir() + "/records").c_str())) {
    while (dirent* entry = readdir(listing))
      if (entry->d_name[0] != '.') names.push_back(entry->d_name);
    closedir(listing);
  }
  ASSERT_EQ(names.size(), 1u);
  const nlohmann::json record = nlohmann::json::parse(ReadFileText(WorkDir() + "/records/" + names[0]));
  EXPECT_EQ(names[0], record["runId"].get<std::string>() + ".json");
  ASSERT_EQ(record["rows"].size(), run.report.rows.size());
  for (size_t i = 0; i < run.report.rows.size(); ++i) {
    EXPECT_EQ(record["rows"][i]["name"], run.report.rows[i].name);
    EXPECT_EQ(record["rows"][i]["level"], run.report.rows[i].level);
    EXPECT_EQ(record["rows"][i]["details"], run.report.rows[i].details);
  }
  EXPECT_EQ(record["overall"], run.report.overall);
  for (const nlohmann::json& request : record["requests"]) EXPECT_EQ(request["acknowledged"], true) << request;
}

TEST_F(StationScenario, GoodStandardDevicePassesEveryRow) {
  StartServer();
  StartBench({"--identity.pro=0", "--analog.seed=11"});
  PrepareWorkDir();
  StationRun run = RunStation();
  ExpectGoodRun(run, 470010002, false);
  // The Pro-only steps pass without their hardware.
  ExpectRow(run, "Check SD Card", "Passed", "Pro-Only, Skipping.");
  ExpectRow(run, "System Time", "Passed", "RTC not present; Pro only");
  ExpectRow(run, "WiFi Test", "Passed", "WiFi is Pro only.");
  // No high-resolution figures in the noise and accuracy results.
  std::string accuracy = run.report.Row("Test AIn Accuracy")->details;
  EXPECT_EQ(std::count(accuracy.begin(), accuracy.end(), ','), 3) << accuracy;
}

TEST_F(StationScenario, NoDeviceStopsAtOpen) {
  StartServer();
  PrepareWorkDir();
  StationRun run = RunStation(60000);
  ExpectAllRows(run);
  ExpectRow(run, "TKtestQ5 Version", "Passed", "TKtestQ5 1.20, TKM 1.0100");
  ExpectRow(run, "Open Tavrick", "Fatal", "No Tavricks found (1227)");
  // A fatal result in the first rows ends the run: nothing later ran.
  ExpectRows(run, 2, 31, "-", "");
  EXPECT_EQ(run.report.overall, "** Failed **");
  EXPECT_LT(run.seconds, 30);
  EXPECT_TRUE(StoredDevices().empty());
}

TEST_F(StationScenario, WrongJigSkipsToTheLogAndTheReport) {
  StartServer();
  StartBench({"--jig.type=5"});
  PrepareWorkDir();
  StationRun run = RunStation();
  ExpectAllRows(run);
  ExpectPassedThrough(run, Index("Connect to TKTest Server"));
  ExpectRow(run, "Connect to TKTest Server", "Passed", "Connected to Server");
  ExpectRow(run, "Read Test Jig Info", "Fatal", "Wrong Jig Type: (5,3,3)");
  ExpectSkippedToTheLog(run, Index("Self Diagnostic"), 7);

  StopBenchAndReadFlash();
  std::string log = Text(Flash(kCalibrationLog, 512));
  EXPECT_EQ(log.rfind("Q5 Calibration Info:\r\n", 0), 0u);
  EXPECT_NE(log.find("  Jig type: 5\r\n"), std::string::npos);
  EXPECT_TRUE(AllErased(Flash(kManufacturingRecord, 1024)));  // that step was skipped
  EXPECT_TRUE(AllErased(Flash(kRecoveryInfo, 128)));

  // The serial number step did not run: the report goes out for device 0.
  ExpectStoredReport(run, 0, 7, "Read Test Jig Info : Fatal : Wrong Jig Type: (5,3,3)", true);
}

TEST_F(StationScenario, UnprogrammedDeviceGetsSerialAndMacFromTheServer) {
  // Ranges of this server's own, so the numbers are seen to come from it.
  StartServer({"--serials", "470020000-470029999", "--macs", "0x0A7CE3100000-0x0A7CE31FFFFF"});
  StartBench({"--identity.unprogrammed=1"});
  PrepareWorkDir();
  StationRun run = RunStation();
  ExpectAllRows(run);
  ExpectRow(run, "Serial Number", "Passed", "New Serial: 470020000");
  ExpectRow(run, "Ethernet MAC", "Passed", "MAC Written: 0A.7C.E3.10.00.00");
  ExpectRow(run, "Device Name", "Passed", "Name: My_Q5_0000");
  for (const ReportRow& row : run.report.rows) EXPECT_EQ(row.level, "Passed") << row.name << ": " << row.details;
  EXPECT_EQ(run.report.overall, "** Passed **");

  // The run's Reset restarted the device: it now runs with the new identity.
  setenv("TKM_USB_ENDPOINT", usbEndpoint_.c_str(), 1);
  int handle = 0;
  ASSERT_EQ(TKM_OpenS("TKM_dtQ5", "TKM_ctUSB", "TKM_idANY", &handle), 0);
  double serial = 0;
  EXPECT_EQ(TKM_eReadAddress(handle, 60028, 1, &serial), 0);
  EXPECT_EQ(serial, 470020000.0);
  FeedbackOp mac;
  MakeReadOp(&mac, 60020, 4, kTypeRawBytes);
  ASSERT_EQ(FeedbackTransaction(handle, 1, &mac), 0);
  EXPECT_EQ(std::vector<uint8_t>(mac.data, mac.data + 8), (std::vector<uint8_t>{0, 0, 0x0A, 0x7C, 0xE3, 0x10, 0, 0}));
  TKM_Close(handle);

  // The identity records in flash.
  StopBenchAndReadFlash();
  std::vector<uint8_t> serialRecord = Flash(kSerialRecord, 12);
  EXPECT_EQ(U32Le(serialRecord, 0), kSerialMarker);
  EXPECT_EQ(U32Le(serialRecord, 8), 470020000u);
  EXPECT_EQ(Flash(kMacRecord, 8), (std::vector<uint8_t>{0, 0, 0x0A, 0x7C, 0xE3, 0x10, 0, 0}));

  // The server handed out both once, to this device, and has its report.
  std::optional<DeviceInfo> stored = Stored(470020000);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->serial, 470020000u);
  EXPECT_EQ(stored->macs, (std::vector<uint64_t>{0x0A7CE3100000ull}));
  ASSERT_EQ(stored->results.size(), 1u);
  EXPECT_EQ(StoredBody(stored->results[0]), ResultLines(run, 30));
  EXPECT_EQ(stored->calPoints.size(), 43u);
}

TEST_F(StationScenario, ServerDownAtConnect) {
  StartBench();
  PrepareWorkDir();
  StationRun run = RunStation();
  ExpectAllRows(run);
  ExpectPassedThrough(run, Index("Read Config File"));
  const ReportRow* connect = run.report.Row("Connect to TKTest Server");
  ASSERT_NE(connect, nullptr);
  EXPECT_EQ(connect->level, "Fatal");
  EXPECT_EQ(connect->details.rfind("Connection Error (", 0), 0u) << connect->details;
  ExpectRows(run, Index("Read Test Jig Info"), Index("Report Calibraion"), "Skipped", "Skipped");
  // The log is still written; the report cannot reach the server.
  ExpectRow(run, "Update Calibration Log", "Passed", "Data written");
  const ReportRow* report = run.report.Row("Report Test Results");
  EXPECT_EQ(report->level, "Fatal");
  EXPECT_EQ(report->details.rfind("Comm Error: (", 0), 0u) << report->details;
  EXPECT_EQ(run.report.overall, "** Failed **");
  EXPECT_LT(run.seconds, 60);

  StopBenchAndReadFlash();
  std::string log = Text(Flash(kCalibrationLog, 512));
  EXPECT_EQ(log.rfind("Q5 Calibration Info:\r\n", 0), 0u);
  EXPECT_TRUE(AllErased(Flash(kManufacturingRecord, 1024)));
}

TEST_F(StationScenario, MultimeterAbsent) {
  StartServer();
  StartBench({"--meter.mode=absent"});
  PrepareWorkDir();
  StationRun run = RunStation();
  ExpectAllRows(run);
  ExpectPassedThrough(run, Index("AIn Noise (16b counts)"));
  ExpectRow(run, "Calibrate", "Fatal", "HP34401A not found");
  EXPECT_NE(run.output.find("ERROR: Could not open COM1 (char *), "), std::string::npos);
  ExpectSkippedToTheLog(run, Index("Reset"), 26);

  StopBenchAndReadFlash();
  EXPECT_TRUE(AllErased(Flash(kCalBlock, 512)));  // no constants were written
  EXPECT_TRUE(AllErased(Flash(kManufacturingRecord, 1024)));
  std::string log = Text(Flash(kCalibrationLog, 512));
  EXPECT_NE(log.find("  Cal Result: \r\n  Acc Result: \r\n"), std::string::npos) << log;

  ExpectStoredReport(run, 470010002, 26, "Calibrate : Fatal : HP34401A not found", true);
}

TEST_F(StationScenario, DeviceVanishesMidRun) {
  StartServer();
  // After 15000 exchanges (a whole run takes about 20000) the device stops
  // answering and closes its listeners: in this run, during Calibrate.
  StartBench({"--fault.vanish_after=15000"});
  PrepareWorkDir();
  StationRun run = RunStation();
  ExpectAllRows(run);
  EXPECT_TRUE(run.ended) << "the run hung";
  // Every row up to the vanishing passed; that row ends with the library's
  // "no device" code, the fatal rule skips to the log, whose flash access
  // fails the same way, and the report still reaches the server.
  size_t failed = 0;
  while (failed < run.report.rows.size() && run.report.rows[failed].level == "Passed") ++failed;
  ASSERT_GT(failed, Index("Load Recovery Image")) << "the device vanished too early";
  ASSERT_LT(failed, Index("Update Calibration Log")) << "the device did not vanish";
  const ReportRow& vanished = run.report.rows[failed];
  EXPECT_EQ(vanished.level, "Fatal") << vanished.name;
  EXPECT_NE(vanished.details.find("Comm Error"), std::string::npos) << vanished.name << ": " << vanished.details;
  EXPECT_NE(vanished.details.find("1227"), std::string::npos) << vanished.name << ": " << vanished.details;
  ExpectRows(run, failed + 1, Index("Report Calibraion"), "Skipped", "Skipped");
  ExpectRow(run, "Update Calibration Log", "Fatal", "Comm Error: (1227)");
  ExpectRow(run, "Report Test Results", "Passed", "Sent " + std::to_string(failed + 1) + " results. ");
  EXPECT_EQ(run.report.overall, "** Failed **");
  // Each failing call gives up after the library's 10 s reconnection time.
  EXPECT_LT(run.seconds, 180);

  ExpectStoredReport(run, 470010002, failed + 1, vanished.name + " : Fatal : ", false);
}

}  // namespace

namespace {

// A stop signal while the station rewrites a flash page takes effect once
// the page is whole. The bench stores the page's first chunk and holds its
// reply (fault.stall_write); the test sends SIGTERM meanwhile.
class StopDuringFlashWrite : public StationScenario {
 protected:
  // Waits for the bench to hold the write at address, then stops the station.
  StationRun StopStationAtWrite(const std::string& address) {
    std::string stalled = WaitForLine(dir_.Path("bench.out"), "flash write at " + address + " stalled",
                                      kFullRunTimeoutMs, &station_);
    EXPECT_FALSE(stalled.empty()) << "the station never wrote at " << address;
    station_.Signal(SIGTERM);
    StationRun run = WaitStation(60000);
    EXPECT_EQ(run.exitCode, 128 + SIGTERM) << "the station did not end on the signal";
    return run;
  }

  // The text of a record: up to its first zero byte, which must follow.
  static std::string RecordText(const std::vector<uint8_t>& bytes) {
    std::string text = Text(bytes);
    size_t end = text.find('\0');
    EXPECT_NE(end, std::string::npos) << "no end in " << text.substr(0, 60);
    return end == std::string::npos ? text.substr(0, 60) : text.substr(0, end);
  }
};

TEST_F(StopDuringFlashWrite, ManufacturingRecordIsWrittenWhole) {
  StartServer();
  StartBench({"--fault.stall_write=0x3C6000:1:2000"});
  PrepareWorkDir();
  ASSERT_TRUE(StartStation());
  StationRun run = StopStationAtWrite("0x3C6000");

  StopBenchAndReadFlash();
  std::vector<uint8_t> bytes = Flash(kManufacturingRecord, 1024);
  std::string text = RecordText(bytes);
  EXPECT_EQ(text.rfind("Q5 Manufacturing Info:\r\n  Time of test (UTC): ", 0), 0u) << text;
  EXPECT_NE(text.find("\r\n  Bootstrap Version: "), std::string::npos) << text;
  // The record the station printed before writing it, zeros after it.
  EXPECT_NE(run.output.find(text), std::string::npos);
  EXPECT_EQ(std::count(bytes.begin() + text.size(), bytes.end(), 0), 1024 - long(text.size()));
  // The station ended with that step: nothing reached the server after it.
  std::optional<DeviceInfo> stored = Stored(470010002);
  EXPECT_TRUE(!stored.has_value() || (stored->calPoints.empty() && stored->results.empty()));
}

TEST_F(StopDuringFlashWrite, CalibrationLogKeepsTheOlderRecords) {
  StartServer();
  // A wrong jig runs straight to the log; the second run's log write is held.
  StartBench({"--jig.type=5", "--fault.stall_write=0x3C7000:2:2000"});
  PrepareWorkDir();
  StationRun first = RunStation();
  ExpectRow(first, "Update Calibration Log", "Passed", "Data written");
  ASSERT_TRUE(StartStation());
  StationRun second = StopStationAtWrite("0x3C7000");

  StopBenchAndReadFlash();
  // Slot 0: the stopped run's record, whole; slot 1: the first run's; the
  // rest of the page zeros.
  std::string newest = RecordText(Flash(kCalibrationLog, 512));
  std::string older = RecordText(Flash(kCalibrationLog + 512, 512));
  EXPECT_EQ(newest.rfind("Q5 Calibration Info:\r\n", 0), 0u) << newest;
  EXPECT_NE(second.output.find(newest), std::string::npos) << newest;
  EXPECT_EQ(older.rfind("Q5 Calibration Info:\r\n", 0), 0u) << older;
  EXPECT_NE(first.output.find(older), std::string::npos) << older;
  EXPECT_EQ(Flash(kCalibrationLog + 1024, 3072), std::vector<uint8_t>(3072, 0));
}

}  // namespace

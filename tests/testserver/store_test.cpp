// The store: the upgrade of a first-release store, calibration sets linked
// to their runs, the write-ahead log's bound, the yield figures on a
// generated history, and what the commands print of a device's bytes.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_postgres.h"
#include "testserver/backends/store_backends.h"
#include "testserver/wire/protocol.h"
#include "testserver/sqlite/sqlite_backend.h"
#include "testserver/store/store.h"
#include "testserver/vocabulary/time_text.h"
#include "tools/history_generator.h"

namespace {

class TempDir {
 public:
  explicit TempDir(const char* base = "/tmp") {
    std::string pattern = std::string(base) + "/tkstoreXXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) != nullptr) path_ = buffer.data();
  }
  ~TempDir() {
    if (!path_.empty()) (void)!system(("rm -rf '" + path_ + "'").c_str());
  }
  std::string Path(const std::string& name) const { return path_ + "/" + name; }
  bool ok() const { return !path_.empty(); }

 private:
  std::string path_;
};

// What the store answers is tested on each store: an SQLite file and a
// database of its own on the test program's PostgreSQL.
class StoreOn : public ::testing::TestWithParam<std::string> {
 protected:
  std::string NewStore() {
    if (GetParam() == "sqlite") return dir_.Path("store.db");
    TestPostgres& pg = TestPostgres::Shared();
    EXPECT_TRUE(pg.Ok()) << pg.Error();
    return pg.NewDatabase();
  }

 private:
  TempDir dir_;
};

INSTANTIATE_TEST_SUITE_P(Stores, StoreOn, ::testing::Values("sqlite", "postgres"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

std::unique_ptr<Store> Open(const std::string& path) {
  std::string error;
  std::unique_ptr<Store> store = OpenStore(path, &error);
  EXPECT_TRUE(store) << error;
  return store;
}

off_t FileSize(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 ? info.st_size : -1;
}

int64_t Count(const std::string& db, const std::string& sql) {
  sqlite3* handle = nullptr;
  int64_t count = -1;
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW)
      count = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
  }
  sqlite3_close(handle);
  return count;
}

TEST(StoreUpgrade, FirstReleaseStoreBecomesRunsStepsAndPointsOnce) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string db = dir.Path("server.db");
  ASSERT_EQ(system(("cp '" TKTEST_SOURCE_DIR "/tests/testserver/data/server_release1.db' '" + db + "'").c_str()), 0);
  {
    std::unique_ptr<Store> store = Open(db);
    ASSERT_TRUE(store);
    int version = 0;
    ASSERT_EQ(store->SchemaVersionOnDisk(&version), kStoreOk);
    EXPECT_EQ(version, kSchemaVersion);

    // The fixture: device 470010002 passed (cal then test at 1797101280),
    // 470010003 failed fatally (cal with nan HR points, then test), then a
    // second station sent a qtest for device 0 (with a MAC handed out
    // before it), an empty test and an unreadable one.
    std::vector<RunSummary> runs;
    ASSERT_EQ(store->ListRuns(RunFilter{}, &runs), kStoreOk);
    ASSERT_EQ(runs.size(), 5u);
    std::reverse(runs.begin(), runs.end());  // oldest first
    EXPECT_EQ(runs[0].device, 470010002u);
    EXPECT_EQ(runs[0].time, 1797101280LL * 1000000);
    EXPECT_EQ(runs[0].station, 0x1702u);
    EXPECT_EQ(runs[0].verdict, "Passed");
    EXPECT_EQ(runs[1].verdict, "Vs and Current : Fatal");
    EXPECT_EQ(runs[1].time, 1797101281LL * 1000000);
    EXPECT_EQ(runs[2].kind, "qtest");
    EXPECT_EQ(runs[2].device, 0u);
    EXPECT_EQ(runs[2].station, 0x2000u);
    EXPECT_EQ(runs[3].verdict, "No rows");
    EXPECT_TRUE(runs[4].unparsed);

    RunDetail first;
    ASSERT_EQ(store->GetRun(runs[0].id, &first), kStoreOk);
    ASSERT_EQ(first.steps.size(), 5u);
    EXPECT_EQ(first.steps[3].name, "Vmux");
    EXPECT_EQ(first.steps[3].details, "Vm+ 12.01 V; Vm- -12.02 V : ok");
    EXPECT_EQ(first.raw.rfind("test 0x000000001c03c892 {TKtestQ5 Version : Passed : TKM 1.0300;", 0), 0u);
    // Its calibration set, linked, with the 43 points and their time.
    ASSERT_TRUE(first.cal.has_value());
    EXPECT_EQ(first.cal->time, 1797101280LL * 1000000);
    ASSERT_EQ(first.cal->points.size(), 43u);
    EXPECT_EQ(first.cal->points[2].name, "HS 10.0V Center");
    EXPECT_DOUBLE_EQ(first.cal->points[2].value, 33556.523);
    EXPECT_EQ(first.cal->points[41].text, "HEWLETT-PACKARD,34401A,0,11-5-2");
    RunDetail second;
    ASSERT_EQ(store->GetRun(runs[1].id, &second), kStoreOk);
    ASSERT_TRUE(second.cal.has_value());
    EXPECT_TRUE(std::isnan(second.cal->points[16].value));
    EXPECT_EQ(runs[3].calSetId, 0);  // the later runs have no set of their own

    DeviceInfo device0;
    ASSERT_TRUE(store->Device(0, &device0));
    EXPECT_EQ(device0.macs, (std::vector<uint64_t>{0x0A7CE3002003ull}));
    EXPECT_EQ(store->AllSerials(), (std::vector<uint64_t>{470010002, 470010003}));
    // Serial numbers go on after the ones the first release handed out.
    uint64_t next = 0;
    ASSERT_EQ(store->AllocateSerial(Range{470010002, 480010000}, 0x1702, WallClockUs(), &next), kStoreOk);
    EXPECT_EQ(next, 470010004u);
  }
  // The first release's file is kept beside it, as it was.
  const std::string backup = db + ".release1";
  EXPECT_EQ(Count(backup, "SELECT COUNT(*) FROM results"), 5);
  EXPECT_EQ(Count(backup, "SELECT COUNT(*) FROM calpoints"), 86);
  EXPECT_EQ(Count(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'results'"), 0);

  // A second start changes nothing and keeps no second copy.
  int64_t steps = Count(db, "SELECT COUNT(*) FROM steps");
  {
    std::unique_ptr<Store> store = Open(db);
    ASSERT_TRUE(store);
    std::vector<RunSummary> runs;
    ASSERT_EQ(store->ListRuns(RunFilter{}, &runs), kStoreOk);
    EXPECT_EQ(runs.size(), 5u);
  }
  EXPECT_EQ(Count(db, "SELECT COUNT(*) FROM steps"), steps);
  EXPECT_EQ(FileSize(db + ".release1.2"), -1);
}

TEST_P(StoreOn, CalibrationSetBelongsToTheRunThatFollowsOnItsConnection) {
  std::unique_ptr<Store> store = Open(NewStore());
  ASSERT_TRUE(store);
  ProtocolOptions options;
  options.stations[0x1702] = 1;
  const std::string login = "ID TKTestQ5 0.65 TKTJ:00001702 PW:00000001";
  ProtocolSession a(options, *store), b(options, *store);
  ASSERT_EQ(a.Handle(login), "200\r\n");
  ASSERT_EQ(b.Handle(login), "200\r\n");
  // Two stations calibrate the same device; each run gets its own set.
  ASSERT_EQ(a.Handle("cal 0x0000000000000007 {A:1.0}"), "200\r\n");
  ASSERT_EQ(b.Handle("cal 0x0000000000000007 {B:2.0}"), "200\r\n");
  ASSERT_EQ(a.Handle("test 0x0000000000000007 {Reset : Passed : }"), "200\r\n");
  ASSERT_EQ(b.Handle("test 0x0000000000000007 {Reset : Error : x}"), "200\r\n");
  std::vector<RunSummary> runs;
  ASSERT_EQ(store->ListRuns(RunFilter{}, &runs), kStoreOk);
  ASSERT_EQ(runs.size(), 2u);
  for (const RunSummary& run : runs) {
    RunDetail detail;
    ASSERT_EQ(store->GetRun(run.id, &detail), kStoreOk);
    ASSERT_TRUE(detail.cal.has_value());
    EXPECT_EQ(detail.cal->points[0].name, run.passed ? "A" : "B");
  }
  // A set whose run comes on another connection: the nearest unlinked one.
  ProtocolSession c(options, *store);
  ASSERT_EQ(a.Handle("cal 0x0000000000000008 {C:3.0}"), "200\r\n");
  ASSERT_EQ(c.Handle(login), "200\r\n");
  ASSERT_EQ(c.Handle("test 0x0000000000000008 {Reset : Passed : }"), "200\r\n");
  RunFilter filter;
  filter.device = 8;
  ASSERT_EQ(store->ListRuns(filter, &runs), kStoreOk);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_NE(runs[0].calSetId, 0);
}

// Every statement is reset before its transaction ends, so the automatic
// checkpoints succeed and the log does not grow with the requests (the
// first release's log grew by 4 KB per commit). In memory (/dev/shm), so
// that 100,000 commits take seconds.
TEST(StoreLog, WriteAheadLogStaysBoundedThroughManyRequests) {
  TempDir dir(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
  const std::string db = dir.Path("store.db");
  std::unique_ptr<Store> store = Open(db);
  ASSERT_TRUE(store);
  ProtocolOptions options;
  options.stations[0x1702] = 1;
  ProtocolSession session(options, *store);
  ASSERT_EQ(session.Handle("ID TKTestQ5 0.65 TKTJ:00001702 PW:00000001"), "200\r\n");
  off_t largest = 0;
  std::vector<RunSummary> runs;
  for (int i = 0; i < 100000; ++i) {
    std::string reply = session.Handle(i % 10 == 9 ? "test 0x0000000000000001 {Reset : Passed : }"
                                       : i % 2 ? "mac"
                                               : "serial");
    ASSERT_EQ(reply.substr(0, 3), "200") << i;
    if (i % 5000 == 0) {
      RunFilter filter;
      filter.limit = 5;
      ASSERT_EQ(store->ListRuns(filter, &runs), kStoreOk);  // the reader takes part too
      largest = std::max(largest, FileSize(db + "-wal"));
    }
  }
  largest = std::max(largest, FileSize(db + "-wal"));
  EXPECT_LT(largest, 4 * 1024 * 1024) << "write-ahead log of " << largest << " bytes";
}

// The yield figures on a history whose make-up the generator reports.
TEST_P(StoreOn, GeneratedHistoryGivesTheYieldsAndStepRankingPutIn) {
  std::unique_ptr<Store> store = Open(NewStore());
  ASSERT_TRUE(store);
  HistoryOptions options;
  options.devices = 600;
  options.days = 6;
  options.stations = 3;
  options.seed = 11;
  HistoryTruth truth;
  ASSERT_EQ(GenerateHistory(*store, options, &truth), kStoreOk);
  ASSERT_GT(truth.failedRuns, 20);
  ASSERT_LT(truth.firstPassDevices, truth.finalPassDevices);  // some were retested and passed

  YieldQuery query;
  query.by = YieldGrouping::kStep;
  YieldReport report;
  ASSERT_EQ(store->Yield(query, &report), kStoreOk);
  EXPECT_EQ(report.total.runs, truth.runs);
  EXPECT_EQ(report.total.failedRuns, truth.failedRuns);
  EXPECT_EQ(report.total.devices, truth.devices);
  EXPECT_EQ(report.total.firstPassDevices, truth.firstPassDevices);
  EXPECT_EQ(report.total.finalPassDevices, truth.finalPassDevices);
  // The ranking: most failures first, each failing step with its text.
  std::vector<std::pair<int64_t, std::string>> expected;
  for (const auto& [name, runs] : truth.stepRuns) expected.push_back({-truth.stepFailures[name], name});
  std::sort(expected.begin(), expected.end());
  ASSERT_EQ(report.steps.size(), expected.size());
  for (size_t k = 0; k < expected.size(); ++k) {
    const StepYield& step = report.steps[k];
    EXPECT_EQ(step.name, expected[k].second);
    EXPECT_EQ(step.failures, -expected[k].first) << step.name;
    EXPECT_EQ(step.runs, truth.stepRuns[step.name]) << step.name;
    if (step.failures == 0) {
      EXPECT_TRUE(step.topFailures.empty());
      continue;
    }
    ASSERT_EQ(step.topFailures.size(), 1u);
    EXPECT_EQ(step.topFailures[0].count, step.failures);
    bool known = false;
    for (const HistoryFailure& failure : kHistoryFailures)
      known |= step.name == kHistoryStepNames[failure.row] && step.topFailures[0].details == failure.details;
    EXPECT_TRUE(known) << step.name << ": " << step.topFailures[0].details;
  }
  // By day and by station the groups add up to the total.
  for (YieldGrouping by : {YieldGrouping::kDay, YieldGrouping::kStation}) {
    YieldQuery grouped;
    grouped.by = by;
    ASSERT_EQ(store->Yield(grouped, &report), kStoreOk);
    EXPECT_EQ(report.groups.size(), by == YieldGrouping::kDay ? 6u : 3u);
    int64_t runs = 0, devices = 0, firstPass = 0;
    for (const YieldFigures& group : report.groups) {
      runs += group.runs;
      devices += group.devices;
      firstPass += group.firstPassDevices;
    }
    EXPECT_EQ(runs, truth.runs);
    EXPECT_EQ(devices, truth.devices);
    EXPECT_EQ(firstPass, truth.firstPassDevices);
  }
  // A window that starts and ends inside days counts the same runs and rows
  // as the runs and steps themselves.
  YieldQuery window;
  window.since = options.start + 2 * kMicrosPerDay + 13 * 3600 * kMicrosPerSecond;
  window.until = options.start + 4 * kMicrosPerDay + 9 * 3600 * kMicrosPerSecond;
  window.by = YieldGrouping::kStep;
  ASSERT_EQ(store->Yield(window, &report), kStoreOk);
  RunFilter filter;
  filter.since = window.since;
  filter.until = window.until;
  std::vector<RunSummary> runs;
  ASSERT_EQ(store->ListRuns(filter, &runs), kStoreOk);
  EXPECT_EQ(report.total.runs, static_cast<int64_t>(runs.size()));
  std::map<std::string, int64_t> rows;
  ASSERT_EQ(store->ExportSteps(filter, [&](const StepExportRow& row) { return ++rows[row.step.name], true; }),
            kStoreOk);
  for (const StepYield& step : report.steps) EXPECT_EQ(step.runs, rows[step.name]) << step.name;
}

std::string Command(const std::string& arguments, int* exitCode) {
  std::string command = std::string(TKTEST_BIN_DIR) + "/testserver/tktest-server " + arguments + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  std::string output;
  if (pipe == nullptr) return output;
  char chunk[4096];
  size_t got;
  while ((got = fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, got);
  int status = pclose(pipe);
  *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return output;
}

bool ValidUtf8Text(const std::string& text) {
  try {
    nlohmann::json parsed = nlohmann::json::parse(text);
    (void)parsed.dump();  // throws on invalid UTF-8 in a string
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// A device's escape sequences, CR and invalid bytes: text output shows them
// as \xNN, JSON stays valid UTF-8.
TEST_P(StoreOn, DeviceBytesNeverReachTheTerminalAndJsonStaysValid) {
  const std::string db = NewStore();
  {
    std::unique_ptr<Store> store = Open(db);
    ASSERT_TRUE(store);
    ProtocolOptions options;
    options.stations[0x1702] = 1;
    ProtocolSession session(options, *store);
    ASSERT_EQ(session.Handle("ID TKTestQ5 0.65 TKTJ:00001702 PW:00000001"), "200\r\n");
    ASSERT_EQ(session.Handle("cal 0x0000000000000000 {Meter Name: \x1b]0;owned\x07\xff}"), "200\r\n");
    ASSERT_EQ(session.Handle("qtest 0x0000000000000000 {Analog Test : Error : \x1b[2J\rDAC \xc2\x9b" "5m \xff\xfe ok}"),
              "200\r\n");
  }
  int code = -1;
  const std::string where = " --db '" + db + "'";
  for (const char* arguments : {"runs", "run 1", "show 0", "export --what steps --csv", "export --what cal --csv",
                                "yield --by step", "devices"}) {
    SCOPED_TRACE(arguments);
    std::string out = Command(arguments + where, &code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
    EXPECT_EQ(out.find('\r'), std::string::npos) << out;
    EXPECT_EQ(out.find('\x07'), std::string::npos) << out;
    EXPECT_EQ(out.find("\xc2\x9b"), std::string::npos) << out;
    EXPECT_EQ(out.find('\xff'), std::string::npos) << out;
  }
  std::string shown = Command("show 0" + where, &code);
  EXPECT_NE(shown.find("result "), std::string::npos) << shown;
  EXPECT_NE(shown.find("Analog Test : Error : \\x1B[2J\\x0DDAC \\xC2\\x9B5m \\xFF\\xFE ok"), std::string::npos)
      << shown;
  for (const char* arguments : {"runs --json", "run 1 --json", "show 0 --json", "export --what steps --json",
                                "export --what cal --json", "yield --by step --json", "devices --json"}) {
    SCOPED_TRACE(arguments);
    std::string out = Command(arguments + where, &code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_TRUE(ValidUtf8Text(out)) << out;
  }
  Command("run 99" + where, &code);
  EXPECT_EQ(code, 1);
  std::string wrong = Command("runs --since yesterday" + where, &code);
  EXPECT_EQ(code, 2);
  EXPECT_NE(wrong.find("ISO 8601"), std::string::npos) << wrong;
}

TEST(StoreTimes, IsoDatesReadAndWritten) {
  struct TimeCase {
    const char* text;
    bool ok;
    const char* written;  // FormatTime(..., false) of what was read
  } cases[] = {
      {"2026-12-12", true, "2026-12-12T00:00:00Z"},
      {"2026-12-12T18:40", true, "2026-12-12T18:40:00Z"},
      {"2026-12-12 18:40:05Z", true, "2026-12-12T18:40:05Z"},
      {"2026-12-12T18:40:05.5+02:00", true, "2026-12-12T16:40:05Z"},
      {"2024-02-29", true, "2024-02-29T00:00:00Z"},
      {"2026-02-29", false, ""},
      {"2026-13-01", false, ""},
      {"2026-12-12T24:00", false, ""},
      {"yesterday", false, ""},
      {"2026-12-12T18:40:05Zjunk", false, ""},
  };
  for (const TimeCase& c : cases) {
    TimeUs time = 0;
    EXPECT_EQ(ParseTime(c.text, &time), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(FormatTime(time, false), c.written) << c.text;
    }
  }
  TimeUs time = 0;
  ASSERT_TRUE(ParseTime("1969-12-31T23:59:59.25Z", &time));
  EXPECT_EQ(time, -750000);
  EXPECT_EQ(FormatTime(time, true), "1969-12-31T23:59:59.250000Z");
}

}  // namespace

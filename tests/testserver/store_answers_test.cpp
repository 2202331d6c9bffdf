// The PostgreSQL store gives the SQLite store's answers: the same requests
// go into both, and every query is compared record by record. The lines
// hold what stations really send and what they should not: failures,
// skipped rows, details with ";" and " : ", empty braces, unparseable
// texts, bytes that are not UTF-8, a NUL byte, a point that is not a number,
// texts longer than an index entry; and run records delivered later.
// Then what only the PostgreSQL store promises about its allocations.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/test_postgres.h"
#include "testserver/backends/store_backends.h"
#include "testserver/store/ingest.h"
#include "testserver/postgres/postgres_connection.h"
#include "testserver/store/store.h"
#include "testserver/vocabulary/time_text.h"

namespace {

// ---- Records as text, every field, doubles exactly ----

std::string Q(const std::string& bytes) {
  std::string out = "\"";
  for (unsigned char c : bytes) {
    if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string D(double value) {
  char text[64];
  snprintf(text, sizeof text, "%a", value);
  return text;
}

std::string Dump(const StepRow& s) { return std::to_string(s.index) + " " + Q(s.name) + " " + Q(s.level) + " " + Q(s.details); }

std::string Dump(const CalPointRow& p) {
  return std::to_string(p.index) + " " + Q(p.name) + " " + std::to_string(p.hasValue) + " " + D(p.value) + " " + Q(p.text);
}

std::string Dump(const RunSummary& r) {
  return std::to_string(r.id) + " dev=" + std::to_string(r.device) + " st=" + std::to_string(r.station) +
         " t=" + std::to_string(r.time) + " " + r.kind + " passed=" + std::to_string(r.passed) +
         " unparsed=" + std::to_string(r.unparsed) + " " + Q(r.verdict) + " steps=" + std::to_string(r.stepCount) +
         " cal=" + std::to_string(r.calSetId) + " uploaded=" + std::to_string(r.uploaded) + " record=" + Q(r.recordId);
}

std::string Dump(const CalSet& c) {
  std::string out = "set " + std::to_string(c.id) + " dev=" + std::to_string(c.device) + " st=" +
                    std::to_string(c.station) + " t=" + std::to_string(c.time) + " unparsed=" +
                    std::to_string(c.unparsed) + " run=" + std::to_string(c.runId) + " uploaded=" +
                    std::to_string(c.uploaded) + " " + Q(c.raw);
  for (const CalPointRow& p : c.points) out += "\n  " + Dump(p);
  return out;
}

std::string Dump(const YieldFigures& y) {
  return Q(y.group) + " runs=" + std::to_string(y.runs) + " failed=" + std::to_string(y.failedRuns) +
         " devices=" + std::to_string(y.devices) + " first=" + std::to_string(y.firstPassDevices) +
         " final=" + std::to_string(y.finalPassDevices);
}

std::string Dump(const YieldReport& report) {
  std::string out = "total " + Dump(report.total);
  for (const YieldFigures& group : report.groups) out += "\ngroup " + Dump(group);
  for (const StepYield& step : report.steps) {
    out += "\nstep " + Q(step.name) + " runs=" + std::to_string(step.runs) + " failures=" +
           std::to_string(step.failures);
    for (const FailureCount& f : step.topFailures)
      out += "\n  " + Q(f.level) + " " + Q(f.details) + " x" + std::to_string(f.count);
  }
  return out;
}

// Letters and digits that do not compress (a database would otherwise
// shrink a long text below its limits).
std::string Noise(size_t size, uint32_t seed) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string text;
  for (size_t i = 0; i < size; ++i) {
    seed = seed * 1664525u + 1013904223u;
    text += kChars[(seed >> 24) % (sizeof kChars - 1)];
  }
  return text;
}

// Everything the queries answer, as one text per query.
std::vector<std::pair<std::string, std::string>> Answers(Store& store, TimeUs day) {
  std::vector<std::pair<std::string, std::string>> answers;
  auto add = [&](const std::string& query, int code, const std::string& text) {
    answers.push_back({query, "code " + std::to_string(code) + "\n" + text});
  };
  std::vector<std::pair<std::string, RunFilter>> filters = {{"all", {}}};
  RunFilter f;
  f.failedOnly = true;
  filters.push_back({"failed", f});
  f = {};
  f.station = 0x1702;
  filters.push_back({"station", f});
  f = {};
  f.device = 0x2002;
  filters.push_back({"device", f});
  f = {};
  f.since = day + kMicrosPerDay;
  filters.push_back({"since day 2", f});
  f = {};
  f.until = day + kMicrosPerDay + 10 * 3600 * kMicrosPerSecond;
  f.failedOnly = true;
  filters.push_back({"failed until day 2 10:00", f});
  f = {};
  f.limit = 3;
  filters.push_back({"newest 3", f});
  for (const auto& [name, filter] : filters) {
    std::vector<RunSummary> runs;
    int code = store.ListRuns(filter, &runs);
    std::string text;
    for (const RunSummary& run : runs) text += Dump(run) + "\n";
    add("runs " + name, code, text);
    text.clear();
    code = store.ExportSteps(filter, [&](const StepExportRow& row) {
      text += std::to_string(row.runId) + " " + std::to_string(row.device) + " " + std::to_string(row.station) + " " +
              std::to_string(row.time) + " " + row.kind + " " + Dump(row.step) + "\n";
      return true;
    });
    add("export steps " + name, code, text);
    text.clear();
    code = store.ExportCalPoints(filter, [&](const CalPointExportRow& row) {
      text += std::to_string(row.setId) + " " + std::to_string(row.runId) + " " + std::to_string(row.device) + " " +
              std::to_string(row.station) + " " + std::to_string(row.time) + " " + Dump(row.point) + "\n";
      return true;
    });
    add("export cal " + name, code, text);
  }
  {
    // An export stopped by its reader after two rows.
    std::string text;
    int rows = 0;
    int code = store.ExportSteps({}, [&](const StepExportRow& row) {
      text += Dump(row.step) + "\n";
      return ++rows < 2;
    });
    add("export steps, first two", code, text);
  }
  for (int64_t id = 1; id <= 18; ++id) {
    RunDetail run;
    int code = store.GetRun(id, &run);
    std::string text = Dump(run.summary) + "\n" + Q(run.raw) + "\n";
    for (const StepRow& step : run.steps) text += Dump(step) + "\n";
    if (run.cal) text += Dump(*run.cal) + "\n";
    add("run " + std::to_string(id), code, text);
  }
  struct Window {
    const char* name;
    std::optional<TimeUs> since, until;
  } windows[] = {
      {"all", {}, {}},
      {"from day 1 12:00", day + 12 * 3600 * kMicrosPerSecond, {}},
      {"until day 3 12:00", {}, day + 2 * kMicrosPerDay + 12 * 3600 * kMicrosPerSecond},
      {"within day 2", day + kMicrosPerDay + 3600 * kMicrosPerSecond, day + kMicrosPerDay + 20 * 3600 * kMicrosPerSecond},
      {"empty", day, day},
  };
  for (const Window& window : windows) {
    for (YieldGrouping by : {YieldGrouping::kNone, YieldGrouping::kDay, YieldGrouping::kStation, YieldGrouping::kStep}) {
      YieldQuery query;
      query.since = window.since;
      query.until = window.until;
      query.by = by;
      query.topFailures = 2;
      YieldReport report;
      int code = store.Yield(query, &report);
      add(std::string("yield ") + window.name + " by " + std::to_string(static_cast<int>(by)), code, Dump(report));
    }
  }
  {
    std::vector<DeviceSummary> devices;
    int code = store.ListDevices(&devices);
    std::string text;
    for (const DeviceSummary& d : devices)
      text += std::to_string(d.id) + " handed=" + std::to_string(d.serialHandedOut) + " mac=" +
              (d.lastMac ? std::to_string(*d.lastMac) : "-") + " runs=" + std::to_string(d.runs) +
              " points=" + std::to_string(d.calPoints) + "\n";
    add("devices", code, text);
    for (uint64_t id : {uint64_t{0}, uint64_t{0x2001}, uint64_t{0x2002}, uint64_t{0x2003}, uint64_t{0x2005},
                        uint64_t{0x2007}, uint64_t{0x2008},
                        uint64_t{470010002}, uint64_t{0xFFFFFFFFFFFFFFF0ull}, uint64_t{0x9999}}) {
      DeviceHistory history;
      int got = store.GetDevice(id, &history);
      std::string h = std::to_string(history.id) + " handed=" + std::to_string(history.serialHandedOut) + " " +
                      std::to_string(history.serialStation) + " " + std::to_string(history.serialTime) + "\n";
      for (const MacRecord& mac : history.macs)
        h += "mac " + std::to_string(mac.value) + " " + std::to_string(mac.station) + " " + std::to_string(mac.time) + "\n";
      for (const StoredRun& run : history.runs) h += Dump(run.summary) + " " + Q(run.raw) + "\n";
      for (const CalSet& set : history.calSets) h += Dump(set) + "\n";
      add("device " + std::to_string(id), got, h);
    }
  }
  {
    std::vector<uint64_t> serials;
    int code = store.ListSerials(&serials);
    std::string text;
    for (uint64_t serial : serials) text += std::to_string(serial) + "\n";
    add("serials", code, text);
  }
  // The dashboard's own read-only queries: each value with its kind, so a
  // station text returned as bytes or a count returned as text shows.
  const std::string failing = "Firmware Version";
  const std::string longName = Noise(5000, 1);
  const std::vector<std::pair<std::string, std::vector<SqlValue>>> reads = {
      {"SELECT MAX(id) FROM runs", {}},
      {"SELECT id FROM stations ORDER BY id", {}},
      {"SELECT r.id, r.device_id, r.station_id, r.time_us, r.kind, r.passed, r.unparsed, r.verdict, r.step_count "
       "FROM runs r WHERE r.id > ?1 ORDER BY r.id LIMIT ?2",
       {SqlValue::Int(2), SqlValue::Int(5)}},
      {"SELECT run_id, row_index, name, level, details FROM step_failures ORDER BY run_id, row_index", {}},
      {"SELECT name, COUNT(*) FROM step_failures WHERE time_us >= ?1 AND time_us < ?2 AND station_id = ?3 "
       "GROUP BY name ORDER BY COUNT(*) DESC, name",
       {SqlValue::Int(day), SqlValue::Int(day + 3 * kMicrosPerDay), SqlValue::Int(0x2000)}},
      {"SELECT f.run_id, f.details FROM step_failures f WHERE f.name = ?1 ORDER BY f.run_id", {SqlValue::Text(failing)}},
      {"SELECT COUNT(*) FROM step_failures WHERE name = ?1", {SqlValue::Text(longName)}},
      {"SELECT s.id, s.device_id, p.name, p.value, p.text FROM cal_sets s JOIN cal_points p ON p.set_id = s.id "
       "ORDER BY s.id, p.point_index",
       {}},
      {"SELECT device_id FROM macs WHERE value = ?1 AND device_id IS NOT NULL", {SqlValue::Int(0x0A7CE3002001ll)}},
      {"SELECT id, uploaded, record_id FROM runs ORDER BY id", {}},
      {"SELECT id, uploaded, record_id FROM cal_sets ORDER BY id", {}},
  };
  for (const auto& [sql, params] : reads) {
    std::string text;
    int code = store.ReadQuery(sql, params, [&](const SqlRow& row) {
      for (const SqlValue& value : row) {
        switch (value.kind) {
          case SqlValue::kNull: text += "null "; break;
          case SqlValue::kInt: text += "int:" + std::to_string(value.integer) + " "; break;
          case SqlValue::kReal: text += "real:" + std::to_string(value.real) + " "; break;
          case SqlValue::kText: text += "text:" + Q(value.text) + " "; break;
        }
      }
      text += "\n";
      return true;
    });
    add("read " + sql, code, text);
  }
  // A sink that stops early gets no further row.
  int rows = 0;
  int code = store.ReadQuery("SELECT id FROM runs ORDER BY id", {}, [&](const SqlRow&) { return ++rows < 2; });
  add("read stops", code, std::to_string(rows));
  return answers;
}

// What goes into both stores: lines from two stations over three days, then
// run records delivered later (what each delivery answered goes to *log).
void Fill(Store& store, TimeUs day, std::string* log) {
  const TimeUs h = 3600 * kMicrosPerSecond;
  const uint32_t a = 0x1702, b = 0x2000;
  struct Line {
    TimeUs time;
    uint32_t station;
    std::string line;
  };
  std::string binary = "Ethernet test : Error : bytes \xff\xfe\x80 and NUL ";
  binary += '\0';
  binary += " and ESC \x1b[2J and CR \r end";
  const std::vector<Line> lines = {
      {day + 10 * h, a,
       "cal 0x0000000000002001 {Vs Gain:1.500000000;Meter Name: HP34401A;Offset:-0.000000125;Bad:nan;Big:1e300}"},
      {day + 10 * h + 1, a,
       "test 0x0000000000002001 {Open Tavrick : Passed : USB;Serial Number : Passed : 8193;Calibrate : Passed : }"},
      {day + 11 * h, b,
       "test 0x0000000000002002 {Open Tavrick : Passed : USB;Firmware Version : Fatal : Comm Error: (5);"
       "Hardware Version : Skipped : ;Report Test Results : Passed : Sent 4 results.}"},
      {day + 12 * h, a,
       "qtest 0x0000000000002003 {Vmux : Warning : a;b : c : d;more; Vs : Passed : x;DIO Jig Test : Error : line 5}"},
      {day + kMicrosPerDay + 9 * h, b,
       "test 0x0000000000002002 {Open Tavrick : Passed : USB;Firmware Version : Passed : 1.2;"
       "Hardware Version : Passed : 3;Report Test Results : Passed : Sent 4 results.}"},
      {day + kMicrosPerDay + 10 * h, a, "test 0x0000000000000000 {no levels here; at all}"},
      {day + kMicrosPerDay + 11 * h, a, "test 0x0000000000002004 {}"},
      {day + 2 * kMicrosPerDay + 1 * h, b, "test 0x0000000000002005 {" + binary + ";DIO Jig Test : Error : line 5}"},
      {day + 2 * kMicrosPerDay + 2 * h, b, "cal 0x0000000000002005 {" + std::string("\xc3\x28") + "}"},
      {day + 2 * kMicrosPerDay + 3 * h, b, "cal 0x0000000000002005 {}"},
      // Names and details longer than a database index entry may hold.
      {day + 2 * kMicrosPerDay + 4 * h, b,
       "test 0x0000000000002006 {" + Noise(5000, 1) + " : Error : " + Noise(9000, 2) + "}"},
      {day + 3 * kMicrosPerDay - 1, a,
       "test 0x0000000000002001 {Open Tavrick : Passed : USB;Calibrate : Error : Vs Gain out of range}"},
      {day - 1, a, "test 0xfffffffffffffff0 {Open Tavrick : Passed : before the window}"},
  };
  for (const Line& line : lines) {
    IngestResult result;
    ASSERT_EQ(IngestLine(store, line.line, line.station, line.time, &result), kStoreOk) << line.line.substr(0, 120);
  }
  // A serial number and MAC addresses: one with its device, one before the
  // device was known, given to it by the next request.
  uint64_t serial = 0, mac = 0, ownerless = 0;
  ASSERT_EQ(store.AllocateSerial({470010002, 480010000}, a, day + 13 * h, &serial), kStoreOk);
  EXPECT_EQ(serial, 470010002u);
  ASSERT_EQ(store.AllocateMac({0x0A7CE3002001ull, 0x0A7CE3FFFFFFull}, a, serial, day + 13 * h + 1, &mac), kStoreOk);
  ASSERT_EQ(store.AllocateMac({0x0A7CE3002001ull, 0x0A7CE3FFFFFFull}, a, 0, day + 13 * h + 2, &ownerless), kStoreOk);
  IngestRequest request;
  ASSERT_TRUE(BuildIngest("qtest 0x0000000000002003 {Vs : Passed : again}", a, day + 13 * h + 3, &request));
  request.ownerlessMacs = {ownerless};
  IngestResult result;
  ASSERT_EQ(store.Ingest(request, &result), kStoreOk);
  // The calibration set stored just before on this connection.
  IngestResult set;
  ASSERT_EQ(IngestLine(store, "cal 0x0000000000002002 {A:1.000000000}", b, day + kMicrosPerDay + 8 * h, &set),
            kStoreOk);
  ASSERT_EQ(IngestLine(store, "test 0x0000000000002002 {A : Passed : }", b, day + kMicrosPerDay + 20 * h, &result,
                       set.calSetId),
            kStoreOk);

  // Run records: a run that had arrived (tied to its record), a run and its
  // set that had not (stored, linked), a set whose run had arrived, the
  // first record again, a record whose identifier holds a NUL and a byte
  // beyond ASCII, and one with a line that is not the station's.
  struct Delivery {
    std::string id;
    uint32_t station;
    TimeUs end;
    std::vector<std::string> lines;
  };
  std::string odd = "rec-\xc3\xa9-";
  odd += '\0';
  odd += "-end";
  const std::vector<Delivery> deliveries = {
      {"rec-1", a, day + 10 * h + 60 * kMicrosPerSecond,
       {"test 0x0000000000002001 {Open Tavrick : Passed : USB;Serial Number : Passed : 8193;Calibrate : Passed : }"}},
      {"rec-2", a, day + 2 * kMicrosPerDay + 6 * h,
       {"cal 0x0000000000002007 {G:2.5;Meter Name: HP}",
        "test 0x0000000000002007 {Open Tavrick : Passed : USB;Calibrate : Error : late}"}},
      {"rec-3", b, day + 2 * kMicrosPerDay + 1 * h,
       {"cal 0x0000000000002005 {H:0.25}", "test 0x0000000000002005 {" + binary + ";DIO Jig Test : Error : line 5}"}},
      {"rec-1", a, day + 10 * h + 60 * kMicrosPerSecond,
       {"test 0x0000000000002001 {Open Tavrick : Passed : USB;Serial Number : Passed : 8193;Calibrate : Passed : }"}},
      {odd, b, day + 2 * kMicrosPerDay + 7 * h,
       {"qtest 0x0000000000002008 {Ethernet MAC : Passed : MAC: 0A.7C.E3.00.20.09}"}},
      {"rec-4", a, day + 2 * kMicrosPerDay + 8 * h, {"test 0x0000000000002009 {A : Passed : }", "serial"}},
  };
  for (const Delivery& d : deliveries) {
    UploadedRecord record;
    record.recordId = d.id;
    record.station = d.station;
    record.start = d.end - 90 * kMicrosPerSecond;
    record.end = d.end;
    for (const std::string& line : d.lines) record.lines.push_back(UploadedLine{line});
    UploadResult done;
    int code = store.IngestUploaded(record, &done);
    *log += Q(d.id) + ": code " + std::to_string(code) + " known=" + std::to_string(done.known) + " stored=" +
            std::to_string(done.stored) + " matched=" + std::to_string(done.matched) + "\n";
  }
}

TEST(StoreAnswers, PostgresAnswersAsSqlite) {
  TestPostgres& pg = TestPostgres::Shared();
  ASSERT_TRUE(pg.Ok()) << pg.Error();
  TempDir dir("tkanswers");
  std::string error;
  std::unique_ptr<Store> sqlite = OpenStore(dir.Path("server.db"), &error);
  ASSERT_TRUE(sqlite) << error;
  std::unique_ptr<Store> postgres = OpenStore(pg.NewDatabase(), &error);
  ASSERT_TRUE(postgres) << error;
  TimeUs day = 0;
  ASSERT_TRUE(ParseTime("2026-12-01", &day));
  std::string sqliteLog, postgresLog;
  Fill(*sqlite, day, &sqliteLog);
  Fill(*postgres, day, &postgresLog);
  EXPECT_EQ(postgresLog, sqliteLog);
  auto expected = Answers(*sqlite, day);
  auto got = Answers(*postgres, day);
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(got[i].second, expected[i].second) << expected[i].first;
  // The comparison compared something: the answers hold what went in.
  std::string all;
  for (const auto& answer : expected) all += answer.second;
  EXPECT_NE(all.find("\\xff\\xfe\\x80 and NUL \\x00"), std::string::npos);
  EXPECT_NE(all.find("\"Firmware Version : Fatal\""), std::string::npos);
  EXPECT_NE(all.find("text:\"Comm Error: (5)\""), std::string::npos);
  EXPECT_NE(all.find("uploaded=1 record=\"rec-\\xc3\\xa9-\\x00-end\""), std::string::npos);
  EXPECT_NE(all.find("uploaded=0 record=\"rec-1\""), std::string::npos);
  EXPECT_EQ(sqliteLog,
            "\"rec-1\": code 0 known=0 stored=0 matched=1\n"
            "\"rec-2\": code 0 known=0 stored=2 matched=0\n"
            "\"rec-3\": code 0 known=0 stored=1 matched=1\n"
            "\"rec-1\": code 0 known=1 stored=0 matched=0\n"
            "\"rec-\\xc3\\xa9-\\x00-end\": code 0 known=0 stored=1 matched=0\n"
            "\"rec-4\": code 3 known=0 stored=0 matched=0\n");
  for (const auto& answer : expected)
    if (answer.first.rfind("read ", 0) == 0) {
      EXPECT_EQ(answer.second.rfind("code 0\n", 0), 0u) << answer.first;
    }
  int version = 0;
  EXPECT_EQ(postgres->SchemaVersionOnDisk(&version), kStoreOk);
  EXPECT_EQ(version, kSchemaVersion);
}

class PostgresStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pg.Ok()) << pg.Error();
    db = pg.NewDatabase();
    std::string error;
    store = OpenStore(db, &error);
    ASSERT_TRUE(store) << error;
  }
  TestPostgres& pg = TestPostgres::Shared();
  std::string db;
  std::unique_ptr<Store> store;
};

// A number the store knows on a device is never handed out: a device that
// reported under its own serial number, or a value handed out under another
// range. Overlapping ranges never give a value twice.
TEST_F(PostgresStoreTest, AllocationsSkipWhatTheStoreKnows) {
  IngestResult result;
  ASSERT_EQ(IngestLine(*store, "test 0x000000000000000a {Open Tavrick : Passed : own number}", 1, 1, &result),
            kStoreOk);
  std::vector<uint64_t> got;
  auto serial = [&](Range range) {
    uint64_t value = 0;
    int code = store->AllocateSerial(range, 1, 2, &value);
    if (code == kStoreOk) got.push_back(value);
    return code;
  };
  EXPECT_EQ(serial({10, 20}), kStoreOk);  // not 10: device 0xa's own number
  EXPECT_EQ(serial({10, 20}), kStoreOk);
  // Another range over the same numbers starts after the highest number
  // handed out in it (as the SQLite store does), and ends at its end.
  EXPECT_EQ(serial({5, 13}), kStoreOk);
  EXPECT_EQ(serial({5, 13}), kStoreExhausted);
  EXPECT_EQ(serial({10, 20}), kStoreOk);  // not 13: handed out under the other range
  EXPECT_EQ(got, (std::vector<uint64_t>{11, 12, 13, 14}));
  uint64_t mac = 0;
  EXPECT_EQ(store->AllocateMac({0xAA, 0xAA}, 1, 0, 3, &mac), kStoreOk);
  EXPECT_EQ(mac, 0xAAu);
  EXPECT_EQ(store->AllocateMac({0xAA, 0xAA}, 1, 0, 3, &mac), kStoreExhausted);
  // A second store on the same database (another server) continues, and a
  // range whose values are all known is exhausted for it too.
  std::string error;
  std::unique_ptr<Store> other = OpenStore(db, &error);
  ASSERT_TRUE(other) << error;
  uint64_t value = 0;
  ASSERT_EQ(other->AllocateSerial({10, 20}, 2, 4, &value), kStoreOk);
  EXPECT_EQ(value, 15u);
  EXPECT_EQ(other->AllocateMac({0xA0, 0xAA}, 1, 0, 3, &mac), kStoreExhausted);
}

// The database server goes away under a store: calls fail, then succeed
// again without reopening, and nothing reported as failed was stored twice.
// A MAC address a device reported in its "Ethernet MAC" row is never
// handed out, by this server or another one on the database.
TEST_F(PostgresStoreTest, ReportedMacIsNeverHandedOut) {
  IngestResult result;
  ASSERT_EQ(IngestLine(*store, "test 0x000000000000000b {Ethernet MAC : Passed : MAC: 0A.7C.E3.00.00.41}", 1, 1, &result),
            kStoreOk);
  uint64_t mac = 0;
  ASSERT_EQ(store->AllocateMac({0x0A7CE3000040ull, 0x0A7CE3000042ull}, 1, 0, 2, &mac), kStoreOk);
  EXPECT_EQ(mac, 0x0A7CE3000040ull);
  ASSERT_EQ(store->AllocateMac({0x0A7CE3000040ull, 0x0A7CE3000042ull}, 1, 0, 3, &mac), kStoreOk);
  EXPECT_EQ(mac, 0x0A7CE3000042ull);  // not ...41: reported on device 0xb
  EXPECT_EQ(store->AllocateMac({0x0A7CE3000041ull, 0x0A7CE3000041ull}, 1, 0, 4, &mac), kStoreExhausted);
}

// The start-up check passes on a sound store and says why it fails on
// another release's schema; a failed write leaves the database's words.
TEST_F(PostgresStoreTest, HealthCheckAndLastError) {
  std::string error;
  EXPECT_EQ(store->CheckHealth(&error), kStoreOk) << error;
  EXPECT_EQ(store->LastError(), "");
  PgConnection direct(db);
  ASSERT_TRUE(direct.Ensure()) << direct.error();
  ASSERT_TRUE(direct.Exec("UPDATE schema_version SET version = 99").ok());
  EXPECT_EQ(store->CheckHealth(&error), kStoreFailed);
  EXPECT_NE(error.find("99"), std::string::npos) << error;
  ASSERT_TRUE(direct.Exec("ALTER TABLE step_failures RENAME TO step_failures_gone").ok());
  IngestResult result;
  EXPECT_EQ(IngestLine(*store, "test 0x000000000000000c {A : Error : b}", 1, 1, &result), kStoreFailed);
  EXPECT_NE(store->LastError().find("step_failures"), std::string::npos) << store->LastError();
}

TEST_F(PostgresStoreTest, CallsFailDuringAnOutageAndSucceedAfter) {
  uint64_t before = 0, after = 0;
  ASSERT_EQ(store->AllocateSerial({100, 200}, 1, 1, &before), kStoreOk);
  ASSERT_TRUE(pg.Stop(false));
  uint64_t value = 0;
  IngestResult result;
  EXPECT_EQ(store->AllocateSerial({100, 200}, 1, 2, &value), kStoreFailed);
  EXPECT_EQ(IngestLine(*store, "test 0x0000000000000064 {A : Passed : }", 1, 3, &result), kStoreFailed);
  std::vector<RunSummary> runs;
  EXPECT_EQ(store->ListRuns({}, &runs), kStoreFailed);
  ASSERT_TRUE(pg.Start()) << pg.Error();
  ASSERT_EQ(store->AllocateSerial({100, 200}, 1, 4, &after), kStoreOk);
  EXPECT_GT(after, before);
  ASSERT_EQ(IngestLine(*store, "test 0x0000000000000064 {A : Passed : }", 1, 5, &result), kStoreOk);
  ASSERT_EQ(store->ListRuns({}, &runs), kStoreOk);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].time, 5);
}

// A database of a newer release is refused, and so is a database that
// holds another program's tables.
TEST_F(PostgresStoreTest, RefusesSchemasItDoesNotKnow) {
  struct Case {
    std::vector<const char*> sql;
    const char* error;
  } cases[] = {
      {{"UPDATE schema_version SET version = 99"}, "newer release (schema 99)"},
      {{"DROP TABLE schema_version", "CREATE TABLE results(id INTEGER)"}, "another program"},
  };
  for (const Case& c : cases) {
    std::string fresh = pg.NewDatabase();
    std::string error;
    ASSERT_TRUE(OpenStore(fresh, &error)) << error;
    PgPool pool(fresh, 1);
    for (const char* sql : c.sql) ASSERT_TRUE(pool.Run(sql).ok()) << sql;
    EXPECT_FALSE(OpenStore(fresh, &error));
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
  std::string error;
  EXPECT_FALSE(OpenStore("postgresql://tktest@127.0.0.1:1/none", &error));
  EXPECT_NE(error.find("cannot connect to PostgreSQL"), std::string::npos) << error;
}

}  // namespace

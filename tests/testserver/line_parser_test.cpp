// The lines a station sends, through the protocol into the store and back:
// one table of cases, each with its reply and what the store then holds.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "support/test_postgres.h"
#include "testserver/backends/store_backends.h"
#include "testserver/wire/protocol.h"
#include "testserver/store/store.h"

namespace {

struct Row {
  std::string name, level, details;
};

struct Case {
  const char* what;
  std::string line;
  std::string reply;
  bool stored;              // a run or calibration set is kept
  bool unparsed;
  std::string verdict;      // runs only
  // For cal lines, level holds the value text, empty when the point has no number, and details the
  // stored text.
  std::vector<Row> rows;    // runs: name, level, details; cal: name, value text, text
};

// Sixteen hex digits after 0x; the tests look the device up as 0x1c03c892 and expect "test
// 0x1c03c892" to be refused with 400.
const std::string kDevice = "0x000000001c03c892";

std::vector<Case> Cases() {
  return {
      {"a good run", "test " + kDevice + " {Open Tavrick : Passed : Q5-Pro;Serial Number : Passed : 470010002}",
       "200\r\n", true, false, "Passed",
       {{"Open Tavrick", "Passed", "Q5-Pro"}, {"Serial Number", "Passed", "470010002"}}},
      {"a fatal run with skipped rows",
       "test " + kDevice +
           " {Open Tavrick : Passed : Q5;Vs and Current : Fatal : Vs 4.1 V;Vmux : Skipped : Skipped;"
           "Update Calibration Log : Passed : Data written}",
       "200\r\n", true, false, "Vs and Current : Fatal",
       {{"Open Tavrick", "Passed", "Q5"},
        {"Vs and Current", "Fatal", "Vs 4.1 V"},
        {"Vmux", "Skipped", "Skipped"},
        {"Update Calibration Log", "Passed", "Data written"}}},
      {"details holding ; and  : ",
       "test " + kDevice + " {Vmux : Passed : Vm+ 12.01 V; Vm- : -12.02 V;x : y;DAC Test : Error : ;DAC1 low}",
       "200\r\n", true, false, "DAC Test : Error",
       {{"Vmux", "Passed", "Vm+ 12.01 V; Vm- : -12.02 V;x : y"}, {"DAC Test", "Error", ";DAC1 low"}}},
      {"empty details", "test " + kDevice + " {Reset : Passed : }", "200\r\n", true, false, "Passed",
       {{"Reset", "Passed", ""}}},
      {"empty braces", "test " + kDevice + " {}", "200\r\n", true, false, "No rows", {}},
      {"an unparseable line", "test " + kDevice + " {\x1b[2Jgarbage; without : rows}", "200\r\n", true, true,
       "Unparsed", {}},
      {"a qtest line", "qtest " + kDevice + " {Test DIO Operation : Passed : ;Analog Test : Warning : DAC0 0.98 V}",
       "200\r\n", true, false, "Analog Test : Warning",
       {{"Test DIO Operation", "Passed", ""}, {"Analog Test", "Warning", "DAC0 0.98 V"}}},
      {"a cal line with the meter's name and serial",
       "cal " + kDevice +
           " {HS 10.0V PSlope:0.000315806;I Bias:nan;Meter Name: HEWLETT-PACKARD,34401A,0,11-5-2;"
           "Meter Serial: CAL;2024}",
       "200\r\n", true, false, "",
       {{"HS 10.0V PSlope", "0.000315806", ""},
        {"I Bias", "nan", "nan"},
        {"Meter Name", "", "HEWLETT-PACKARD,34401A,0,11-5-2"},
        {"Meter Serial", "", "CAL;2024"}}},
      {"a cal line that does not parse", "cal " + kDevice + " {no colon here}", "200\r\n", true, true, "", {}},
      {"an identifier that is not 16 digits", "test 0x1c03c892 {Reset : Passed : }", "400\r\n", false, false, "", {}},
      {"no braces", "test " + kDevice + " Reset : Passed", "400\r\n", false, false, "", {}},
  };
}

// On each store: an SQLite file, and a PostgreSQL database.
class LineParsing : public ::testing::TestWithParam<std::string> {
 protected:
  // SQLite gets a file in a fresh temporary directory; PostgreSQL gets a new empty database, so no
  // case sees rows from another run.
  void SetUp() override {
    char pattern[] = "/tmp/tkparseXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    std::string db = dir_ + "/store.db";
    if (GetParam() == "postgres") {
      ASSERT_TRUE(TestPostgres::Shared().Ok()) << TestPostgres::Shared().Error();
      db = TestPostgres::Shared().NewDatabase();
    }
    std::string error;
    store_ = OpenStore(db, &error);
    ASSERT_TRUE(store_) << error;
    // This station and password pair must match the ID line each case sends, or the login would
    // not return 200.
    options_.stations[0x1702] = 0x3C61E92F;
  }
  void TearDown() override {
    // The store is closed before its directory is removed.
    store_.reset();
    ASSERT_EQ(system(("rm -rf '" + dir_ + "'").c_str()), 0);
  }
  std::string dir_;
  std::unique_ptr<Store> store_;
  ProtocolOptions options_;
};

INSTANTIATE_TEST_SUITE_P(Stores, LineParsing, ::testing::Values("sqlite", "postgres"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

TEST_P(LineParsing, EachLineIsRepliedToStoredAndReadBack) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.what);
    // A new session logs in for every case, so each line is handled as the first after a login.
    ProtocolSession session(options_, *store_);
    ASSERT_EQ(session.Handle("ID TKTestQ5 0.65 TKTJ:00001702 PW:3C61E92F"), "200\r\n");
    DeviceHistory before;
    store_->GetDevice(0x1c03c892, &before);
    EXPECT_EQ(session.Handle(c.line), c.reply);
    DeviceHistory after;
    // A device is found once anything has been stored for it. The first stored case makes the
    // later refused cases find the device too, with no rows added.
    ASSERT_EQ(store_->GetDevice(0x1c03c892, &after), c.stored || !before.runs.empty() ? kStoreOk : kStoreNotFound);
    bool cal = c.line.rfind("cal ", 0) == 0;
    // Cal lines add to calibration sets and the other kinds add to runs, so the count that grew is
    // chosen by the line's first word.
    size_t added = cal ? after.calSets.size() - before.calSets.size() : after.runs.size() - before.runs.size();
    ASSERT_EQ(added, c.stored ? 1u : 0u);
    if (!c.stored) continue;
    if (cal) {
      const CalSet& set = after.calSets.back();
      EXPECT_EQ(set.raw, c.line);  // byte for byte
      EXPECT_EQ(set.unparsed, c.unparsed);
      EXPECT_EQ(set.station, 0x1702u);
      ASSERT_EQ(set.points.size(), c.rows.size());
      for (size_t k = 0; k < c.rows.size(); ++k) {
        const CalPointRow& point = set.points[k];
        EXPECT_EQ(point.index, static_cast<int>(k));
        EXPECT_EQ(point.name, c.rows[k].name);
        EXPECT_EQ(point.hasValue, !c.rows[k].level.empty());
        if (c.rows[k].level == "nan") {
          EXPECT_TRUE(std::isnan(point.value));
        } else if (point.hasValue) {
          EXPECT_DOUBLE_EQ(point.value, std::stod(c.rows[k].level));
        }
        EXPECT_EQ(point.text, c.rows[k].details);
      }
      continue;
    }
    const StoredRun& stored = after.runs.back();
    EXPECT_EQ(stored.raw, c.line);  // byte for byte
    // The kind is the line's first word, "test" or "qtest".
    EXPECT_EQ(stored.summary.kind, c.line.substr(0, c.line.find(' ')));
    EXPECT_EQ(stored.summary.unparsed, c.unparsed);
    EXPECT_EQ(stored.summary.verdict, c.verdict);
    // passed is true only for the verdict "Passed"; "No rows" and "Unparsed" count as not passed.
    EXPECT_EQ(stored.summary.passed, c.verdict == "Passed");
    RunDetail detail;
    ASSERT_EQ(store_->GetRun(stored.summary.id, &detail), kStoreOk);
    ASSERT_EQ(detail.steps.size(), c.rows.size());
    for (size_t k = 0; k < c.rows.size(); ++k) {
      EXPECT_EQ(detail.steps[k].index, static_cast<int>(k));
      EXPECT_EQ(detail.steps[k].name, c.rows[k].name);
      EXPECT_EQ(detail.steps[k].level, c.rows[k].level);
      EXPECT_EQ(detail.steps[k].details, c.rows[k].details);
    }
  }
}

}  // namespace

// tktest-server copy: whole stores moved SQLite -> PostgreSQL and back on a
// real PostgreSQL, every answer compared, an interrupted copy resumed, a
// target that is not empty refused, and the numbers handed out afterwards
// never ones the source knew.
#include <sys/wait.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#include "server/test_server_link.h"
#include "support/child_process.h"
#include "support/command_output.h"
#include "support/test_postgres.h"
#include "testserver/backends/store_backends.h"
#include "testserver/commands/store_answers.h"
#include "testserver/vocabulary/time_text.h"
#include "tools/history_generator.h"

namespace {

// Runs the built tktest-server binary through the shell with `arguments` appended as they are, so
// callers must quote paths themselves; the exit status goes to *exitCode and the command's output
// is returned.
std::string Command(const std::string& arguments, int* exitCode) {
  return CommandOutput(std::string(TKTEST_BIN_DIR) + "/testserver/tktest-server " + arguments, exitCode);
}

// Wraps a path in single quotes so that it reaches the shell command as one argument.
std::string Quoted(const std::string& text) { return "'" + text + "'"; }

// Makes a fresh database on the shared test PostgreSQL server. Failures are recorded with EXPECT
// rather than ASSERT, so the caller still gets back whatever NewDatabase returned, possibly an
// empty name.
std::string NewPostgres() {
  TestPostgres& pg = TestPostgres::Shared();
  EXPECT_TRUE(pg.Ok()) << pg.Error();
  std::string db = pg.NewDatabase();
  EXPECT_FALSE(db.empty()) << pg.Error();
  return db;
}

// Opens the store at `db`, which may be a SQLite path or a PostgreSQL database, and digests every
// answer it gives. If the open fails, the result is an empty vector.
std::vector<AnswerDigest> Answers(const std::string& db) {
  std::string error;
  std::unique_ptr<Store> store = OpenStore(db, &error);
  EXPECT_TRUE(store) << error;
  std::vector<AnswerDigest> digests;
  if (store) {
    EXPECT_TRUE(DigestAnswers(*store, &digests, &error)) << error;
  }
  return digests;
}

// Digests are compared by index, so both stores must list their answers in the same order. A size
// mismatch ends the test before any indexing happens.
void ExpectSameAnswers(const std::string& a, const std::string& b) {
  std::vector<AnswerDigest> left = Answers(a), right = Answers(b);
  ASSERT_EQ(left.size(), right.size());
  for (size_t i = 0; i < left.size(); ++i) {
    EXPECT_EQ(left[i].items, right[i].items) << left[i].name;
    EXPECT_EQ(left[i].hash, right[i].hash) << left[i].name;
  }
}

// A generated history with serial numbers and MAC addresses handed out.
HistoryTruth MakeHistory(const std::string& db, int devices) {
  // Builds four days of history over `devices` devices with serials allocated. It then hands out
  // five MACs from the range to station 0x1701 for serial 470010002, so the source knows MACs as
  // well as serials.
  std::string error;
  std::unique_ptr<Store> store = OpenStore(db, &error);
  EXPECT_TRUE(store) << error;
  HistoryOptions options;
  options.devices = devices;
  options.days = 4;
  options.allocateSerials = true;
  HistoryTruth truth;
  EXPECT_EQ(GenerateHistory(*store, options, &truth), 0);
  for (int i = 0; i < 5; ++i) {
    uint64_t mac = 0;
    EXPECT_EQ(store->AllocateMac(Range{0x0A7CE3002001ull, 0x0A7CE3FFFFFFull}, 0x1701, 470010002, WallClockUs(), &mac),
              kStoreOk);
  }
  return truth;
}

// Every serial and MAC the source store knows about. Using sets collapses duplicates across the
// tables they are drawn from.
struct Numbers {
  std::set<uint64_t> serials, macs;
};

Numbers KnownNumbers(const std::string& db) {
  std::string error;
  std::unique_ptr<Store> store = OpenStore(db, &error);
  EXPECT_TRUE(store) << error;
  Numbers numbers;
  if (!store) return numbers;
  // Serials come from AllSerials and also from every device id. MACs come from both the handed-out
  // and the seen tables.
  for (uint64_t serial : store->AllSerials()) numbers.serials.insert(serial);
  store->ReadQuery("SELECT value FROM macs UNION SELECT value FROM seen_macs", {}, [&](const SqlRow& row) {
    numbers.macs.insert(static_cast<uint64_t>(row[0].integer));
    return true;
  });
  store->ReadQuery("SELECT id FROM devices", {}, [&](const SqlRow& row) {
    numbers.serials.insert(static_cast<uint64_t>(row[0].integer));
    return true;
  });
  return numbers;
}

// Stations on the wire against a server on `db`: none of the numbers it
// hands out is one the source knew.
void ExpectWireHandsOutNewNumbers(const std::string& db, const Numbers& known) {
  // Listening on port 0 lets the system choose a free port. The actual port is read back from the
  // server's "listening on" output line.
  TempDir dir;
  ChildProcess server;
  ASSERT_TRUE(server.Start({.argv = {std::string(TKTEST_BIN_DIR) + "/testserver/tktest-server", "serve", "--listen",
                                     "127.0.0.1:0", "--http", "off", "--db", db},
                            .outPath = dir.Path("out")}));
  std::string line = WaitForLine(dir.Path("out"), "listening on", 20000, &server);
  ASSERT_FALSE(line.empty()) << ReadFileText(dir.Path("out"));
  std::string address = "127.0.0.1:" + line.substr(line.rfind(':') + 1);
  while (!address.empty() && (address.back() == '\n' || address.back() == '\r')) address.pop_back();
  // TestServerLink finds the server through these environment variables, so they must be set
  // before Connect.
  setenv("TKTEST_SERVER", address.c_str(), 1);
  setenv("TKTEST_SERVER_TIMEOUT_MS", "20000", 1);
  TestServerLink link;
  ASSERT_EQ(link.Connect(ServerLogin{"TKTestQ5", 0.65, 5890, 0x3C61E92F}), 0);
  // The set is ordered, so rbegin is the largest known serial; when no serial is known, `highest`
  // is 0.
  uint64_t highest = known.serials.empty() ? 0 : *known.serials.rbegin();
  for (int i = 0; i < 20; ++i) {
    uint64_t serial = 0, mac = 0;
    ASSERT_EQ(link.RequestSerialNumber(&serial), 0);
    ASSERT_EQ(link.RequestMac(&mac), 0);
    EXPECT_EQ(known.serials.count(serial), 0u) << serial;
    EXPECT_EQ(known.macs.count(mac), 0u) << mac;
    // The strict-increase check runs only when the highest known serial lies in [470010002,
    // 480010000). For example, with highest 470010061 every new serial must exceed it; outside
    // that range only absence from the known set is checked.
    if (highest >= 470010002 && highest < 480010000) {
      EXPECT_GT(serial, highest);
    }
  }
  EXPECT_TRUE(server.Stop(10000));
}

TEST(StoreCopy, GeneratedHistoryToPostgresAndBackGivesTheSameAnswers) {
  TempDir dir;
  const std::string sqlite = dir.Path("line.db");
  HistoryTruth truth = MakeHistory(sqlite, 60);
  const std::string pg = NewPostgres();
  int code = -1;
  // A batch size of 700 rows makes the copy of 60 devices run over several batches.
  std::string out = Command("copy --from " + Quoted(sqlite) + " --to " + Quoted(pg) + " --batch-rows 700", &code);
  ASSERT_EQ(code, 0) << out;
  EXPECT_EQ(out.find("DIFFERENT"), std::string::npos) << out;
  EXPECT_NE(out.find("may be served"), std::string::npos) << out;
  ExpectSameAnswers(sqlite, pg);
  {
    std::string error;
    std::unique_ptr<Store> store = OpenStore(pg, &error);
    ASSERT_TRUE(store) << error;
    YieldReport report;
    // A default YieldQuery covers the whole store, so its totals must match what the generator
    // recorded.
    ASSERT_EQ(store->Yield(YieldQuery{}, &report), kStoreOk);
    EXPECT_EQ(report.total.runs, truth.runs);
    EXPECT_EQ(report.total.devices, truth.devices);
    EXPECT_EQ(report.total.finalPassDevices, truth.finalPassDevices);
  }
  // And back into a new SQLite file.
  const std::string back = dir.Path("back.db");
  // The copy back runs with the default batch size into a file that does not exist yet.
  out = Command("copy --from " + Quoted(pg) + " --to " + Quoted(back), &code);
  ASSERT_EQ(code, 0) << out;
  ExpectSameAnswers(sqlite, back);

  Numbers known = KnownNumbers(sqlite);
  // The check needs at least one serial per generated device.
  ASSERT_EQ(known.serials.size() >= 60, true);
  ExpectWireHandsOutNewNumbers(pg, known);
  ExpectWireHandsOutNewNumbers(back, known);
}

TEST(StoreCopy, FirstReleaseStoreUpgradedAndCopied) {
  TempDir dir;
  const std::string sqlite = dir.Path("release1.db");
  // The checked-in first-release store is copied first, so the copy command works on a scratch
  // file and the source tree stays unchanged.
  ASSERT_EQ(system(("cp '" TKTEST_SOURCE_DIR "/tests/testserver/data/server_release1.db' '" + sqlite + "'").c_str()),
            0);
  const std::string pg = NewPostgres();
  int code = -1;
  std::string out = Command("copy --from " + Quoted(sqlite) + " --to " + Quoted(pg), &code);
  ASSERT_EQ(code, 0) << out;
  ExpectSameAnswers(sqlite, pg);
  Numbers known = KnownNumbers(sqlite);
  // Serial 470010003 must be among the numbers the old store knew, so the wire check has an
  // existing serial to avoid.
  EXPECT_EQ(known.serials.count(470010003), 1u);
  ExpectWireHandsOutNewNumbers(pg, known);
}

TEST(StoreCopy, InterruptedCopyResumesAndIsClosedToServersMeanwhile) {
  TempDir dir;
  const std::string sqlite = dir.Path("line.db");
  MakeHistory(sqlite, 25);
  const std::string pg = NewPostgres();
  int code = -1;
  std::string out =
      Command("copy --from " + Quoted(sqlite) + " --to " + Quoted(pg) + " --batch-rows 40 --stop-after 6", &code);
  ASSERT_EQ(code, 3) << out;
  // Half a store is never served: it lacks numbers the source handed out.
  out = Command("serve --listen 127.0.0.1:0 --http off --db " + Quoted(pg), &code);
  EXPECT_EQ(code, 1) << out;
  EXPECT_NE(out.find("unfinished tktest-server copy"), std::string::npos) << out;
  out = Command("runs --db " + Quoted(pg), &code);
  EXPECT_NE(code, 0) << out;
  // Another source is refused, and the target is left as it is.
  const std::string other = dir.Path("other.db");
  MakeHistory(other, 3);
  // Another source store must not be able to resume or overwrite the unfinished target.
  out = Command("copy --from " + Quoted(other) + " --to " + Quoted(pg), &code);
  EXPECT_EQ(code, 1) << out;
  EXPECT_NE(out.find("refused"), std::string::npos) << out;
  // The same source resumes and completes.
  out = Command("copy --from " + Quoted(sqlite) + " --to " + Quoted(pg) + " --batch-rows 40", &code);
  ASSERT_EQ(code, 0) << out;
  EXPECT_NE(out.find("resumed"), std::string::npos) << out;
  ExpectSameAnswers(sqlite, pg);
  // A finished copy is a store like any other: copying into it again is refused.
  out = Command("copy --from " + Quoted(sqlite) + " --to " + Quoted(pg), &code);
  EXPECT_EQ(code, 1) << out;
  EXPECT_NE(out.find("not empty"), std::string::npos) << out;
  ExpectSameAnswers(sqlite, pg);
}

TEST(StoreCopy, SourceChangedSinceTheInterruptionIsRefused) {
  TempDir dir;
  const std::string sqlite = dir.Path("line.db");
  MakeHistory(sqlite, 10);
  const std::string target = dir.Path("target.db");
  int code = -1;
  std::string out = Command(
      "copy --from " + Quoted(sqlite) + " --to " + Quoted(target) + " --batch-rows 20 --stop-after 2", &code);
  ASSERT_EQ(code, 3) << out;
  {
    std::string error;
    std::unique_ptr<Store> store = OpenStore(sqlite, &error);
    ASSERT_TRUE(store) << error;
    uint64_t serial = 0;
    // Allocating a serial changes the source after the interruption, so resuming must be refused
    // as a copy of another store.
    ASSERT_EQ(store->AllocateSerial(Range{470010002, 480010000}, 0x1701, WallClockUs(), &serial), kStoreOk);
  }
  out = Command("copy --from " + Quoted(sqlite) + " --to " + Quoted(target), &code);
  EXPECT_EQ(code, 1) << out;
  EXPECT_NE(out.find("unfinished copy of another store"), std::string::npos) << out;
}

TEST(StoreCopy, TargetThatLostRowsFailsTheFinalCheckAndStaysClosed) {
  TempDir dir;
  const std::string sqlite = dir.Path("line.db");
  MakeHistory(sqlite, 10);
  const std::string target = dir.Path("target.db");
  int code = -1;
  std::string out = Command(
      "copy --from " + Quoted(sqlite) + " --to " + Quoted(target) + " --batch-rows 20 --stop-after 8", &code);
  ASSERT_EQ(code, 3) << out;
  {
    // A device already copied goes missing from the target.
    std::unique_ptr<Store> store = MakeStore(target);
    std::string error;
    ASSERT_EQ(store->Open(target, &error, true), kStoreOk) << error;
    ASSERT_EQ(store->Backend().Write([](WriteSession& session) {
      return session.Query("DELETE FROM devices WHERE id = (SELECT MIN(id) FROM devices)", {}, [](const RowReader&) { return true; }) ? WriteOutcome::kCommit
                                                                                             : WriteOutcome::kFailed;
    }),
              kStoreOk);
  }
  // The resumed copy's final comparison finds the missing row, reports DIFFERENT and exits 1. The
  // target then still refuses queries as an unfinished copy.
  out = Command("copy --from " + Quoted(sqlite) + " --to " + Quoted(target), &code);
  EXPECT_EQ(code, 1) << out;
  EXPECT_NE(out.find("DIFFERENT"), std::string::npos) << out;
  out = Command("devices --db " + Quoted(target), &code);
  EXPECT_NE(code, 0) << out;
  EXPECT_NE(out.find("unfinished tktest-server copy"), std::string::npos) << out;
}

}  // namespace

// A read that fails anywhere fails the whole answer: every query of the
// store, the query commands and the JSON API, on both backends, with a read
// failure injected at each read in turn. SQLite gets an I/O error from the
// file (a VFS in front of the real one fails the chosen read); PostgreSQL
// loses its connection (the server process of the connection is ended at
// the chosen statement). The answer is then either the whole answer or a
// failure with nothing in it; the commands exit 1 naming the cause, the API
// answers 503.
#include <httplib.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/test_postgres.h"
#include "testserver/backends/store_backends.h"
#include "testserver/commands/command.h"
#include "testserver/dashboard/dashboard_server.h"
#include "testserver/postgres/postgres_connection.h"
#include "testserver/store/ingest.h"
#include "testserver/store/store.h"
#include "testserver/vocabulary/time_text.h"

namespace {

// ---- SQLite: a VFS whose files fail the chosen reads ----

std::atomic<int> gReads{0};
std::atomic<int> gFailFrom{0};      // 0: no failure; k: the k-th read fails
std::atomic<bool> gFailAfter{false};  // and every read after it

struct FaultFile {
  sqlite3_file base;
  sqlite3_file* real;
};

sqlite3_vfs* gRealVfs = nullptr;
sqlite3_io_methods gMethods;

sqlite3_file* Real(sqlite3_file* file) { return reinterpret_cast<FaultFile*>(file)->real; }

int FaultRead(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
  int read = ++gReads;
  int from = gFailFrom.load();
  if (from != 0 && (read == from || (gFailAfter && read > from))) return SQLITE_IOERR_READ;
  return Real(file)->pMethods->xRead(Real(file), buffer, amount, offset);
}

int FaultClose(sqlite3_file* file) {
  int code = Real(file)->pMethods != nullptr ? Real(file)->pMethods->xClose(Real(file)) : SQLITE_OK;
  return code;
}

int FaultOpen(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags) {
  FaultFile* wrapper = reinterpret_cast<FaultFile*>(file);
  wrapper->real = reinterpret_cast<sqlite3_file*>(wrapper + 1);
  int code = gRealVfs->xOpen(gRealVfs, name, wrapper->real, flags, outFlags);
  if (code != SQLITE_OK) {
    wrapper->base.pMethods = nullptr;
    return code;
  }
  // Every method but reading goes straight to the real file.
  static bool made = false;
  if (!made) {
    const sqlite3_io_methods* real = wrapper->real->pMethods;
    gMethods = *real;
    gMethods.xClose = FaultClose;
    gMethods.xRead = FaultRead;
#define FORWARD(name, ...) [](sqlite3_file* f, auto... a) { return Real(f)->pMethods->name(Real(f), a...); }
    gMethods.xWrite = FORWARD(xWrite);
    gMethods.xTruncate = FORWARD(xTruncate);
    gMethods.xSync = FORWARD(xSync);
    gMethods.xFileSize = FORWARD(xFileSize);
    gMethods.xLock = FORWARD(xLock);
    gMethods.xUnlock = FORWARD(xUnlock);
    gMethods.xCheckReservedLock = FORWARD(xCheckReservedLock);
    gMethods.xFileControl = FORWARD(xFileControl);
    gMethods.xSectorSize = FORWARD(xSectorSize);
    gMethods.xDeviceCharacteristics = FORWARD(xDeviceCharacteristics);
    gMethods.xShmMap = FORWARD(xShmMap);
    gMethods.xShmLock = FORWARD(xShmLock);
    gMethods.xShmBarrier = FORWARD(xShmBarrier);
    gMethods.xShmUnmap = FORWARD(xShmUnmap);
#undef FORWARD
    // Pages are read through xRead, never mapped.
    gMethods.iVersion = 2;
    made = true;
  }
  wrapper->base.pMethods = &gMethods;
  (void)vfs;
  return SQLITE_OK;
}

// Registered as the default VFS, so that every store the test opens (and
// every command it runs in this process) reads through it.
void InstallFaultVfs() {
  static sqlite3_vfs vfs;
  if (gRealVfs != nullptr) return;
  gRealVfs = sqlite3_vfs_find(nullptr);
  vfs = *gRealVfs;
  vfs.zName = "tk-faults";
  vfs.szOsFile = static_cast<int>(sizeof(FaultFile)) + gRealVfs->szOsFile;
  vfs.xOpen = FaultOpen;
  ASSERT_EQ(sqlite3_vfs_register(&vfs, 1), SQLITE_OK);
}

// ---- PostgreSQL: the connection's server process ends at a statement ----

struct Breaker {
  std::unique_ptr<PgConnection> admin;
  std::atomic<int> statements{0};
  int from = 0;        // 0: count only
  bool after = false;  // and at every statement after it
  void Arm(int at, bool every) {
    statements = 0;
    from = at;
    after = every;
    SetPgStatementHook([this](int pid) {
      // The admin connection's own statement passes through here too.
      static thread_local bool busy = false;
      if (busy) return;
      int n = ++statements;
      if (from == 0 || !(n == from || (after && n > from))) return;
      // Waits until the process has gone, so that the statement meets a
      // closed connection.
      busy = true;
      admin->Exec("SELECT pg_terminate_backend($1, 5000)", {int64_t{pid}});
      busy = false;
    });
  }
  void Disarm() { SetPgStatementHook(nullptr); }
};

// ---- The data and the answers ----

constexpr uint32_t kStation = 0x1702;
constexpr TimeUs kDay0 = 1796601600LL * kMicrosPerSecond;
constexpr TimeUs kHour = 3600LL * kMicrosPerSecond;

void Fill(Store& store) {
  for (int k = 0; k < 4; ++k) {
    char cal[160], test[200];
    uint64_t serial = 470010002 + static_cast<uint64_t>(k);
    snprintf(cal, sizeof cal, "cal 0x%016llx {DAC0 Offset:%d.5;Meter Name: HP34401A}",
             static_cast<unsigned long long>(serial), 100 + k);
    snprintf(test, sizeof test, "test 0x%016llx {Serial Number : Passed : ok;DAC Test : %s : DAC0 %d}",
             static_cast<unsigned long long>(serial), k % 2 ? "Fatal" : "Passed", k);
    TimeUs at = kDay0 + (k * 20 + 5) * kHour;  // over two days
    IngestResult result;
    ASSERT_EQ(IngestLine(store, cal, kStation, at, &result), kStoreOk);
    ASSERT_EQ(IngestLine(store, test, kStation, at + 1, &result, result.calSetId), kStoreOk);
  }
  uint64_t mac = 0;
  ASSERT_EQ(store.AllocateMac({0x0A7CE3002001ull, 0x0A7CE3FFFFFFull}, kStation, 470010003, kDay0, &mac), kStoreOk);
}

struct Answer {
  int code = -1;
  std::string text;
};

std::string S(int64_t v) { return std::to_string(v); }

struct Query {
  std::string name;
  std::string empty;  // the text of an empty answer
  std::function<Answer(Store&)> run;
};

// Each query of the store, and its answer as text.
const std::vector<Query>& Queries() {
  static const std::vector<Query> queries = {
      {"runs", "",
       [](Store& s) {
         std::vector<RunSummary> runs;
         Answer a{s.ListRuns(RunFilter{}, &runs), ""};
         for (const RunSummary& r : runs) a.text += S(r.id) + r.verdict + S(r.calSetId) + ";";
         return a;
       }},
      {"run", "0",
       [](Store& s) {
         RunDetail run;
         Answer a{s.GetRun(2, &run), ""};
         a.text = run.raw + S(static_cast<int64_t>(run.steps.size()));
         if (run.cal) a.text += run.cal->raw + S(static_cast<int64_t>(run.cal->points.size()));
         return a;
       }},
      {"export steps", "",
       [](Store& s) {
         Answer a;
         a.code = s.ExportSteps(RunFilter{}, [&](const StepExportRow& row) {
           a.text += S(row.runId) + row.step.name + ";";
           return true;
         });
         return a;
       }},
      {"export cal", "",
       [](Store& s) {
         Answer a;
         a.code = s.ExportCalPoints(RunFilter{}, [&](const CalPointExportRow& row) {
           a.text += S(row.setId) + row.point.name + ";";
           return true;
         });
         return a;
       }},
      {"yield by step", "0/0",
       [](Store& s) {
         YieldQuery query;
         query.since = kDay0 + 3 * kHour;  // whole days and both edges
         query.until = kDay0 + 70 * kHour;
         query.by = YieldGrouping::kStep;
         YieldReport report;
         Answer a{s.Yield(query, &report), ""};
         a.text = S(report.total.runs) + "/" + S(report.total.devices);
         for (const StepYield& step : report.steps)
           a.text += step.name + S(step.failures) + S(static_cast<int64_t>(step.topFailures.size()));
         return a;
       }},
      {"yield by day", "",
       [](Store& s) {
         YieldQuery query;
         query.since = kDay0 + 3 * kHour;
         query.by = YieldGrouping::kDay;
         YieldReport report;
         Answer a{s.Yield(query, &report), ""};
         for (const YieldFigures& g : report.groups) a.text += g.group + S(g.runs) + S(g.firstPassDevices);
         return a;
       }},
      {"devices", "",
       [](Store& s) {
         std::vector<DeviceSummary> devices;
         Answer a{s.ListDevices(&devices), ""};
         for (const DeviceSummary& d : devices) a.text += S(static_cast<int64_t>(d.id)) + S(d.runs) + ";";
         return a;
       }},
      {"device", "000",
       [](Store& s) {
         DeviceHistory device;
         Answer a{s.GetDevice(470010003, &device), ""};
         a.text = S(static_cast<int64_t>(device.macs.size())) + S(static_cast<int64_t>(device.runs.size())) +
                  S(static_cast<int64_t>(device.calSets.size()));
         for (const CalSet& set : device.calSets) a.text += S(static_cast<int64_t>(set.points.size()));
         return a;
       }},
      {"serials", "0",
       [](Store& s) {
         std::vector<uint64_t> serials;
         Answer a{s.ListSerials(&serials), ""};
         a.text = S(static_cast<int64_t>(serials.size()));
         return a;
       }},
      {"dashboard read", "",
       [](Store& s) {
         Answer a;
         a.code = s.ReadQuery("SELECT name, COUNT(*) FROM steps GROUP BY name ORDER BY name", {},
                              [&](const SqlRow& row) {
                                a.text += row[0].text + S(row[1].integer) + ";";
                                return true;
                              });
         return a;
       }},
  };
  return queries;
}

// Exports and the dashboard's reads hand their rows out as they come: a
// failure may follow rows, but the call still fails.
bool Streams(const std::string& name) { return name.rfind("export", 0) == 0 || name == "dashboard read"; }

// The whole answer, or a failure with an empty answer; with `mayPass`
// false (every read from the failed one on fails too), only the failure.
void ExpectWholeOrNothing(const Query& query, const Answer& got, const Answer& whole, bool mayPass,
                          const std::string& where) {
  if (got.code == kStoreOk) {
    EXPECT_TRUE(mayPass) << query.name << " answered although every read from " << where << " on failed";
    EXPECT_EQ(got.text, whole.text) << query.name << ": a partial answer as a success, " << where;
  } else {
    EXPECT_EQ(got.code, kStoreFailed) << query.name << " " << where;
    if (!Streams(query.name)) {
      EXPECT_EQ(got.text, query.empty) << query.name << ": figures with a failure, " << where;
    }
  }
}

// ---- SQLite ----

class SqliteReadFailures : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallFaultVfs();
    char pattern[] = "/tmp/tkreadfailXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    db_ = dir_ + "/store.db";
    std::string error;
    std::unique_ptr<Store> store = OpenStore(db_, &error);
    ASSERT_TRUE(store) << error;
    Fill(*store);
  }
  void TearDown() override {
    gFailFrom = 0;
    std::string command = "rm -rf " + dir_;
    if (system(command.c_str()) != 0) ADD_FAILURE() << command;
  }
  // A store opened afresh (nothing of the file in its cache yet).
  std::unique_ptr<Store> Fresh() {
    std::string error;
    std::unique_ptr<Store> store = OpenStore(db_, &error);
    EXPECT_TRUE(store) << error;
    return store;
  }
  std::string dir_, db_;
};

TEST_F(SqliteReadFailures, EveryReadOfEveryQuery) {
  for (const Query& query : Queries()) {
    const std::string& name = query.name;
    std::unique_ptr<Store> store = Fresh();
    gReads = 0;
    Answer whole = query.run(*store);
    const int reads = gReads;
    ASSERT_EQ(whole.code, kStoreOk) << name;
    ASSERT_GT(reads, 0) << name << " read nothing from the file";
    for (int k = 1; k <= reads; ++k) {
      for (bool every : {false, true}) {
        store = Fresh();
        gReads = 0;
        gFailFrom = k;
        gFailAfter = every;
        Answer got = query.run(*store);
        gFailFrom = 0;
        const std::string where = "read " + std::to_string(k) + " of " + std::to_string(reads);
        ExpectWholeOrNothing(query, got, whole, !every, where);
        if (got.code != kStoreOk) {
          EXPECT_NE(store->LastError(), "") << name << " gives no cause, " << where;
        }
      }
    }
  }
}

// ---- PostgreSQL ----

class PostgresReadFailures : public ::testing::Test {
 protected:
  void SetUp() override {
    TestPostgres& pg = TestPostgres::Shared();
    ASSERT_TRUE(pg.Ok()) << pg.Error();
    db_ = pg.NewDatabase();
    ASSERT_FALSE(db_.empty()) << pg.Error();
    std::string error;
    store_ = OpenStore(db_, &error);
    ASSERT_TRUE(store_) << error;
    Fill(*store_);
    breaker_.admin = std::make_unique<PgConnection>(db_);
    ASSERT_TRUE(breaker_.admin->Ensure()) << breaker_.admin->error();
  }
  void TearDown() override { breaker_.Disarm(); }
  std::string db_;
  std::unique_ptr<Store> store_;
  Breaker breaker_;
};

// `every`: the connection breaks at the chosen statement and at every one
// after it (the call fails), or only there (the snapshot is taken again on a
// new connection: the whole answer, or a failure).
void CheckEveryStatement(Store& store, Breaker& breaker, bool every) {
  for (const Query& query : Queries()) {
    const std::string& name = query.name;
    breaker.Arm(0, false);
    Answer whole = query.run(store);
    const int statements = breaker.statements;
    breaker.Disarm();
    ASSERT_EQ(whole.code, kStoreOk) << name;
    ASSERT_GT(statements, 0) << name;
    for (int k = 1; k <= statements; ++k) {
      breaker.Arm(k, every);
      Answer got = query.run(store);
      breaker.Disarm();
      const std::string where = "statement " + std::to_string(k) + " of " + std::to_string(statements);
      ExpectWholeOrNothing(query, got, whole, !every, where);
      if (got.code != kStoreOk) {
        EXPECT_NE(store.LastError(), "") << name << " gives no cause, " << where;
      }
    }
    // The store serves again once the connections come back.
    EXPECT_EQ(query.run(store).text, whole.text) << name;
  }
}

TEST_F(PostgresReadFailures, EveryStatementOfEveryQueryBreaksOnce) { CheckEveryStatement(*store_, breaker_, false); }

TEST_F(PostgresReadFailures, EveryStatementOfEveryQueryBreaksForGood) { CheckEveryStatement(*store_, breaker_, true); }

// ---- The query commands and the API, on both backends ----

struct CommandRun {
  int code = -1;
  std::string out, err;
};

CommandRun RunCommand(std::vector<std::string> args) {
  args.insert(args.begin(), "tktest-server");
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  CommandRun run;
  run.code = TkTestServerMain(static_cast<int>(argv.size()), argv.data());
  run.out = testing::internal::GetCapturedStdout();
  run.err = testing::internal::GetCapturedStderr();
  return run;
}

const std::vector<std::vector<std::string>>& QueryCommands() {
  static const std::vector<std::vector<std::string>> commands = {
      {"runs"}, {"run", "2"}, {"devices"}, {"show", "470010003"},
      {"export", "--what", "steps", "--csv"}, {"export", "--what", "cal", "--json"},
      {"yield", "--by", "step", "--since", "2026-12-07T03:00"}, {"yield", "--by", "day", "--json"},
  };
  return commands;
}

const std::vector<std::string>& ApiPaths() {
  static const std::vector<std::string> paths = {
      "/api/runs", "/api/runs/2", "/api/devices/470010003", "/api/yield?by=step", "/api/pareto",
      "/api/calibration", "/api/stations",
  };
  return paths;
}

// failFrom(k): every read from the k-th on fails (0: none fails, the reads
// are counted); stop(): no read fails. The command exits 1 naming what it
// could not read and why, or that it could not open the store at all.
// `opening`: how many of the reads open the store; of those only the first
// is failed (the store's own tests cover the open).
void CheckCommands(const std::string& db, int opening, const std::function<int()>& count,
                   const std::function<void(int)>& failFrom, const std::function<void()>& stop) {
  for (std::vector<std::string> args : QueryCommands()) {
    args.push_back("--db");
    args.push_back(db);
    std::string shown;
    for (const std::string& arg : args) shown += arg + " ";
    failFrom(0);
    CommandRun whole = RunCommand(args);
    stop();
    const int reads = count();
    ASSERT_EQ(whole.code, 0) << shown << whole.err;
    for (int k = 1; k <= reads; ++k) {
      if (k > 1 && k <= opening) continue;
      failFrom(k);
      CommandRun run = RunCommand(args);
      stop();
      EXPECT_EQ(run.code, 1) << shown << "read " << k << " of " << reads << ": " << run.out;
      const bool cause = run.err.find("cannot read") != std::string::npos ||
                         run.err.find("cannot open database") != std::string::npos;
      EXPECT_TRUE(cause) << shown << "read " << k << ": " << run.err;
      if (run.err.find("cannot read") != std::string::npos) {
        EXPECT_EQ(run.err.find(": the database failed"), std::string::npos) << shown << "no cause: " << run.err;
      }
    }
  }
}

// Each request on a store opened afresh (open), so that what it reads
// comes from the database, not from a cache of the last request.
void CheckApi(const std::function<std::unique_ptr<Store>()>& open, const std::function<int()>& count,
              const std::function<void(int)>& failFrom, const std::function<void()>& stop) {
  auto get = [&](const std::string& path, int failAt, int* status, std::string* body) {
    std::unique_ptr<Store> store = open();
    ASSERT_TRUE(store);
    DashboardServer dashboard(*store);
    std::string error;
    ASSERT_EQ(dashboard.Start("127.0.0.1", 0, &error), 0) << error;
    httplib::Client client("127.0.0.1", dashboard.port());
    failFrom(failAt);
    auto reply = client.Get(path);
    stop();
    dashboard.Stop();
    ASSERT_TRUE(reply) << path;
    *status = reply->status;
    *body = reply->body;
  };
  for (const std::string& path : ApiPaths()) {
    int status = 0;
    std::string body;
    get(path, 0, &status, &body);
    const int reads = count();
    ASSERT_EQ(status, 200) << path << body;
    ASSERT_GT(reads, 0) << path;
    for (int k = 1; k <= reads; ++k) {
      get(path, k, &status, &body);
      EXPECT_EQ(status, 503) << path << " read " << k << " of " << reads << ": " << body;
      EXPECT_EQ(body, "{\"error\":\"the store could not answer\"}") << path;
    }
  }
}

TEST_F(SqliteReadFailures, QueryCommandsExitWithTheCause) {
  CheckCommands(
      db_, 0, [] { return gReads.load(); },
      [](int k) {
        gReads = 0;
        gFailFrom = k;
        gFailAfter = true;
      },
      [] { gFailFrom = 0; });
}

TEST_F(SqliteReadFailures, ApiAnswers503) {
  CheckApi(
      [&] { return Fresh(); }, [] { return gReads.load(); },
      [](int k) {
        gReads = 0;
        gFailFrom = k;
        gFailAfter = true;
      },
      [] { gFailFrom = 0; });
}

TEST_F(PostgresReadFailures, QueryCommandsExitWithTheCause) {
  breaker_.Arm(0, false);
  std::string error;
  ASSERT_TRUE(OpenStore(db_, &error)) << error;
  const int opening = breaker_.statements;
  breaker_.Disarm();
  CheckCommands(
      db_, opening, [&] { return breaker_.statements.load(); }, [&](int k) { breaker_.Arm(k, true); },
      [&] { breaker_.Disarm(); });
}

TEST_F(PostgresReadFailures, ApiAnswers503) {
  CheckApi(
      [&] {
        std::string error;
        return OpenStore(db_, &error);
      },
      [&] { return breaker_.statements.load(); }, [&](int k) { breaker_.Arm(k, true); },
      [&] { breaker_.Disarm(); });
}

}  // namespace

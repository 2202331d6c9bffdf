// The run record a station leaves behind, and its later delivery. The
// station runs in this process under the virtual clock against the
// in-process bench and the test server (real sockets, the server's own
// code); the upload and import are the built tktest-server program, against
// tktest-server serve on the same store. The deliveries run on each store
// (an SQLite file, a database of the test program's PostgreSQL).
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "record/run_record.h"
#include "sequencer/sequencer.h"
#include "server/test_server_link.h"
#include "steps/steps.h"
#include "support/bench_fixture.h"
#include "support/child_process.h"
#include "support/station_work_files.h"
#include "support/test_postgres.h"
#include "support/line_proxy.h"
#include "support/station_report.h"
#include "testserver/backends/store_backends.h"
#include "testserver/connections/server.h"

namespace {

using Json = nlohmann::json;

std::string BinPath(const std::string& relative) { return std::string(TKTEST_BIN_DIR) + "/" + relative; }

constexpr uint64_t kDevice = 470010002;

// "Report Test Results" with the server taken away just before it runs.
TestServer* g_serverToStop = nullptr;
int32_t StopServerThenReport(StepContext* context) {
  if (g_serverToStop != nullptr) g_serverToStop->Stop();
  return StepReportTestResults(context);
}

// A server of the first release's protocol, which knows no run records:
// it takes the login and answers every other line 404, as that release did.
class OldServer {
 public:
  OldServer() {
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(listenFd_, 4), 0);
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      int fd = accept(listenFd_, nullptr, nullptr);
      if (fd < 0) return;
      std::string line;
      char c;
      while (recv(fd, &c, 1, 0) == 1) {
        if (c != '\n') {
          line += c;
          continue;
        }
        const char* reply = line.rfind("ID ", 0) == 0 ? "200\r\n" : "404\r\n";
        send(fd, reply, strlen(reply), MSG_NOSIGNAL);
        line.clear();
      }
      close(fd);
    });
  }
  ~OldServer() {
    shutdown(listenFd_, SHUT_RDWR);
    thread_.join();
    close(listenFd_);
  }
  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int listenFd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

struct Command {
  int exitCode = -1;
  std::string output;
};

class RunRecordUpload : public BenchTest {
 protected:
  std::vector<std::string> BaseOptions() override { return {"cal.model=1"}; }

  void SetUp() override {
    ASSERT_FALSE(dir_.Root().empty());
    ASSERT_NE(getcwd(previousDir_, sizeof previousDir_), nullptr);
  }

  void TearDown() override {
    g_serverToStop = nullptr;
    if (server_) server_->Stop();
    serverProcess_.Stop(5000);
    BenchTest::TearDown();
    unsetenv("TKTEST_RECORD_DIR");
    ASSERT_EQ(chdir(previousDir_), 0);
  }

  // The working directory, the in-process test server and the station's
  // environment; records go to records/ in the test's directory.
  void PrepareStation() {
    ASSERT_EQ(chdir(dir_.Root().c_str()), 0);
    WriteStationWorkFiles();
    server_ = StartStationServer(Db());
    ASSERT_TRUE(server_);
    setenv("TKTEST_RECORD_DIR", Records().c_str(), 1);
  }

  // What the program entry runs, the run record included. A row's step may
  // be replaced first.
  void RunStation(const std::string& replaceRow = "", StepFunction with = nullptr) {
    Sequencer sequencer;
    sequencer.Init();
    for (int i = 0; i < sequencer.context.stepCount; ++i)
      if (replaceRow == sequencer.steps[i].name) sequencer.steps[i].function = with;
    sequencer.Run();
    const auto before = std::chrono::steady_clock::now();
    ASSERT_EQ(WriteRunRecord(sequencer), 0);
    writeMs_ = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - before).count();
    delete sequencer.context.server;
    report_ = ParseLastReport(Console());
    ASSERT_TRUE(report_.found);
    ASSERT_EQ(report_.rows.size(), StationStepNames().size());
  }

  // The one record in the records folder.
  Json Record(std::string* path = nullptr) {
    std::vector<std::string> names = Listing(Records());
    EXPECT_EQ(names.size(), 1u);
    if (names.empty()) return Json();
    if (path != nullptr) *path = Records() + "/" + names[0];
    return Json::parse(ReadFileText(Records() + "/" + names[0]));
  }

  static const Json* Request(const Json& record, const std::string& word) {
    for (const Json& request : record["requests"])
      if (request["request"] == word) return &request;
    return nullptr;
  }

  // tktest-server serve on the same store, in a process of its own.
  std::string StartServerProcess() {
    server_.reset();  // the in-process server lets go of the store
    EXPECT_TRUE(serverProcess_.Start({.argv = {BinPath("testserver/tktest-server"), "serve", "--listen",
                                               "127.0.0.1:0", "--db", Db()},
                                      .outPath = dir_.Path("server.out"),
                                      .errPath = dir_.Path("server.err")}));
    std::string line = WaitForLine(dir_.Path("server.out"), "listening on ", 15000, &serverProcess_);
    EXPECT_FALSE(line.empty()) << ReadFileText(dir_.Path("server.err"));
    return line.substr(line.rfind(' ') + 1);
  }

  Command Run(std::vector<std::string> argv) {
    Command command;
    ChildProcess child;
    argv.insert(argv.begin(), BinPath("testserver/tktest-server"));
    if (!child.Start({.argv = argv, .outPath = dir_.Path("command.out")}) || !child.Wait(60000)) {
      ADD_FAILURE() << "tktest-server " << argv[1] << " did not run";
      return command;
    }
    command.exitCode = child.ExitCode();
    command.output = ReadFileText(dir_.Path("command.out"));
    return command;
  }

  Command Upload(const std::string& endpoint) { return Run({"upload", "--to", endpoint, Records()}); }

  // The device's history in the store (the server process stopped first).
  DeviceHistory Stored() {
    serverProcess_.Stop(5000);
    server_.reset();
    DeviceHistory history;
    std::string error;
    std::unique_ptr<Store> store = OpenStore(Db(), &error);
    EXPECT_TRUE(store) << error;
    if (store) {
      EXPECT_EQ(store->GetDevice(kDevice, &history), kStoreOk);
    }
    return history;
  }

  // The record files (NAME.json) in a folder.
  static std::vector<std::string> Listing(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0) names.push_back(name);
      }
      closedir(d);
    }
    return names;
  }

  // The run's result rows as the record holds them equal the console report.
  void ExpectRowsMatchReport(const Json& record) {
    ASSERT_EQ(record["rows"].size(), report_.rows.size());
    for (size_t i = 0; i < report_.rows.size(); ++i) {
      const Json& row = record["rows"][i];
      EXPECT_EQ(row["index"], i);
      EXPECT_EQ(row["name"], report_.rows[i].name) << i;
      EXPECT_EQ(row["level"], report_.rows[i].level) << i;
      EXPECT_EQ(row["details"], report_.rows[i].details) << i;
    }
    EXPECT_EQ(record["overall"], report_.overall);
  }

  const std::string& Db() const { return db_; }
  std::string Records() const { return dir_.Path("records"); }

  TempDir dir_{"tktest-run-record"};
  std::string db_ = dir_.Path("server.db");
  char previousDir_[4096] = {};
  std::unique_ptr<TestServer> server_;
  ChildProcess serverProcess_;
  StationReport report_;
  double writeMs_ = 0;  // building and writing the record, wall time
};

TEST_F(RunRecordUpload, GoodRunRecordMatchesItsConsoleReport) {
  ASSERT_TRUE(StartBench({}, false));
  PrepareStation();
  RunStation();
  EXPECT_EQ(report_.overall, "** Passed **");
  std::string path;
  Json record = Record(&path);
  printf("[ record   ] %zu bytes, built and written (flushed, renamed, folder flushed) in %.1f ms\n",
         ReadFileText(path).size(), writeMs_);
  EXPECT_EQ(path, Records() + "/" + record["runId"].get<std::string>() + ".json");
  ExpectRowsMatchReport(record);
  // Every row ran, in order, each within the run.
  std::string previousEnd = record["start"];
  for (const Json& row : record["rows"]) {
    ASSERT_TRUE(row["start"].is_string() && row["end"].is_string()) << row;
    EXPECT_LE(previousEnd, row["start"].get<std::string>()) << row;  // ISO 8601 UTC sorts as text
    EXPECT_LE(row["start"].get<std::string>(), row["end"].get<std::string>()) << row;
    previousEnd = row["end"];
  }
  EXPECT_LE(previousEnd, record["end"].get<std::string>());
  EXPECT_EQ(record["stationId"], "00001702");
  EXPECT_EQ(record["mode"], "0x000711E1");
  EXPECT_EQ(record["programVersion"], "1.20");
  EXPECT_EQ(record["libraryVersion"], "1.0100");
  EXPECT_EQ(record["device"]["serialNumber"], kDevice);
  EXPECT_EQ(record["device"]["mac"], "0A7CE3002002");
  EXPECT_EQ(record["device"]["firmwareVersion"], 1.0216);
  EXPECT_TRUE(record["device"]["hardwareVersion"].is_number());
  // The meter's reply as the station holds it (the calibration point is cut at the CR).
  EXPECT_EQ(record["meter"]["name"], "HEWLETT-PACKARD,34401A,0,11-5-2\r\n");

  // What the server stored is what the record says was sent and acknowledged.
  DeviceInfo stored;
  ASSERT_TRUE(server_->store().Device(kDevice, &stored));
  ASSERT_EQ(record["calPoints"].size(), 43u);
  EXPECT_EQ(record["calPoints"].get<std::vector<std::string>>(), stored.calPoints);
  for (const char* word : {"cal", "test"}) {
    const Json* request = Request(record, word);
    ASSERT_NE(request, nullptr) << word;
    EXPECT_EQ((*request)["acknowledged"], true) << word;
    EXPECT_EQ((*request)["sentWhole"], true) << word;
  }
  const std::string line = (*Request(record, "test"))["line"];
  ASSERT_EQ(stored.results.size(), 1u);
  EXPECT_EQ(line.rfind("test 0x000000001c03c892 {", 0), 0u) << line;
  EXPECT_EQ(line.substr(line.size() - 3), "}\r\n");
  const std::string body = line.substr(line.find(" {") + 1, line.size() - line.find(" {") - 3);
  EXPECT_EQ(stored.results[0].substr(stored.results[0].size() - body.size()), body);
  // The device was programmed: no serial number or MAC was asked for.
  EXPECT_EQ(Request(record, "serial"), nullptr);
  EXPECT_EQ(Request(record, "mac"), nullptr);

  // Nothing is pending: an upload sends nothing and leaves the record.
  Command upload = Upload(StartServerProcess());
  EXPECT_EQ(upload.exitCode, 0) << upload.output;
  EXPECT_NE(upload.output.find("0 record(s) delivered, 1 acknowledged during their run, 0 left"), std::string::npos)
      << upload.output;
  EXPECT_EQ(Listing(Records()).size(), 1u);
}

// The deliveries, on the store the parameter names.
class RunRecordDelivery : public RunRecordUpload, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    RunRecordUpload::SetUp();
    if (GetParam() != "postgres") return;
    TestPostgres& pg = TestPostgres::Shared();
    ASSERT_TRUE(pg.Ok()) << pg.Error();
    db_ = pg.NewDatabase();
    ASSERT_FALSE(db_.empty()) << pg.Error();
  }
};

INSTANTIATE_TEST_SUITE_P(Stores, RunRecordDelivery, ::testing::Values("sqlite", "postgres"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

TEST_P(RunRecordDelivery, ServerGoneBeforeTheReportIsDeliveredOnceByUpload) {
  ASSERT_TRUE(StartBench({}, false));
  PrepareStation();
  g_serverToStop = server_.get();
  RunStation("Report Test Results", StopServerThenReport);
  const ReportRow* reportRow = report_.Row("Report Test Results");
  ASSERT_NE(reportRow, nullptr);
  EXPECT_EQ(reportRow->level, "Fatal");
  EXPECT_EQ(reportRow->details.rfind("Comm Error: (", 0), 0u) << reportRow->details;

  // The record holds the lines; the result line is not acknowledged.
  Json record = Record();
  ExpectRowsMatchReport(record);
  const Json* test = Request(record, "test");
  ASSERT_NE(test, nullptr);
  EXPECT_EQ((*test)["acknowledged"], false);
  EXPECT_EQ((*test)["line"].get<std::string>().rfind("test 0x000000001c03c892 {TKtestQ5 Version : Passed : ", 0), 0u);
  EXPECT_EQ((*Request(record, "cal"))["acknowledged"], true);
  const std::string runId = record["runId"];

  // A server that does not know run records refuses it; it stays pending.
  {
    OldServer old;
    Command refused = Upload(old.Endpoint());
    EXPECT_EQ(refused.exitCode, 1) << refused.output;
    EXPECT_NE(refused.output.find("the server refused the record (404); left pending"), std::string::npos)
        << refused.output;
  }
  EXPECT_EQ(Listing(Records()), std::vector<std::string>{runId + ".json"});

  // The server is back: one upload stores the run.
  const std::string endpoint = StartServerProcess();
  Command first = Upload(endpoint);
  EXPECT_EQ(first.exitCode, 0) << first.output;
  EXPECT_NE(first.output.find(runId + ": stored 1 line(s), 1 already there"), std::string::npos) << first.output;
  EXPECT_TRUE(Listing(Records()).empty()) << "the record is still pending";
  ASSERT_EQ(Listing(Records() + "/delivered"), std::vector<std::string>{runId + ".json"});

  // A second upload sends nothing; the same record imported again (as if it
  // had been sent twice) stores nothing either.
  Command second = Upload(endpoint);
  EXPECT_EQ(second.exitCode, 0) << second.output;
  EXPECT_NE(second.output.find("0 record(s) delivered"), std::string::npos) << second.output;
  Command again = Run({"import", "--db", Db(), Records() + "/delivered/" + runId + ".json"});
  EXPECT_EQ(again.exitCode, 0) << again.output;
  EXPECT_NE(again.output.find(runId + ": delivered before"), std::string::npos) << again.output;

  DeviceHistory stored = Stored();
  ASSERT_EQ(stored.runs.size(), 1u);
  const RunSummary& run = stored.runs[0].summary;
  EXPECT_TRUE(run.uploaded);
  EXPECT_EQ(run.recordId, runId);
  EXPECT_EQ(stored.runs[0].raw + "\r\n", (*test)["line"].get<std::string>());
  EXPECT_EQ(run.stepCount, 30);  // the rows the station sends in a calibration run
  // The calibration points had arrived during the run: stored once, with the run.
  ASSERT_EQ(stored.calSets.size(), 1u);
  EXPECT_EQ(stored.calSets[0].points.size(), 43u);
  EXPECT_FALSE(stored.calSets[0].uploaded);
  EXPECT_EQ(stored.calSets[0].runId, run.id);
}

TEST_P(RunRecordDelivery, LostAcknowledgementIsStoredOnce) {
  ASSERT_TRUE(StartBench({}, false));
  PrepareStation();
  // The station talks to the server through a relay that withholds the
  // reply to the "test" line and drops the connection.
  LineProxy proxy(server_->port(), "test ");
  setenv("TKTEST_SERVER", proxy.Endpoint().c_str(), 1);
  RunStation();
  EXPECT_EQ(proxy.Dropped(), 1);
  EXPECT_EQ(report_.Row("Report Test Results")->level, "Fatal");
  Json record = Record();
  EXPECT_EQ((*Request(record, "test"))["acknowledged"], false);
  const std::string runId = record["runId"];

  Command upload = Upload(StartServerProcess());
  EXPECT_EQ(upload.exitCode, 0) << upload.output;
  EXPECT_NE(upload.output.find(runId + ": stored 0 line(s), 2 already there"), std::string::npos) << upload.output;

  DeviceHistory stored = Stored();
  ASSERT_EQ(stored.runs.size(), 1u) << "the run is stored twice";
  EXPECT_FALSE(stored.runs[0].summary.uploaded);  // it arrived as a line
  EXPECT_EQ(stored.runs[0].summary.recordId, runId);
  EXPECT_EQ(stored.calSets.size(), 1u);
}

}  // namespace

// /metrics read by a real Prometheus text-format parser (Debian python3-prometheus-client's
// prometheus_client) with the counts of what a station sent, and /healthz
// turning 503 on a store that has gone read-only or away.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "server/test_server_link.h"
#include "support/child_process.h"
#include "support/test_postgres.h"
#include "testserver/postgres/postgres_connection.h"

namespace {

std::string Program() { return std::string(TKTEST_BIN_DIR) + "/testserver/tktest-server"; }

struct Served {
  int port = 0;
  int http = 0;
};

// Both listen addresses use port 0, so the ports are read back from the server's log lines by
// taking the digits after the last ':'. If the start fails, or a line never appears, the ports
// stay 0, which the tests check before going on.
Served StartServer(ChildProcess* server, const TempDir& dir, const std::string& db) {
  Served served;
  if (!server->Start({.argv = {Program(), "serve", "--listen", "127.0.0.1:0", "--http", "127.0.0.1:0", "--db", db},
                      .outPath = dir.Path("server.out")}))
    return served;
  std::string line = WaitForLine(dir.Path("server.out"), "listening on", 20000, server);
  if (!line.empty()) served.port = atoi(line.c_str() + line.rfind(':') + 1);
  line = WaitForLine(dir.Path("server.out"), "dashboard on", 20000, server);
  if (!line.empty()) served.http = atoi(line.c_str() + line.rfind(':') + 1);
  std::string address = "127.0.0.1:" + std::to_string(served.port);
  // TestServerLink objects are built with no address after this call, so the address and timeout
  // are put in the environment before any link is made.
  setenv("TKTEST_SERVER", address.c_str(), 1);
  setenv("TKTEST_SERVER_TIMEOUT_MS", "20000", 1);
  return served;
}

// The samples as the parser reads them: "name{k=v,...}" -> value.
std::map<std::string, double> ParseMetrics(const TempDir& dir, const std::string& text) {
  WriteFileText(dir.Path("metrics.txt"), text);
  // The script prints each sample as "name{k=v,...} value" with labels sorted by key, so lookups
  // such as "request=login,status=200" do not depend on the order in which the server wrote them.
  const std::string script =
      "import sys\n"
      "from prometheus_client.parser import text_string_to_metric_families\n"
      "for family in text_string_to_metric_families(open(sys.argv[1]).read()):\n"
      "    for s in family.samples:\n"
      "        labels = ','.join(k + '=' + v for k, v in sorted(s.labels.items()))\n"
      "        print(s.name + '{' + labels + '} ' + repr(s.value))\n";
  WriteFileText(dir.Path("parse.py"), script);
  std::map<std::string, double> samples;
  // stderr is merged into the pipe; if the parser rejects the text it exits nonzero and the check
  // on pclose fails the test.
  FILE* pipe = popen(("/usr/bin/python3 '" + dir.Path("parse.py") + "' '" + dir.Path("metrics.txt") + "' 2>&1").c_str(), "r");
  if (pipe == nullptr) return samples;
  char line[1024];
  while (fgets(line, sizeof line, pipe) != nullptr) {
    std::string text(line);
    // The value follows the last space; label values contain none, so the key keeps its braces
    // whole.
    size_t space = text.rfind(' ');
    if (space == std::string::npos) continue;
    // Callers index the map with operator[], so a sample that is missing reads as 0.
    samples[text.substr(0, space)] = atof(text.c_str() + space + 1);
  }
  EXPECT_EQ(pclose(pipe), 0) << "the parser refused the text";
  return samples;
}

TEST(HealthAndMetrics, MetricsCountWhatTheStationsSentAndHoldNoStationText) {
  TempDir dir;
  ChildProcess server;
  Served served = StartServer(&server, dir, dir.Path("line.db"));
  ASSERT_GT(served.port, 0) << ReadFileText(dir.Path("server.out"));
  ASSERT_GT(served.http, 0) << ReadFileText(dir.Path("server.out"));
  {
    TestServerLink wrong;
    EXPECT_NE(wrong.Connect(ServerLogin{"TKTestQ5", 0.65, 5890, 0x12345678}), 0);
  }
  TestServerLink link;
  ASSERT_EQ(link.Connect(ServerLogin{"TKTestQ5", 0.65, 5890, 0x3C61E92F}), 0);
  uint64_t serial = 0, mac = 0;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(link.RequestSerialNumber(&serial), 0);
  for (int i = 0; i < 2; ++i) ASSERT_EQ(link.RequestMac(&mac), 0);
  const char* passed[] = {"Open Tavrick : Passed : ok", "Secret Device Text : Passed : 3C61E92F"};
  const char* failed[] = {"Open Tavrick : Error : no answer"};
  ASSERT_EQ(link.SendTestResults(passed, 2, serial), 0);
  ASSERT_EQ(link.SendTestResults(failed, 1, serial), 0);
  // Only the first entry is sent, giving one passed quick test.
  ASSERT_EQ(link.SendQuickTestResults(passed, 1, serial), 0);
  char name[] = "Vs Gain";
  std::vector<CalPoint> points(kCalPointCount, CalPoint{name, 1.5});
  ASSERT_EQ(link.SendCalPoints(points.data(), serial), 0);

  httplib::Client http("127.0.0.1", served.http);
  std::map<std::string, double> m;
  std::string body;
  // Up to 100 tries 50 ms apart, about five seconds, until the open-connection gauge drops to the
  // one live link.
  for (int attempt = 0; attempt < 100; ++attempt) {  // the refused connection closes in its own time
    auto reply = http.Get("/metrics");
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 200);
    // rfind with position 0 only matches at the start, so this is a prefix check on the content
    // type.
    EXPECT_EQ(reply->get_header_value("Content-Type").rfind("text/plain; version=0.0.4", 0), 0u);
    body = reply->body;
    m = ParseMetrics(dir, body);
    if (m["tktest_open_connections{}"] == 1) break;
    usleep(50000);
  }
  EXPECT_EQ(m["tktest_open_connections{}"], 1);
  EXPECT_EQ(m["tktest_requests_total{request=login,status=200}"], 1);
  EXPECT_EQ(m["tktest_requests_total{request=login,status=401}"], 1);
  EXPECT_EQ(m["tktest_requests_total{request=serial,status=200}"], 3);
  EXPECT_EQ(m["tktest_requests_total{request=mac,status=200}"], 2);
  EXPECT_EQ(m["tktest_requests_total{request=test,status=200}"], 2);
  EXPECT_EQ(m["tktest_requests_total{request=qtest,status=200}"], 1);
  EXPECT_EQ(m["tktest_requests_total{request=cal,status=200}"], 1);
  EXPECT_EQ(m["tktest_runs_stored_total{kind=test,outcome=passed}"], 1);
  EXPECT_EQ(m["tktest_runs_stored_total{kind=test,outcome=failed}"], 1);
  EXPECT_EQ(m["tktest_runs_stored_total{kind=qtest,outcome=passed}"], 1);
  EXPECT_EQ(m["tktest_runs_stored_total{kind=qtest,outcome=failed}"], 0);
  EXPECT_EQ(m["tktest_calibration_sets_stored_total{}"], 1);
  EXPECT_EQ(m["tktest_serials_handed_out_total{}"], 3);
  EXPECT_EQ(m["tktest_macs_handed_out_total{}"], 2);
  EXPECT_EQ(m["tktest_logins_refused_total{}"], 1);
  // Nine commits: three serials, two MACs, two test runs, one quick test and one calibration set.
  // The +Inf bucket of a histogram always equals its count.
  EXPECT_EQ(m["tktest_store_commit_seconds_count{}"], 9);
  EXPECT_EQ(m["tktest_store_commit_seconds_bucket{le=+Inf}"], 9);
  EXPECT_GT(m["tktest_store_commit_seconds_sum{}"], 0);
  EXPECT_GT(m["tktest_store_size_bytes{}"], 4096);
  // Nothing a station sends reaches the figures.
  EXPECT_EQ(body.find("12345678"), std::string::npos);
  EXPECT_EQ(body.find("3C61E92F"), std::string::npos);
  EXPECT_EQ(body.find("Secret"), std::string::npos);

  auto health = http.Get("/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, "ok\n");
  EXPECT_TRUE(server.Stop(10000));
}

TEST(HealthAndMetrics, HealthTurns503WhenThePostgresStoreGoesReadOnly) {
  TestPostgres& pg = TestPostgres::Shared();
  ASSERT_TRUE(pg.Ok()) << pg.Error();
  const std::string db = pg.NewDatabase();
  ASSERT_FALSE(db.empty()) << pg.Error();
  TempDir dir;
  ChildProcess server;
  Served served = StartServer(&server, dir, db);
  ASSERT_GT(served.http, 0) << ReadFileText(dir.Path("server.out"));
  httplib::Client http("127.0.0.1", served.http);
  http.set_read_timeout(10, 0);
  auto health = http.Get("/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200) << health->body;

  // The database turns read-only (as a standby would be), and the
  // server's connections are reset so that they see it.
  {
    PgConnection admin(db);
    PgResult name = admin.Exec("SELECT current_database()");
    ASSERT_TRUE(name.ok()) << name.error();
    std::string database = name.Text(0, 0);
    // The setting only affects sessions that start afterwards, so every other backend on this
    // database is terminated next, forcing the server to reconnect into a read-only session; the
    // admin's own backend is spared.
    ASSERT_TRUE(admin.Exec("ALTER DATABASE \"" + database + "\" SET default_transaction_read_only = on").ok());
    PgResult killed = admin.Exec(
        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = current_database() "
        "AND pid <> pg_backend_pid()");
    ASSERT_TRUE(killed.ok()) << killed.error();
  }
  std::string body;
  int status = 0;
  // The server may answer 200 for a few requests before it notices its connections are gone, so up
  // to 20 tries are made until one returns 503.
  for (int attempt = 0; attempt < 20 && status != 503; ++attempt) {
    health = http.Get("/healthz");
    ASSERT_TRUE(health);
    status = health->status;
    body = health->body;
  }
  EXPECT_EQ(status, 503);
  EXPECT_NE(body.find("read-only"), std::string::npos) << body;
  EXPECT_TRUE(server.Stop(10000));
}

}  // namespace

// The dashboard's JSON API over real HTTP, on a history of known composition
// put in through the server's ingest path: the figures equal those of
// `tktest-server yield`, the failures by step are those of the history, the
// Cpk of a constant equals a hand computation, and new runs reach the live
// feed.
#include <httplib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>

#include "testserver/backends/store_backends.h"
#include "testserver/dashboard/calibration_constants.h"
#include "testserver/dashboard/dashboard_server.h"
#include "testserver/store/ingest.h"
#include "testserver/store/store.h"
#include "testserver/vocabulary/time_text.h"
#include "tools/history_generator.h"

namespace {

using nlohmann::json;

// Station keys travel as 32-bit numbers; the API and the command line show them as eight hex
// digits, so station A is "00001702" in queries and replies.
constexpr uint32_t kStationA = 0x1702;
constexpr uint32_t kStationB = 0x1703;
// Monday 2026-12-07 00:00 UTC.
constexpr TimeUs kDay0 = 1796601600LL * kMicrosPerSecond;
// Runs on kDay1 fall on 2026-12-08, so "since=2026-12-08" selects only station B's day and
// "until=2026-12-08" only day 0.
constexpr TimeUs kDay1 = kDay0 + kMicrosPerDay;
constexpr TimeUs kHour = 3600LL * kMicrosPerSecond;
// Devices k = 0 ... 14 get serials 470010002 ... 470010016; for example 470010010 is kFirstSerial
// + 8, the device that fails "DAC Test" on both days.
constexpr uint64_t kFirstSerial = 470010002;

// ResultLine indexes this order, so failAt 2 is "Vmux", 3 is "DAC Test" and 4 is "Calibrate".
const char* const kSteps[] = {"Open Tavrick", "Serial Number", "Vmux", "DAC Test", "Calibrate", "Report Test Results"};

// The rows a station sends: those that ran, up to the failing one.
std::string ResultLine(uint64_t serial, int failAt = -1, const std::string& level = "",
                       const std::string& details = "") {
  // Sixteen hex digits plus the text around them fit easily in 40 bytes.
  char prefix[40];
  snprintf(prefix, sizeof prefix, "test 0x%016llx {", static_cast<unsigned long long>(serial));
  std::string line = prefix;
  // With failAt = 3 the loop writes rows 0 to 3, the first three "Passed : ok" and the fourth the
  // failure, giving the four rows checked in RunsRunAndDeviceByMac; failAt < 0 writes all six rows
  // as passed.
  for (int i = 0; i < 6 && (failAt < 0 || i <= failAt); ++i) {
    if (i) line += ";";
    line += std::string(kSteps[i]) + " : " + (i == failAt ? level + " : " + details : "Passed : ok");
  }
  return line + "}";
}

// The slope follows the offset, so offset 130 gives slope 13201.3; both are printed with nine
// decimals, as the generated history's values are.
std::string CalLine(uint64_t serial, double dacOffset) {
  char line[200];
  snprintf(line, sizeof line, "cal 0x%016llx {DAC0 Offset:%.9f;DAC0 Slope:%.9f;Meter Name: HP34401A}",
           static_cast<unsigned long long>(serial), dacOffset, 13200.0 + dacOffset / 100);
  return line;
}

class DashboardApi : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array; dir_ keeps a
    // copy of the result.
    char pattern[] = "/tmp/tkdashXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    db_ = dir_ + "/store.db";
    std::string error;
    store_ = OpenStore(db_, &error);
    ASSERT_TRUE(store_) << error;
    // Day 0, station A: ten new devices; seven pass (each calibrated first,
    // DAC0 Offset 100, 110 ... 160), two fail "DAC Test", one "Vmux".
    for (int k = 0; k < 10; ++k) {
      uint64_t serial = kFirstSerial + static_cast<uint64_t>(k);
      // Devices are a minute apart from 08:00, so device 8's run is at 08:08:00, the time
      // RunsRunAndDeviceByMac expects; the result is stored 1 µs after the calibration so the
      // calibration precedes its run.
      TimeUs at = kDay0 + 8 * kHour + k * 60 * kMicrosPerSecond;
      if (k < 7) {
        Ingest(CalLine(serial, 100 + 10 * k), kStationA, at);
        Ingest(ResultLine(serial), kStationA, at + 1);
      } else if (k < 9) {
        Ingest(ResultLine(serial, 3, "Fatal", "DAC0 out of window"), kStationA, at);
      } else {
        Ingest(ResultLine(serial, 2, "Fatal", "Vm+ 10.2"), kStationA, at);
      }
    }
    // Day 1, station B: the two DAC failures again (one passes now), and
    // five new devices, one failing "Calibrate" with markup in its text.
    Ingest(ResultLine(kFirstSerial + 7), kStationB, kDay1 + 9 * kHour);
    // The retest of device 8 is stored 1 µs after device 7's, so the two day-1 retests have
    // distinct times.
    Ingest(ResultLine(kFirstSerial + 8, 3, "Fatal", "DAC0 out of window"), kStationB, kDay1 + 9 * kHour + 1);
    for (int k = 10; k < 15; ++k) {
      uint64_t serial = kFirstSerial + static_cast<uint64_t>(k);
      TimeUs at = kDay1 + 10 * kHour + k * 60 * kMicrosPerSecond;
      if (k < 14) Ingest(ResultLine(serial), kStationB, at);
      else Ingest(ResultLine(serial, 4, "Error", "Cal Failed: <script>x()</script> & \"q\" \xFF"), kStationB, at);
    }
    // The range's first address goes to device 3 (DAC0 Offset 130); the range's last address stays
    // unallocated and is used as an unknown MAC in BadRequestsAreRefusedWithJson.
    uint64_t mac = 0;
    ASSERT_EQ(store_->AllocateMac({0x0A7CE3002001ull, 0x0A7CE3FFFFFFull}, kStationA, kFirstSerial + 3, kDay0, &mac),
              kStoreOk);
    dashboard_ = std::make_unique<DashboardServer>(*store_);
    // Port 0 lets the system pick a free port; port() then reports it to the client, and Start
    // returns 0 on success.
    ASSERT_EQ(dashboard_->Start("127.0.0.1", 0, &error), 0) << error;
    client_ = std::make_unique<httplib::Client>("127.0.0.1", dashboard_->port());
  }

  void TearDown() override {
    // The client goes first, and the dashboard is stopped and destroyed before the store it was
    // built on is released; the directory is removed last.
    client_.reset();
    if (dashboard_) dashboard_->Stop();
    dashboard_.reset();
    store_.reset();
    std::string command = "rm -rf " + dir_;
    if (system(command.c_str()) != 0) ADD_FAILURE() << command;
  }

  void Ingest(const std::string& line, uint32_t station, TimeUs time) {
    IngestResult result;
    // ASSERT in a void helper only leaves the helper, so a refused line is reported but the
    // calling test goes on.
    ASSERT_EQ(IngestLine(*store_, line, station, time, &result), kStoreOk) << line;
  }

  // GET over HTTP; the body must be valid JSON (parse throws otherwise).
  json Get(const std::string& path, int expected = 200) {
    // A missing reply yields null JSON after the failure is recorded; a body that is not JSON
    // makes parse throw, which fails the test.
    httplib::Result reply = client_->Get(path.c_str());
    EXPECT_TRUE(reply) << path;
    if (!reply) return json();
    EXPECT_EQ(reply->status, expected) << path << ": " << reply->body;
    EXPECT_EQ(reply->get_header_value("Content-Type"), "application/json; charset=utf-8") << path;
    return json::parse(reply->body);
  }

  // `tktest-server yield --json` with these arguments, parsed.
  json Cli(const std::string& arguments) {
    // TKTEST_BIN_DIR points at the built tree; the command reads the same database file the
    // dashboard serves.
    std::string command = std::string(TKTEST_BIN_DIR) + "/testserver/tktest-server yield --json --db " + db_ + " " +
                          arguments;
    FILE* pipe = popen(command.c_str(), "r");
    std::string out;
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
    // pclose returns the command's exit status, so a nonzero exit fails the comparison's source.
    EXPECT_EQ(pclose(pipe), 0) << command;
    return json::parse(out);
  }

  std::string dir_, db_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<DashboardServer> dashboard_;
  std::unique_ptr<httplib::Client> client_;
};

void ExpectSameFigures(const json& api, const json& cli, const std::string& what) {
  // Counts must match exactly; the two yields are compared as doubles within a few ulps.
  for (const char* field : {"runs", "failedRuns", "devices", "firstPassDevices", "finalPassDevices"})
    EXPECT_EQ(api[field], cli[field]) << what << " " << field;
  EXPECT_DOUBLE_EQ(api["firstPassYield"].get<double>(), cli["firstPassYield"].get<double>()) << what;
  EXPECT_DOUBLE_EQ(api["finalYield"].get<double>(), cli["finalYield"].get<double>()) << what;
}

TEST_F(DashboardApi, YieldEqualsTheCommandLineAndTheHistory) {
  // "until" excludes its own day, so 2026-12-09 is needed to include day 1.
  const std::string since = "2026-12-07", until = "2026-12-09";
  json total = Get("/api/yield?since=" + since + "&until=" + until)["total"];
  // 17 runs of 15 devices; 11 passed their first run; 12 passed their latest.
  EXPECT_EQ(total["runs"], 17);
  EXPECT_EQ(total["devices"], 15);
  EXPECT_EQ(total["firstPassDevices"], 11);
  EXPECT_EQ(total["finalPassDevices"], 12);
  ExpectSameFigures(total, Cli("--since " + since + " --until " + until), "total");

  struct Case {
    const char* query;
    const char* cli;
  } cases[] = {
      {"by=station", "--by station"},
      {"by=day", "--by day"},
      {"by=station&since=2026-12-08", "--by station --since 2026-12-08"},
      {"by=day&until=2026-12-08", "--by day --until 2026-12-08"},
  };
  for (const Case& c : cases) {
    json api = Get(std::string("/api/yield?") + c.query);
    json cli = Cli(c.cli);
    ExpectSameFigures(api["total"], cli, std::string(c.query) + " total");
    ASSERT_EQ(api["groups"].size(), cli["groups"].size()) << c.query;
    for (size_t i = 0; i < api["groups"].size(); ++i) {
      // The API names the group "key" and the command line "group"; groups must come in the same
      // order.
      EXPECT_EQ(api["groups"][i]["key"], cli["groups"][i]["group"]) << c.query;
      ExpectSameFigures(api["groups"][i], cli["groups"][i], std::string(c.query) + " " + cli["groups"][i].dump());
    }
  }
  json byStation = Get("/api/yield?by=station");
  ASSERT_EQ(byStation["groups"].size(), 2u);
  // Station A's group counts 8 final passes from 7 passes of its own, since device 7 passed its
  // latest run at station B.
  EXPECT_EQ(byStation["groups"][0]["key"], "00001702");
  EXPECT_EQ(byStation["groups"][0]["devices"], 10);
  EXPECT_EQ(byStation["groups"][0]["finalPassDevices"], 8);
}

TEST_F(DashboardApi, ParetoRanksTheFailingStepsOfThePeriodAndStation) {
  struct Case {
    const char* query;
    // Calibrate and Vmux tie at one failure and are ordered by name.
    json expected;  // [step, failures] most first, ties by name
  } cases[] = {
      {"since=2026-12-01", json::array({json::array({"DAC Test", 3}), json::array({"Calibrate", 1}),
                                        json::array({"Vmux", 1})})},
      {"since=2026-12-01&station=00001703",
       json::array({json::array({"Calibrate", 1}), json::array({"DAC Test", 1})})},
      {"since=2026-12-07&until=2026-12-08", json::array({json::array({"DAC Test", 2}), json::array({"Vmux", 1})})},
      {"since=2026-12-09", json::array()},
  };
  for (const Case& c : cases) {
    json pareto = Get(std::string("/api/pareto?") + c.query);
    json got = json::array();
    for (const json& step : pareto["steps"]) got.push_back(json::array({step["step"], step["failures"]}));
    EXPECT_EQ(got, c.expected) << c.query;
  }
  // "DAC Test" fails three times, twice on day 0 and once on day 1, all with the same text, so its
  // top text has count 3.
  json all = Get("/api/pareto?since=2026-12-01")["steps"];
  EXPECT_EQ(all[0]["texts"][0]["details"], "DAC0 out of window");
  EXPECT_EQ(all[0]["texts"][0]["count"], 3);
  // The same counts as the command line's yield by step.
  json cli = Cli("--by step --since 2026-12-01");
  for (const json& step : all) {
    bool found = false;
    for (const json& row : cli["steps"]) {
      if (row["name"] != step["step"]) continue;
      found = true;
      EXPECT_EQ(row["failures"], step["failures"]) << step.dump();
    }
    EXPECT_TRUE(found) << step.dump();
  }
}

TEST_F(DashboardApi, CpkOfAConstantEqualsTheHandComputation) {
  json constant = Get("/api/calibration?since=2026-12-01&constant=DAC0%20Offset")["constants"][0];
  // Values 100, 110 ... 160: mean 130, sd = sqrt(2800 / 6); the tolerance
  // rule |v| / 100 <= 2 bounds the value to -200 .. 200, so
  // Cpk = (200 - 130) / (3 sd) = 1.0801234497346435.
  EXPECT_EQ(constant["count"], 7);
  // The sd uses n - 1: the squared deviations 900 + 400 + 100 + 0 + 100 + 400 + 900 = 2800 are
  // divided by 6.
  EXPECT_DOUBLE_EQ(constant["mean"].get<double>(), 130.0);
  EXPECT_NEAR(constant["sd"].get<double>(), 21.602468994692867, 1e-9);
  EXPECT_NEAR(constant["cpk"].get<double>(), 1.0801234497346435, 1e-9);
  EXPECT_EQ(constant["lower"], -200.0);
  EXPECT_EQ(constant["upper"], 200.0);
  EXPECT_EQ(constant["recent"].size(), 7u);
  // "recent" holds the values oldest first, from device 0's 100 to device 6's 160.
  EXPECT_EQ(constant["recent"][0]["value"], 100.0);
  EXPECT_EQ(constant["recent"][6]["value"], 160.0);
  // Every constant of the table is reported; a station without calibrations has no values.
  json all = Get("/api/calibration?since=2026-12-01&station=00001703")["constants"];
  // Station B never calibrated, yet each of the table's 41 constants appears with count 0.
  EXPECT_EQ(all.size(), 41u);
  for (const json& c : all) EXPECT_EQ(c["count"], 0) << c["name"];
  EXPECT_EQ(Get("/api/calibration?since=2026-12-01")["constants"][32]["name"], "DAC0 Slope");
}

TEST_F(DashboardApi, RunsRunAndDeviceByMac) {
  // Five failed runs: three on day 0 and on day 1 the DAC retest of device 8 and the Calibrate
  // failure of device 14.
  json failed = Get("/api/runs?failed=1&limit=10")["runs"];
  ASSERT_EQ(failed.size(), 5u);
  EXPECT_EQ(failed[0]["device"], kFirstSerial + 14);  // newest first
  EXPECT_EQ(failed[0]["failing"]["name"], "Calibrate");
  EXPECT_EQ(failed[0]["failing"]["level"], "Error");
  // Device bytes arrive as valid UTF-8 (0xFF as U+FFFD), markup as text.
  EXPECT_EQ(failed[0]["failing"]["details"], "Cal Failed: <script>x()</script> & \"q\" \xEF\xBF\xBD");
  EXPECT_EQ(failed[1]["failing"]["name"], "DAC Test");

  json runs = Get("/api/runs?device=470010010")["runs"];
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0]["passed"], false);
  EXPECT_EQ(runs[0]["station"], "00001703");
  // runs[1] is the older of device 8's two runs, the day-0 one that stopped at its fourth row.
  json run = Get("/api/runs/" + std::to_string(runs[1]["id"].get<int64_t>()));
  ASSERT_EQ(run["rows"].size(), 4u);
  EXPECT_EQ(run["rows"][3]["name"], "DAC Test");
  EXPECT_EQ(run["rows"][3]["details"], "DAC0 out of window");
  EXPECT_EQ(run["time"], "2026-12-07T08:08:00Z");

  // The MAC is accepted with colons and returned as twelve hex digits without them; device 3's
  // single calibration carries DAC0 Offset 130.
  json byMac = Get("/api/devices/0A:7C:E3:00:20:01");
  EXPECT_EQ(byMac["serial"], kFirstSerial + 3);
  EXPECT_EQ(byMac["macs"], json::array({"0A7CE3002001"}));
  ASSERT_EQ(byMac["runs"].size(), 1u);
  EXPECT_EQ(byMac["runs"][0]["rows"].size(), 6u);
  ASSERT_EQ(byMac["calibrations"].size(), 1u);
  EXPECT_EQ(byMac["calibrations"][0]["points"][0]["value"], 130.0);
  EXPECT_EQ(byMac["calibrations"][0]["run"], byMac["runs"][0]["id"]);
  // A serial is looked up by its decimal form: 470010003 is kFirstSerial + 1.
  EXPECT_EQ(Get("/api/devices/470010003")["serial"], kFirstSerial + 1);
}

TEST_F(DashboardApi, BadRequestsAreRefusedWithJson) {
  struct Case {
    const char* path;
    int status;
  } cases[] = {
      {"/api/runs/999999", 404},
      {"/api/runs/99999999999999999999", 404},
      {"/api/devices/470099999", 404},
      {"/api/devices/%3Cscript%3E", 404},
      {"/api/devices/0A7CE3FFFFFF", 404},
      {"/api/yield?by=week", 400},
      {"/api/yield?station=00001702", 400},
      {"/api/runs?since=yesterday", 400},
      {"/api/runs?limit=0", 400},
      {"/api/runs?limit=100000", 400},
      {"/api/pareto?station=17", 400},
      {"/api/calibration?constant=Nope", 404},
      {"/api/nothing", 404},
  };
  // The second argument is the expected status; even refusals must come back as JSON with an
  // "error" field.
  for (const Case& c : cases) EXPECT_TRUE(Get(c.path, c.status).contains("error")) << c.path;
  // Read-only: nothing but GET.
  httplib::Result post = client_->Post("/api/runs", "{}", "application/json");
  ASSERT_TRUE(post);
  EXPECT_NE(post->status, 200);
}

TEST_F(DashboardApi, PagesEscapeDeviceTextAndLoadNothingElsewhere) {
  // /devices/470010016 is kFirstSerial + 14, whose Calibrate failure carries the markup; the
  // calibration page is exempted below because it shows no failure texts.
  for (const char* path : {"/", "/failures?since=2026-12-01&step=Calibrate", "/calibration?since=2026-12-01",
                           "/devices/470010016", "/runs/17"}) {
    httplib::Result page = client_->Get(path);
    ASSERT_TRUE(page) << path;
    EXPECT_EQ(page->status, 200) << path;
    EXPECT_EQ(page->body.find("<script>x()"), std::string::npos) << path;
    if (std::string(path) != "/calibration?since=2026-12-01") {
      EXPECT_NE(page->body.find("Cal Failed: &lt;script&gt;x()&lt;/script&gt; &amp; &quot;q&quot;"), std::string::npos)
          << path;
    }
    // The policy must restrict scripts to the server's own origin, and the pages must refer to no
    // other site.
    EXPECT_NE(page->get_header_value("Content-Security-Policy").find("script-src 'self'"), std::string::npos);
    EXPECT_EQ(page->body.find("http://"), std::string::npos) << path;
    EXPECT_EQ(page->body.find("https://"), std::string::npos) << path;
  }
  httplib::Result missing = client_->Get("/runs/424242");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

TEST_F(DashboardApi, LiveFeedSendsRunsStoredAfterItOpened) {
  json latest = Get("/api/runs?limit=1")["runs"];
  int64_t last = latest[0]["id"];
  std::string received;
  std::atomic<bool> done{false};
  httplib::Client feed("127.0.0.1", dashboard_->port());
  // The read timeout bounds the wait if the events never arrive, so the join below cannot hang for
  // long.
  feed.set_read_timeout(10, 0);
  std::thread reader([&] {
    // "after" asks only for runs with ids above the newest one already stored; returning false
    // from the receiver ends the download.
    feed.Get(("/api/events?after=" + std::to_string(last)).c_str(), [&](const char* data, size_t length) {
      received.append(data, length);
      // Two run events, then stop.
      size_t events = 0;
      for (size_t at = received.find("event: run"); at != std::string::npos; at = received.find("event: run", at + 1))
        ++events;
      if (events >= 2) done = true;
      return !done;
    });
  });
  // The pause lets the feed request reach the server before the two runs are stored.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto sent = std::chrono::steady_clock::now();
  Ingest(ResultLine(kFirstSerial + 20, 1, "Fatal", "SN System Failure"), kStationA, WallClockUs());
  Ingest(ResultLine(kFirstSerial + 21), kStationA, WallClockUs());
  reader.join();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
  ASSERT_TRUE(done) << received;
  // Both events must arrive within two seconds of storing the first run.
  EXPECT_LT(seconds, 2.0);
  size_t first = received.find("data: ");
  ASSERT_NE(first, std::string::npos);
  // The first "data: " line holds the first event's JSON: its id is last + 1, the failed run
  // stored first.
  json event = json::parse(received.substr(first + 6, received.find('\n', first) - first - 6));
  EXPECT_EQ(event["id"], last + 1);
  EXPECT_EQ(event["failing"]["details"], "SN System Failure");
  EXPECT_NE(received.find("id: " + std::to_string(last + 2) + "\n"), std::string::npos);
}

// On a history from the generator: the figures are those it put in.
TEST(DashboardApiGenerated, FiguresEqualWhatTheGeneratorPutIn) {
  char pattern[] = "/tmp/tkdashgenXXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  std::string dir = pattern, error;
  HistoryTruth truth;
  {
    std::unique_ptr<Store> store = OpenStore(dir + "/store.db", &error);
    ASSERT_TRUE(store) << error;
    HistoryOptions options;
    options.devices = 600;
    options.days = 6;
    options.stations = 3;
    options.seed = 17;
    ASSERT_EQ(GenerateHistory(*store, options, &truth), kStoreOk);
    DashboardServer dashboard(*store);
    ASSERT_EQ(dashboard.Start("127.0.0.1", 0, &error), 0) << error;
    httplib::Client client("127.0.0.1", dashboard.port());
    auto get = [&](const std::string& path) {
      httplib::Result reply = client.Get(path.c_str());
      EXPECT_TRUE(reply && reply->status == 200) << path;
      return reply ? json::parse(reply->body) : json();
    };
    // "until" excludes its own day, so one day past the last run covers the whole history.
    std::string period = "since=" + FormatDay(truth.first) + "&until=" + FormatDay(truth.last + kMicrosPerDay);
    json total = get("/api/yield?" + period)["total"];
    EXPECT_EQ(total["runs"], truth.runs);
    EXPECT_EQ(total["failedRuns"], truth.failedRuns);
    EXPECT_EQ(total["devices"], truth.devices);
    EXPECT_EQ(total["firstPassDevices"], truth.firstPassDevices);
    EXPECT_EQ(total["finalPassDevices"], truth.finalPassDevices);
    json got = json::object(), expected = json::object();
    json pareto = get("/api/pareto?" + period);
    for (const json& step : pareto["steps"]) got[step["step"].get<std::string>()] = step["failures"];
    for (const auto& [name, failures] : truth.stepFailures)
      if (failures > 0) expected[name] = failures;
    EXPECT_EQ(got, expected);
    json centre = get("/api/calibration?" + period + "&constant=HS%2010.0V%20Center")["constants"][0];
    // The reported count is capped at kCalibrationSets when the history holds more calibration
    // sets.
    EXPECT_EQ(centre["count"], std::min<int64_t>(truth.calSets, kCalibrationSets));
    EXPECT_GT(centre["cpk"].get<double>(), 0.0);
    // The drifting station (the last) raises an alarm on every constant, most
    // of its values flagged. The steady ones break a rule now and then, as
    // the rules do on a process in control; their share of flagged values is
    // printed and must stay well below the drifting one's.
    json alarms = get("/api/alarms?" + period)["alarms"];
    std::map<std::string, std::set<std::string>> constants;
    std::map<std::string, std::pair<int64_t, int64_t>> flagged;  // flagged, values
    // "9999" sorts after any time text, so the first alarm passes the newest-first check.
    std::string previous = "9999";
    for (const json& alarm : alarms) {
      std::string station = alarm["station"], time = alarm["time"];
      constants[station].insert(alarm["constant"].get<std::string>());
      flagged[station].first += alarm["flagged"].get<int64_t>();
      flagged[station].second += alarm["values"].get<int64_t>();
      EXPECT_LE(time, previous) << "alarms newest first";
      previous = time;
    }
    // All but "I Bias": 1.5e-8 written with nine decimals has no spread to chart.
    EXPECT_EQ(constants["00001703"].size(), static_cast<size_t>(kCalConstantCount - 1));
    EXPECT_EQ(constants["00001703"].count("I Bias"), 0u);
    double drifting = static_cast<double>(flagged["00001703"].first) / static_cast<double>(flagged["00001703"].second);
    EXPECT_GT(drifting, 0.4);
    for (const char* steady : {"00001701", "00001702"}) {
      double share = flagged[steady].second
                         ? static_cast<double>(flagged[steady].first) / static_cast<double>(flagged[steady].second)
                         : 0.0;
      printf("station %s: %zu constants with alarms, %.1f %% of their values flagged (drifting 00001703: %.1f %%)\n",
             steady, constants[steady].size(), share * 100, drifting * 100);
      // A steady station must flag less than a third of the share the drifting one flags.
      EXPECT_LT(share * 3, drifting) << steady;
    }
    dashboard.Stop();
  }
  std::string command = "rm -rf " + dir;
  EXPECT_EQ(system(command.c_str()), 0);
}

}  // namespace

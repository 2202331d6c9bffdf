// Several test server processes in front of one PostgreSQL database: a
// factory's stations spread over them, a server killed and the database
// restarted in the middle of the load.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/test_postgres.h"
#include "support/wire_station.h"
#include "testserver/backends/store_backends.h"
#include "testserver/store/store.h"

namespace {

using Clock = std::chrono::steady_clock;

// A tktest-server process on the test's PostgreSQL database.
struct ServerProcess {
  ChildProcess process;
  int port = 0;
  bool Start(const std::string& db, const std::string& out) {
    if (!process.Start({.argv = {std::string(TKTEST_BIN_DIR) + "/testserver/tktest-server", "serve", "--listen",
                                 "127.0.0.1:0", "--db", db,
                                 // Every station of the test comes from 127.0.0.1, and a killed
                                 // server's stations move to the others; the dashboard is not
                                 // what is tested.
                                 "--max-per-address", "64", "--http", "off"},
                        .outPath = out}))
      return false;
    std::string line = WaitForLine(out, "listening on", 20000, &process);
    size_t colon = line.rfind(':');
    port = colon == std::string::npos ? 0 : atoi(line.c_str() + colon + 1);
    return port > 0;
  }
};

std::string Hex16(uint64_t value) {
  char text[24];
  snprintf(text, sizeof(text), "%016llx", static_cast<unsigned long long>(value));
  return text;
}

// What the stations were told: serial numbers acknowledged with 200, and
// the devices whose result line was acknowledged with 200.
struct Ledger {
  std::mutex mutex;
  std::vector<uint64_t> serials;
  std::vector<uint64_t> results;
  std::map<std::string, int> refusals;  // reply -> count, "" for a lost connection
  void Refused(const std::string& reply) {
    std::lock_guard<std::mutex> lock(mutex);
    ++refusals[reply];
  }
};

// One station: `each` devices (a serial number, then a "qtest" line for
// it). It starts on server `home` and, when a server fails it, reconnects
// to the next one in turn; a refused request is asked again (a new serial
// number: the refused one may or may not have been stored, a gap then).
void RunStation(int home, int each, const std::vector<std::atomic<int>>& ports, Ledger* ledger,
                Clock::time_point deadline) {
  WireStation station;
  size_t server = static_cast<size_t>(home);
  int done = 0;
  while (done < each && Clock::now() < deadline) {
    if (!station.connected()) {
      if (!station.Connect(ports[server % ports.size()])) {
        ++server;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
    }
    std::string reply = station.Ask("serial");
    if (reply.rfind("200 0x", 0) != 0) {
      ledger->Refused(reply);
      if (!station.connected()) ++server;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    uint64_t serial = std::stoull(reply.substr(6), nullptr, 16);
    {
      std::lock_guard<std::mutex> lock(ledger->mutex);
      ledger->serials.push_back(serial);
    }
    // The result line for this device, asked again until it is stored.
    for (;;) {
      if (Clock::now() >= deadline) return;
      if (!station.connected() && !station.Connect(ports[server % ports.size()])) {
        ++server;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      std::string stored = station.Ask("qtest 0x" + Hex16(serial) + " {Serial Number : Passed : " +
                                       std::to_string(serial) + "}");
      if (stored == "200") break;
      ledger->Refused(stored);
      if (!station.connected()) ++server;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::lock_guard<std::mutex> lock(ledger->mutex);
    ledger->results.push_back(serial);
    ++done;
  }
}

class PostgresServersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pg.Ok()) << pg.Error();
    db = pg.NewDatabase();
    ASSERT_FALSE(db.empty()) << pg.Error();
  }
  // Four servers on the database, their ports in `ports`.
  void StartServers() {
    for (int s = 0; s < 4; ++s) {
      ASSERT_TRUE(servers[s].Start(db, dir.Path("server" + std::to_string(s) + ".out")))
          << ReadFileText(dir.Path("server" + std::to_string(s) + ".out"));
      ports[s] = servers[s].port;
    }
  }
  // Everything the ledger says was acknowledged is in the database, and no
  // serial number was acknowledged twice.
  void CheckLedger() {
    std::set<uint64_t> distinct(ledger.serials.begin(), ledger.serials.end());
    EXPECT_EQ(distinct.size(), ledger.serials.size()) << "a serial number was handed out twice";
    std::string error;
    std::unique_ptr<Store> opened = OpenStore(db, &error);
    ASSERT_TRUE(opened) << error;
    Store& store = *opened;
    std::vector<uint64_t> stored = store.AllSerials();
    std::set<uint64_t> storedSet(stored.begin(), stored.end());
    EXPECT_EQ(storedSet.size(), stored.size());
    for (uint64_t serial : ledger.serials) ASSERT_TRUE(storedSet.count(serial)) << serial;
    for (uint64_t device : ledger.results) {
      DeviceInfo info;
      ASSERT_TRUE(store.Device(device, &info)) << device;
      ASSERT_FALSE(info.results.empty()) << device;
      EXPECT_NE(info.results[0].find("qtest {Serial Number : Passed : " + std::to_string(device) + "}"),
                std::string::npos)
          << info.results[0];
    }
  }
  TestPostgres& pg = TestPostgres::Shared();
  std::string db;
  TempDir dir{"tkservers"};
  ServerProcess servers[4];
  std::vector<std::atomic<int>> ports = std::vector<std::atomic<int>>(4);
  Ledger ledger;
};

// 64 stations over 4 servers, 200 devices each: 12,800 distinct serial
// numbers, each with its result line.
TEST_F(PostgresServersTest, SixtyFourStationsOverFourServers) {
  StartServers();
  constexpr int kStations = 64, kEach = 200;
  auto deadline = Clock::now() + std::chrono::minutes(5);
  std::vector<std::thread> stations;
  for (int s = 0; s < kStations; ++s)
    stations.emplace_back([&, s] { RunStation(s % 4, kEach, ports, &ledger, deadline); });
  for (std::thread& station : stations) station.join();
  EXPECT_EQ(ledger.serials.size(), static_cast<size_t>(kStations * kEach));
  EXPECT_EQ(ledger.results.size(), static_cast<size_t>(kStations * kEach));
  EXPECT_TRUE(ledger.refusals.empty());
  CheckLedger();
  std::set<uint64_t> distinct(ledger.serials.begin(), ledger.serials.end());
  ASSERT_EQ(distinct.size(), 12800u);
  EXPECT_EQ(*distinct.begin(), 470010002u);  // nothing failed: no gap
  EXPECT_EQ(*distinct.rbegin(), 470010002u + 12799);
}

// In the middle of the load one server is killed (SIGKILL) and PostgreSQL
// goes down hard and comes back. Stations on the killed server move to the
// others; requests during the outage are refused with 500 (never a 200 for
// something not stored); afterwards every server serves again, without a
// restart, and every station finishes.
TEST_F(PostgresServersTest, ServerKilledAndDatabaseRestartedMidLoad) {
  StartServers();
  constexpr int kStations = 64, kEach = 60;
  auto deadline = Clock::now() + std::chrono::minutes(5);
  std::vector<std::thread> stations;
  for (int s = 0; s < kStations; ++s)
    stations.emplace_back([&, s] { RunStation(s % 4, kEach, ports, &ledger, deadline); });
  auto acknowledged = [&] {
    std::lock_guard<std::mutex> lock(ledger.mutex);
    return ledger.results.size();
  };
  auto waitFor = [&](size_t count) {
    while (acknowledged() < count && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  waitFor(kStations * kEach / 4);
  servers[0].process.Signal(SIGKILL);
  ASSERT_TRUE(servers[0].process.Wait(5000));
  EXPECT_EQ(servers[0].process.ExitCode(), 128 + SIGKILL);
  waitFor(kStations * kEach / 2);
  size_t beforeOutage = acknowledged();
  ASSERT_TRUE(pg.Stop(true));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  size_t duringOutage = acknowledged() - beforeOutage;
  ASSERT_TRUE(pg.Start()) << pg.Error();
  for (std::thread& station : stations) station.join();

  EXPECT_LT(beforeOutage, static_cast<size_t>(kStations * kEach));  // the outage came mid-load
  EXPECT_LE(duringOutage, 64u);  // at most the replies already on their way
  EXPECT_GT(ledger.refusals["500"], 0);
  for (const auto& [reply, count] : ledger.refusals)
    EXPECT_TRUE(reply == "500" || reply == "") << "refused with " << reply << " (" << count << " times)";
  EXPECT_EQ(ledger.results.size(), static_cast<size_t>(kStations * kEach)) << "stations did not all finish";
  CheckLedger();
  // Each surviving server serves again by itself.
  for (int s = 1; s < 4; ++s) {
    EXPECT_TRUE(servers[s].process.Running());
    WireStation station;
    ASSERT_TRUE(station.Connect(servers[s].port));
    // A pooled connection broken by the restart may answer one request with
    // the storage status before it is replaced: serving again within 5 s.
    std::string reply = station.Ask("serial");
    for (int tries = 0; tries < 50 && reply.rfind("200 0x", 0) != 0; ++tries) {
      EXPECT_EQ(reply.rfind("500", 0), 0u) << reply;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      reply = station.Ask("serial");
    }
    EXPECT_EQ(reply.rfind("200 0x", 0), 0u) << reply;
  }
}

}  // namespace

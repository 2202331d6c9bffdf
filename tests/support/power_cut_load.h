// Stations under load on test servers for the power-cut tests, what they
// were told, and the check of a store against it after the power came back.
//
//   PowerCutLedger ledger;
//   { StationLoad load({port}, 16, &ledger);  ... cut, kill the server ... }
//   PowerCutCheck check = CheckStore(db, ledger);
//   EXPECT_TRUE(check.Clean()) << check.Describe();
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// What the stations were acknowledged (status 200), over every round.
struct PowerCutLedger {
  std::mutex mutex;
  std::vector<uint64_t> serials;
  std::vector<std::pair<uint64_t, uint64_t>> macs;  // MAC, the device (serial number) it was asked for
  std::vector<uint64_t> results;                    // devices whose result line was acknowledged
  size_t Results();
};

// Stations, each on ports[i % ports.size()]: a serial number, a MAC address
// and a "qtest" line for that device, again and again, until stopped. A
// request that is not acknowledged is not counted; the station starts over
// (reconnecting when the connection broke).
class StationLoad {
 public:
  StationLoad(std::vector<int> ports, int stations, PowerCutLedger* ledger);
  ~StationLoad() { Stop(); }
  StationLoad(const StationLoad&) = delete;
  StationLoad& operator=(const StationLoad&) = delete;
  void Stop();

 private:
  void Run(int port);
  PowerCutLedger* ledger_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// The ledger against a store (--db value: an SQLite file or a PostgreSQL
// connection string), opened as the server would open it.
struct PowerCutCheck {
  size_t serialsTwice = 0;  // serial numbers acknowledged more than once
  size_t serialsLost = 0;   // acknowledged, unknown to the store
  size_t macsTwice = 0;
  size_t macsLost = 0;      // acknowledged, not in the store with their device
  size_t resultsLost = 0;   // acknowledged result lines without a run in the store
  std::string error;        // the store could not be opened or read
  bool Clean() const {
    return error.empty() && serialsTwice + serialsLost + macsTwice + macsLost + resultsLost == 0;
  }
  std::string Describe() const;
};
PowerCutCheck CheckStore(const std::string& db, PowerCutLedger& ledger);

class ChildProcess;
// Starts `tktest-server serve` (program: its path) on the store (stations
// from 127.0.0.1 only, no dashboard), its output in `out`; its port, or 0
// when it did not start.
int StartTestServer(ChildProcess* server, const std::string& program, const std::string& db, const std::string& out,
                    const std::vector<std::string>& env = {});

// The number of cuts a test makes: TKTEST_POWER_CUTS when set, else `fallback`.
int PowerCuts(int fallback);

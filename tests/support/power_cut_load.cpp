/*
 * Drives a test server with station threads through power cuts and then checks what the server
 * kept against what it acknowledged. Each StationLoad thread asks for a serial, then a MAC, then
 * stores a result, adding each acknowledged value to the shared PowerCutLedger under its mutex.
 * CheckStore compares the ledger with the store opened from the database file and counts values
 * handed out twice or acknowledged but missing. Stop joins the threads, after which the ledger no
 * longer grows.
 */
#include "support/power_cut_load.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>

#include "support/child_process.h"
#include "support/wire_station.h"
#include "testserver/backends/store_backends.h"
#include "testserver/store/store.h"

namespace {

bool ValueReply(const std::string& reply, uint64_t* value) {
  // Only a reply of the form "200 0x<hex>" with at least one digit counts. Example: "200 0x1f"
  // gives 31.
  if (reply.rfind("200 0x", 0) != 0 || reply.size() <= 6) return false;
  *value = std::stoull(reply.substr(6), nullptr, 16);
  return true;
}

}  // namespace

size_t PowerCutLedger::Results() {
  std::lock_guard<std::mutex> lock(mutex);
  return results.size();
}

StationLoad::StationLoad(std::vector<int> ports, int stations, PowerCutLedger* ledger) : ledger_(ledger) {
  for (int s = 0; s < stations; ++s) {
    // Stations are spread over the ports round-robin: 3 stations on 2 ports use ports[0],
    // ports[1], ports[0].
    int port = ports[static_cast<size_t>(s) % ports.size()];
    threads_.emplace_back([this, port] { Run(port); });
  }
}

void StationLoad::Stop() {
  stop_ = true;
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
}

void StationLoad::Run(int port) {
  WireStation station;
  auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); };
  while (!stop_) {
    // A failed step, such as a connection lost in a cut, waits 10 ms and starts again from the
    // serial request, so an unanswered step never reaches the ledger.
    if (!station.connected() && !station.Connect(port, 5)) {
      pause();
      continue;
    }
    uint64_t serial = 0, mac = 0;
    if (!ValueReply(station.Ask("serial"), &serial)) {
      pause();
      continue;
    }
    {
      std::lock_guard<std::mutex> lock(ledger_->mutex);
      // Each value is recorded as soon as it is acknowledged, before the next request is sent.
      ledger_->serials.push_back(serial);
    }
    if (!ValueReply(station.Ask("mac"), &mac)) {
      pause();
      continue;
    }
    {
      std::lock_guard<std::mutex> lock(ledger_->mutex);
      ledger_->macs.emplace_back(mac, serial);
    }
    char line[96];
    // The result names the device by its serial; the longest line is 72 characters, which fits in
    // 96.
    snprintf(line, sizeof line, "qtest 0x%016llx {Serial Number : Passed : %llu}",
             static_cast<unsigned long long>(serial), static_cast<unsigned long long>(serial));
    // Only a bare "200" counts as stored.
    if (station.Ask(line) != "200") {
      pause();
      continue;
    }
    std::lock_guard<std::mutex> lock(ledger_->mutex);
    ledger_->results.push_back(serial);
  }
}

std::string PowerCutCheck::Describe() const {
  char text[256];
  snprintf(text, sizeof text, "serial numbers: %zu acknowledged twice, %zu lost; MACs: %zu twice, %zu lost; results: %zu lost",
           serialsTwice, serialsLost, macsTwice, macsLost, resultsLost);
  return error.empty() ? text : std::string(text) + "; " + error;
}

PowerCutCheck CheckStore(const std::string& db, PowerCutLedger& ledger) {
  std::lock_guard<std::mutex> lock(ledger.mutex);
  PowerCutCheck check;
  std::set<uint64_t> serials(ledger.serials.begin(), ledger.serials.end());
  // Entries minus distinct values: serials [5, 5, 7] give 1 acknowledged twice.
  check.serialsTwice = ledger.serials.size() - serials.size();
  std::set<uint64_t> macs;
  for (const auto& [mac, device] : ledger.macs) macs.insert(mac);
  check.macsTwice = ledger.macs.size() - macs.size();

  std::unique_ptr<Store> store = OpenStore(db, &check.error);
  if (!store) return check;
  std::vector<uint64_t> stored = store->AllSerials();
  std::set<uint64_t> storedSerials(stored.begin(), stored.end());
  // A serial that was acknowledged but is missing from the store counts as lost.
  for (uint64_t serial : serials) check.serialsLost += storedSerials.count(serial) == 0;

  std::map<uint64_t, uint64_t> storedMacs;  // MAC -> device (0: none yet)
  if (store->ReadQuery("SELECT value, device_id FROM macs", {}, [&](const SqlRow& row) {
        storedMacs[static_cast<uint64_t>(row[0].integer)] = static_cast<uint64_t>(row[1].integer);
        return true;
      }) != 0)
    check.error = "cannot read the MAC addresses";
  for (const auto& [mac, device] : ledger.macs) {
    auto found = storedMacs.find(mac);
    // A MAC counts as lost if it is missing or tied to a different device than the serial it was
    // handed out with.
    check.macsLost += found == storedMacs.end() || found->second != device;
  }
  std::set<uint64_t> devicesWithRuns;
  if (store->ReadQuery("SELECT DISTINCT device_id FROM runs", {}, [&](const SqlRow& row) {
        devicesWithRuns.insert(static_cast<uint64_t>(row[0].integer));
        return true;
      }) != 0)
    check.error = "cannot read the runs";
  // A result counts as lost when its device has no run at all.
  for (uint64_t device : ledger.results) check.resultsLost += devicesWithRuns.count(device) == 0;
  return check;
}

int PowerCuts(int fallback) {
  const char* given = std::getenv("TKTEST_POWER_CUTS");
  // Unset, zero, negative and non-numeric values all fall back.
  int cuts = given != nullptr ? std::atoi(given) : 0;
  return cuts > 0 ? cuts : fallback;
}

int StartTestServer(ChildProcess* server, const std::string& program, const std::string& db, const std::string& out,
                    const std::vector<std::string>& env) {
  // Listening on port 0 lets the server pick a free port, which is then read from its output.
  if (!server->Start({.argv = {program, "serve", "--listen",
                               "127.0.0.1:0", "--db", db, "--max-per-address", "64", "--http", "off"},
                      .env = env,
                      .outPath = out}))
    return 0;
  std::string line = WaitForLine(out, "listening on", 20000, server);
  // The port is whatever follows the last colon of the "listening on" line; the result is 0 when
  // the server did not start or no such line came within 20 s.
  size_t colon = line.rfind(':');
  return colon == std::string::npos ? 0 : atoi(line.c_str() + colon + 1);
}

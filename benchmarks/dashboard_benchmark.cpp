// tktest-dashboard-benchmark: the time of each dashboard page and API call
// over HTTP on a store, median and 95th percentile of repeated calls (a
// benchmark, not a test), while --writers stations (default 16) store a run
// and its calibration set every --write-ms (default 100) each. The store is
// generated first when the file does not exist.
//   tktest-dashboard-benchmark --db FILE [--repeat N] [--writers N] [--write-ms MS]
//                              [--devices N --days D --stations S]
#include <httplib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "testserver/backends/store_backends.h"
#include "testserver/dashboard/dashboard_server.h"
#include "testserver/store/ingest.h"
#include "testserver/vocabulary/time_text.h"
#include "tools/history_generator.h"

namespace {

// CPU time of this process (server and client alike) in milliseconds: on a
// loaded machine the wall time also holds the waits for a processor.
double CpuMs() {
  // RUSAGE_SELF sums user and system time over all threads of the process, so the writer threads'
  // work during a call also lands in the cpu column.
  struct rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

// Nearest rank on a sorted copy: index = fraction × (n − 1) + 0.5, truncated; with 20 values, p95
// gives 18.55 → index 18 and the median gives 10.0 → index 10. Callers only pass the `repeat` (≥
// 1) times of a call that never failed.
double Percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  size_t at = static_cast<size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

// Only spaces are percent-encoded, which is all the constant name below needs: "HS 10.0V Center"
// becomes "HS%2010.0V%20Center".
std::string Escape(const std::string& text) {
  std::string out;
  for (char c : text) out += c == ' ' ? std::string("%20") : std::string(1, c);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string db;
  int repeat = 20, writers = 16, writeMs = 100;
  HistoryOptions history;
  history.devices = 928000;  // about a million runs with the generator's retests
  history.days = 365;
  history.stations = 4;
  // Options come in pairs. An unknown option, or a value that fails its range check (atoll gives 0
  // for non-numbers, which only --writers accepts), clears db and ends the loop, so the usage
  // message follows.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string option = argv[i];
    long long value = atoll(argv[i + 1]);
    if (option == "--db") db = argv[i + 1];
    else if (option == "--repeat" && value > 0) repeat = static_cast<int>(value);
    else if (option == "--writers" && value >= 0) writers = static_cast<int>(value);
    else if (option == "--write-ms" && value > 0) writeMs = static_cast<int>(value);
    else if (option == "--devices" && value > 0) history.devices = static_cast<int>(value);
    else if (option == "--days" && value > 0) history.days = static_cast<int>(value);
    else if (option == "--stations" && value > 0) history.stations = static_cast<int>(value);
    else db.clear(), i = argc;
  }
  // argv[0] plus whole pairs makes argc odd; an even argc means a trailing option without a value,
  // which the loop never read.
  if (db.empty() || argc % 2 == 0) {
    fprintf(stderr, "usage: tktest-dashboard-benchmark --db FILE [--repeat N] [--writers N] [--write-ms MS] "
                    "[--devices N --days D --stations S]\n");
    return 2;
  }
  struct stat info;
  // Existence is taken before OpenStore, so the history is generated only into a file that was
  // absent when the program started.
  bool exists = stat(db.c_str(), &info) == 0;
  std::string error;
  std::unique_ptr<Store> store = OpenStore(db, &error);
  if (!store) {
    fprintf(stderr, "tktest-dashboard-benchmark: %s\n", error.c_str());
    return 1;
  }
  if (!exists) {
    printf("generating %d devices over %d days on %d stations into %s ...\n", history.devices, history.days,
           history.stations, db.c_str());
    fflush(stdout);
    HistoryTruth truth;
    if (GenerateHistory(*store, history, &truth) != kStoreOk) {
      fprintf(stderr, "tktest-dashboard-benchmark: the store refused the history\n");
      return 1;
    }
  }
  DashboardServer dashboard(*store);
  if (dashboard.Start("127.0.0.1", 0, &error) != 0) {
    fprintf(stderr, "tktest-dashboard-benchmark: %s\n", error.c_str());
    return 1;
  }
  // The client connects to whatever port the server reports after Start.
  httplib::Client client("127.0.0.1", dashboard.port());
  // A call that takes longer than 120 s fails and counts in failures.
  client.set_read_timeout(120, 0);

  // Windows relative to the newest run of the store, and a run and a device
  // from the middle of it.
  auto get = [&](const std::string& path) {
    httplib::Result reply = client.Get(path.c_str());
    // Any transport failure or non-200 status yields a null JSON value; nlohmann's parse throws on
    // a body that is not JSON.
    return reply && reply->status == 200 ? nlohmann::json::parse(reply->body) : nlohmann::json();
  };
  nlohmann::json newest = get("/api/runs?limit=1");
  if (newest.is_null() || newest["runs"].empty()) {
    fprintf(stderr, "tktest-dashboard-benchmark: the store has no runs\n");
    return 1;
  }
  int64_t lastId = newest["runs"][0]["id"];
  // lastId / 2 is used as a run id from the middle of the store; the same id is one of the timed
  // calls.
  nlohmann::json middle = get("/api/runs/" + std::to_string(lastId / 2));
  TimeUs last = 0;
  ParseTime(newest["runs"][0]["time"], &last);
  // Day windows end at the newest run, not at the wall clock: `week` starts 6 days earlier (seven
  // days with the last one) and `month` 29 days earlier (thirty days).
  std::string today = FormatDay(last), week = FormatDay(last - 6 * kMicrosPerDay),
              month = FormatDay(last - 29 * kMicrosPerDay);
  std::string device = std::to_string(middle["device"].get<uint64_t>());
  nlohmann::json deviceJson = get("/api/devices/" + device);
  // The certificate path uses the device's first calibration id and is empty when the device has
  // none.
  std::string certificate = deviceJson["calibrations"].empty()
                                ? std::string()
                                : "/devices/" + device + "/certificates/" +
                                      std::to_string(deviceJson["calibrations"][0]["id"].get<int64_t>());

  // Stations writing meanwhile, each on a store connection of its own as the
  // server's connections are: a calibration set and a run every writeMs.
  std::atomic<bool> stop{false};
  std::atomic<int64_t> written{0};
  std::vector<std::thread> stations;
  for (int w = 0; w < writers; ++w)
    stations.emplace_back([&, w] {
      std::string openError;
      std::unique_ptr<Store> own = OpenStore(db, &openError);
      if (!own) return;
      uint32_t station = 0x1800u + static_cast<uint32_t>(w);
      for (uint64_t serial = 900000000ull + static_cast<uint64_t>(w) * 1000000ull; !stop; ++serial) {
        char id[24];
        snprintf(id, sizeof id, "%016llx", static_cast<unsigned long long>(serial));
        IngestResult result;
        TimeUs now = WallClockUs();
        // The run is stamped one microsecond after its calibration set. Neither ingest result is
        // checked.
        IngestLine(*own, std::string("cal 0x") + id + " {HS 10.0V Center:33523.5;DAC0 Offset:100.25;Meter Name: HP}",
                   station, now, &result);
        IngestLine(*own, std::string("test 0x") + id + " {Serial Number : Passed : ok;Calibrate : Passed : ok}",
                   station, now + 1, &result);
        // `written` counts pairs attempted, whether or not the store accepted them.
        written.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(writeMs));
      }
    });

  const std::vector<std::string> calls = {
      "/api/runs",
      "/api/runs?failed=1&since=" + week,
      "/api/runs/" + std::to_string(lastId / 2),
      "/api/devices/" + device,
      "/api/yield",
      "/api/yield?since=" + today + "&by=station",
      "/api/yield?since=" + week + "&by=station",
      "/api/yield?by=day",
      "/api/yield?by=step&since=" + week,
      "/api/pareto?since=" + week,
      "/api/pareto?since=" + week + "&station=00001702",
      "/api/pareto?since=" + month,
      "/api/calibration?since=" + month,
      "/api/calibration?since=" + month + "&station=00001702",
      "/api/calibration?since=" + month + "&constant=" + Escape("HS 10.0V Center"),
      "/api/stations",
      "/api/alarms?since=" + month,
      "/api" + certificate,
      "/",
      "/failures?since=" + week,
      "/calibration?since=" + month,
      "/calibration?since=" + month + "&station=00001702",
      "/alarms?since=" + month,
      "/devices/" + device,
      certificate,
  };
  printf("%d calls each on %s (newest run %lld at %s)\n", repeat, db.c_str(), static_cast<long long>(lastId),
         FormatTime(last, false).c_str());
  printf("%-66s %10s %10s %12s %9s\n", "call", "median ms", "p95 ms", "cpu med. ms", "bytes");
  double worst = 0;
  int failures = 0;
  for (const std::string& call : calls) {
    std::vector<double> times, cpu;
    bool failed = false;
    size_t bytes = 0;
    // The first failing repeat stops the call. It is counted once in `failures` and kept out of
    // `worst`; `bytes` is the size of the last successful reply.
    for (int k = 0; k < repeat; ++k) {
      double cpuStart = CpuMs();
      auto start = std::chrono::steady_clock::now();
      httplib::Result reply = client.Get(call.c_str());
      double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      if (!reply || reply->status != 200) {
        fprintf(stderr, "%s: %s\n", call.c_str(), reply ? reply->body.c_str() : "no reply");
        failed = true;
        break;
      }
      bytes = reply->body.size();
      times.push_back(ms);
      cpu.push_back(CpuMs() - cpuStart);
    }
    if (failed) {
      ++failures;
      continue;
    }
    // `worst` is the largest p95 over the calls that succeeded; the 50 ms goal is only printed and
    // does not affect the exit code.
    double p95 = Percentile(times, 0.95);
    worst = std::max(worst, p95);
    printf("%-66s %10.1f %10.1f %12.1f %9zu\n", call.c_str(), Percentile(times, 0.5), p95, Percentile(cpu, 0.5), bytes);
    fflush(stdout);
  }
  // The load average is taken while the writers are still running, so it reflects the load during
  // the timed calls.
  double load[1] = {0};
  getloadavg(load, 1);
  stop = true;
  // Each writer sees `stop` only after its current sleep, so joining can take up to one writeMs.
  for (std::thread& station : stations) station.join();
  printf("slowest p95: %.1f ms (goal: at most 50 ms); %d stations wrote %lld runs meanwhile; load average %.1f on %ld "
         "processors\n",
         worst, writers, static_cast<long long>(written.load()), load[0], sysconf(_SC_NPROCESSORS_ONLN));
  dashboard.Stop();
  // The exit status is 1 if any call failed, whatever the timings.
  return failures ? 1 : 0;
}

// Benchmark of the test server's store (not a test):
//  1. runs ingested per second through the server over loopback, each run
//     a 43-point "cal" line and a 32-row "test" line as a station sends
//     them (two requests, two commits), beside bare SQLite commits with the
//     same settings (WAL, synchronous FULL) on the same disk, taking turns;
//  2. on a generated store of about 1,000,000 runs (made once, kept for
//     later runs): the times of `runs --failed --since`, `yield --by step`,
//     `show SERIAL` and `devices` as the commands call the store.
//   tktest-store-benchmark [DIR] [RUNS] [ROUNDS] [STORE_RUNS]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "benchmarks/bare_sqlite_commits.h"
#include "testserver/backends/store_backends.h"
#include "testserver/connections/server.h"
#include "testserver/vocabulary/time_text.h"
#include "tools/history_generator.h"

namespace {

using Clock = std::chrono::steady_clock;

// Elapsed seconds since start on the monotonic clock.
double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void Remove(const std::string& path) {
  // Deletes the database and each side file named by a suffix, so every round starts on a new
  // file.
  for (const char* suffix : {"", "-wal", "-shm", ".release1"}) unlink((path + suffix).c_str());
}


// The lines of one generated run (cal, then test).
std::vector<std::string> RunLines(uint64_t device) {
  // Room for the 16 hex digits and the terminator.
  char id[24];
  // Zero-padded hex of the device number: 470010002 becomes "000000001c03c892".
  snprintf(id, sizeof id, "%016llx", static_cast<unsigned long long>(device));
  std::string cal = std::string("cal 0x") + id + " {";
  for (int k = 0; k < 41; ++k) cal += "Point " + std::to_string(k) + ":0.000315806;";
  cal += "Meter Name: HEWLETT-PACKARD,34401A,0,11-5-2;Meter Serial: CAL 2024-03}";
  std::string test = std::string("test 0x") + id + " {";
  for (int row = 0; row < 32; ++row)
    test += std::string(row ? ";" : "") + kHistoryStepNames[row] + " : Passed : ok";
  test += "}";
  return {cal, test};
}

// Sends one request line and reads until the reply ends in a newline or fills the 64-byte buffer;
// only a reply starting with "200" counts as accepted.
bool Ask(int fd, const std::string& line) {
  std::string data = line + "\r\n";
  if (send(fd, data.data(), data.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(data.size())) return false;
  char reply[64];
  size_t got = 0;
  while (got < sizeof reply) {
    ssize_t n = recv(fd, reply + got, sizeof reply - got, 0);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
    if (reply[got - 1] == '\n') break;
  }
  return got >= 3 && std::string(reply, 3) == "200";
}

// Starts a server on an ephemeral port over path, logs in as a station and sends count runs as cal
// and test requests; returns runs per second, or 0 when the server, connection or login fails.
double IngestRuns(const std::string& path, int count) {
  ServerOptions options;
  options.port = 0;
  options.db = path;
  TestServer server(options);
  std::string error;
  if (server.Start(&error) != 0) {
    fprintf(stderr, "%s\n", error.c_str());
    return 0;
  }
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(server.port()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      !Ask(fd, "ID TKTestQ5 0.65 TKTJ:00001702 PW:3C61E92F")) {
    close(fd);
    return 0;
  }
  std::vector<std::vector<std::string>> lines;
  // Lines are built before the timer starts, so formatting is not in the measured rate; each run
  // gets its own device number.
  for (int i = 0; i < count; ++i) lines.push_back(RunLines(470010002u + static_cast<uint64_t>(i)));
  auto start = Clock::now();
  for (const auto& run : lines) {
    if (!Ask(fd, run[0]) || !Ask(fd, run[1])) {
      fprintf(stderr, "a request was refused\n");
      break;
    }
  }
  // Counts runs, not requests: 500 runs in 2.5 s give 200/s.
  double rate = count / Seconds(start);
  close(fd);
  return rate;
}

struct Timing {
  double median, worst;
};

template <typename F>
Timing Time(F query, int repeats = 5) {
  std::vector<double> times;
  for (int i = 0; i < repeats; ++i) {
    auto start = Clock::now();
    query();
    times.push_back(Seconds(start) * 1000);
  }
  std::sort(times.begin(), times.end());
  // Times are in ms; the median is the middle of the sorted list (index 2 of 5, index 1 of 3) and
  // worst the largest.
  return Timing{times[times.size() / 2], times.back()};
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = argc > 1 ? argv[1] : ".";
  int count = argc > 2 ? atoi(argv[2]) : 500;
  int rounds = argc > 3 ? atoi(argv[3]) : 5;
  long long storeRuns = argc > 4 ? atoll(argv[4]) : 1000000;
  // A missing, non-numeric or non-positive argument falls back to the default.
  if (count <= 0) count = 500;
  if (rounds <= 0) rounds = 5;

  // 1. Ingest beside bare commits, taking turns round after round, each on
  // a new file (a shared disk's speed drifts; this way both see the drift).
  std::vector<double> bare, ingest;
  for (int round = 0; round < rounds; ++round) {
    Remove(dir + "/bare.db");
    Remove(dir + "/ingest.db");
    bare.push_back(BareSqliteCommits(dir + "/bare.db", count));
    ingest.push_back(IngestRuns(dir + "/ingest.db", count));
  }
  Remove(dir + "/bare.db");
  Remove(dir + "/ingest.db");
  std::sort(bare.begin(), bare.end());
  std::sort(ingest.begin(), ingest.end());
  // Middle entry of each sorted list, index 2 for the default 5 rounds.
  double bareMedian = bare[bare.size() / 2], ingestMedian = ingest[ingest.size() / 2];
  printf("directory %s (WAL, synchronous FULL), %d rounds of %d\n", dir.c_str(), rounds, count);
  printf("bare SQLite commits          median %7.0f/s  (min %.0f, max %.0f)\n", bareMedian, bare.front(),
         bare.back());
  printf("runs ingested (cal + test)   median %7.0f/s  (min %.0f, max %.0f)  = %.2f x bare commits\n",
         ingestMedian, ingest.front(), ingest.back(), ingestMedian / bareMedian);

  // 2. Queries on the big store.
  const std::string path = dir + "/store-" + std::to_string(storeRuns) + "-runs.db";
  struct stat info;
  HistoryOptions history;
  // 1,000,000 runs give 100,000,000 / 109 = 917,431 devices.
  history.devices = static_cast<int>(storeRuns * 100 / 109);  // about 1.09 runs per device
  history.days = 365;
  history.stations = 8;
  history.seed = 2026;
  history.batch = 5000;
  // Checked before OpenStore, so it tells whether the file existed beforehand; only a new file is
  // filled.
  bool made = stat(path.c_str(), &info) == 0;
  std::string error;
  std::unique_ptr<Store> store = OpenStore(path, &error);
  if (!store) {
    fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  HistoryTruth truth;
  if (!made) {
    auto start = Clock::now();
    if (GenerateHistory(*store, history, &truth) != kStoreOk) {
      fprintf(stderr, "generating the store failed\n");
      return 1;
    }
    printf("generated %s: %lld runs, %lld devices in %.0f s\n", path.c_str(), static_cast<long long>(truth.runs),
           static_cast<long long>(truth.devices), Seconds(start));
  }
  std::vector<RunSummary> newest;
  RunFilter latest;
  latest.limit = 1;
  // The first run listed under a limit of 1 gives the reference time and device for the queries
  // below.
  store->ListRuns(latest, &newest);
  if (newest.empty()) {
    fprintf(stderr, "the store has no runs\n");
    return 1;
  }
  TimeUs last = newest[0].time;
  RunFilter failed;
  failed.failedOnly = true;
  // The 7-day window is anchored on the stored run's time rather than the clock, so a kept store
  // gives the same window on later invocations.
  failed.since = last - 7 * kMicrosPerDay;
  size_t failedCount = 0;
  Timing runsFailed = Time([&] {
    std::vector<RunSummary> runs;
    store->ListRuns(failed, &runs);
    failedCount = runs.size();
  });
  YieldQuery byStep;
  byStep.by = YieldGrouping::kStep;
  int64_t yieldRuns = 0;
  Timing yield = Time([&] {
    YieldReport report;
    store->Yield(byStep, &report);
    yieldRuns = report.total.runs;
  });
  uint64_t serial = newest[0].device;
  size_t shownRuns = 0;
  Timing show = Time([&] {
    DeviceInfo device;
    store->Device(serial, &device);
    shownRuns = device.results.size();
  });
  size_t deviceCount = 0;
  // The device listing is timed over 3 repeats instead of the default 5.
  Timing devices = Time(
      [&] {
        std::vector<DeviceSummary> list;
        store->ListDevices(&list);
        deviceCount = list.size();
      },
      3);
  // The run count printed is the total from the last yield report.
  printf("store %s: %lld runs\n", path.c_str(), static_cast<long long>(yieldRuns));
  printf("runs --failed --since (7 days, %zu runs)  median %7.1f ms  (max %.1f)\n", failedCount, runsFailed.median,
         runsFailed.worst);
  printf("yield --by step (whole store)            median %7.1f ms  (max %.1f)\n", yield.median, yield.worst);
  printf("show %llu (%zu runs)              median %7.1f ms  (max %.1f)\n", static_cast<unsigned long long>(serial),
         shownRuns, show.median, show.worst);
  printf("devices (%zu devices)                median %7.1f ms  (max %.1f)\n", deviceCount, devices.median,
         devices.worst);
  return 0;
}

// Benchmark: serial numbers handed out per second with 1 and with 16
// stations, beside bare SQLite commits with the same settings on the same disk.
//   tktest-server-benchmark [DIR] [COUNT] [ROUNDS]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "benchmarks/bare_sqlite_commits.h"
#include "server/test_server_link.h"
#include "testserver/connections/server.h"

namespace {

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Starts a server on the file at `path` with port 0, logs `stations` links in, and times `each`
// serial requests per link, returning requests per second; it gives 0 if the server fails to start
// or any link fails to log in.
double Serials(const std::string& path, int stations, int each) {
  ServerOptions options;
  options.port = 0;
  options.db = path;
  TestServer server(options);
  std::string error;
  if (server.Start(&error) != 0) {
    fprintf(stderr, "%s\n", error.c_str());
    return 0;
  }
  std::string address = "127.0.0.1:" + std::to_string(server.port());
  // Connect is given only a login, and the server's address is set in TKTEST_SERVER before any
  // link connects; the 1 replaces any earlier value.
  setenv("TKTEST_SERVER", address.c_str(), 1);
  std::vector<TestServerLink> links(static_cast<size_t>(stations));
  for (TestServerLink& link : links)
    if (link.Connect(ServerLogin{"TKTestQ5", 0.65, 5890, 0x3C61E92F}) != 0) return 0;
  // Each thread increments only its own slot, so the counters need no atomics.
  std::vector<int> failed(static_cast<size_t>(stations), 0);
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int s = 0; s < stations; ++s) {
    threads.emplace_back([&, s] {
      for (int i = 0; i < each; ++i) {
        uint64_t serial = 0;
        if (links[static_cast<size_t>(s)].RequestSerialNumber(&serial) != 0) ++failed[static_cast<size_t>(s)];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  double elapsed = Seconds(start);
  for (int f : failed)
    if (f != 0) fprintf(stderr, "failed requests: %d\n", f);
  // Failed requests still count in the rate; as with login, the clock started only after all links
  // had connected.
  return stations * each / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = argc > 1 ? argv[1] : ".";
  int count = argc > 2 ? atoi(argv[2]) : 1000;
  int rounds = argc > 3 ? atoi(argv[3]) : 5;
  if (count <= 0) count = 1000;
  if (rounds <= 0) rounds = 5;
  char pattern[4096];
  // mkdtemp replaces the XXXXXX with a unique suffix, so every benchmark run gets a directory of
  // its own inside DIR.
  snprintf(pattern, sizeof(pattern), "%s/tkbenchXXXXXX", dir.c_str());
  if (mkdtemp(pattern) == nullptr) {
    perror("mkdtemp");
    return 1;
  }
  std::string base = pattern;
  // The three measures take turns, round after round, each on a new file:
  // a shared disk's speed drifts, and this way every measure sees the same
  // drift. Medians and ranges are printed.
  std::vector<double> bare, one, sixteen;
  for (int round = 0; round < rounds; ++round) {
    bare.push_back(BareSqliteCommits(base + "/bare.db", count));
    one.push_back(Serials(base + "/one.db", 1, count));
    // The same total is split over 16 stations, at least 1 each: a count of 1000 gives 62 each, so
    // 992 requests.
    sixteen.push_back(Serials(base + "/sixteen.db", 16, count / 16 > 0 ? count / 16 : 1));
    // Each round's files, including the WAL and shared-memory files, are deleted so the next round
    // starts from new databases.
    for (const char* name : {"bare.db", "one.db", "sixteen.db"}) {
      for (const char* suffix : {"", "-wal", "-shm"}) unlink((base + "/" + name + suffix).c_str());
    }
  }
  // rmdir succeeds only on an empty directory, and every file in it was deleted above.
  rmdir(base.c_str());
  // Takes the rates by value, sorts them, and prints the element at size/2 as the median next to
  // the smallest and largest.
  auto show = [](const char* what, std::vector<double> rates) {
    std::sort(rates.begin(), rates.end());
    printf("%-34s median %6.0f/s  (min %.0f, max %.0f)\n", what, rates[rates.size() / 2], rates.front(),
           rates.back());
  };
  printf("directory: %s (WAL, synchronous FULL), %d rounds of %d\n", dir.c_str(), rounds, count);
  show("bare SQLite commits", bare);
  show("serial numbers,  1 station", one);
  show("serial numbers, 16 stations", sixteen);
  return 0;
}

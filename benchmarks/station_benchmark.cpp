// Benchmark of a whole station run (not a test), the in-process half: the
// station, the virtual bench (good Pro device, calibration path) and the test
// server in one process under the virtual clock, so that the run's waits take
// no wall time. Prints the wall time beside the virtual time the run took
// and what of it the multimeter's answers took.
//   tktest-station-benchmark --dir=WORKDIR [--BENCH_KEY=VALUE ...]
// WORKDIR holds TKTestQ5.cfg and the recovery image; the test server's
// database is created there. Other options go to the bench (for example the
// meter's real timing: --meter.sample_ms=2000 --meter.baud=9600).
// scripts/benchmark-station.sh prepares it and runs the same station as a
// process on the real clock for comparison. The last line is
//   summary: virtual_s S meter_s S meter_readings N wall_s S result passed|failed
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "platform/clock.h"
#include "platform/console_capture.h"
#include "sequencer/sequencer.h"
#include "testserver/connections/server.h"

namespace {

// The last report's overall result and how many of its rows passed.
void Summarize(const std::string& output, std::string* overall, int* rows, int* passed) {
  const std::string tag = "\r\nOverall Result:           ";
  const std::string header = "-DETAILS-\r\n";
  *rows = *passed = 0;
  size_t at = output.rfind(tag);
  if (at == std::string::npos) return;
  size_t end = output.find("\r\n", at + tag.size());
  *overall = output.substr(at + tag.size(), end - at - tag.size());
  size_t line = output.find(header, at);
  if (line == std::string::npos) return;
  for (line += header.size(); line < output.size() && output[line] == ' ';) {
    size_t next = output.find("\r\n", line);
    if (next == std::string::npos) break;
    ++*rows;
    if (output.compare(line + 29, 7, "Passed ") == 0) ++*passed;
    line = next + 2;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  std::vector<std::string> benchOptions = {"cal.model=1"};
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], "--dir=", 6) == 0) {
      dir = argv[i] + 6;
    } else if (strncmp(argv[i], "--", 2) == 0) {
      benchOptions.push_back(argv[i] + 2);
    }
  }
  if (dir.empty() || chdir(dir.c_str()) != 0) {
    fprintf(stderr, "usage: tktest-station-benchmark --dir=WORKDIR (with TKTestQ5.cfg and the recovery image)\n");
    return 2;
  }

  VirtualClock clock;
  SetClock(&clock);
  Bench bench(benchOptions);
  if (!bench.UnknownOptionKeys().empty()) {
    fprintf(stderr, "bench: unknown option %s\n", bench.UnknownOptionKeys().front().c_str());
    return 2;
  }
  bench.AttachClock(&clock);
  if (bench.Start() != 0) {
    fprintf(stderr, "bench: %s\n", bench.Error().c_str());
    return 1;
  }
  bench.ExportStationEnvironment();
  ServerOptions options;
  options.port = 0;
  options.db = "server.db";
  TestServer server(options);
  std::string error;
  if (server.Start(&error) != 0) {
    fprintf(stderr, "test server: %s\n", error.c_str());
    return 1;
  }
  setenv("TKTEST_SERVER", ("127.0.0.1:" + std::to_string(server.port())).c_str(), 1);

  ConsoleCapture console;
  SetConsoleSink(&console);
  auto start = std::chrono::steady_clock::now();
  int64_t virtualStartMs = clock.NowMs();
  StationMain();
  double virtualSeconds = (clock.NowMs() - virtualStartMs) / 1000.0;
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  SetConsoleSink(nullptr);

  std::string overall;
  int rows = 0, passed = 0;
  Summarize(console.Text(), &overall, &rows, &passed);
  printf("in-process, virtual clock: wall %.2f s for %.1f s of waits (virtual); %d of %d rows Passed, %s\n", wall,
         clock.SleptMs() / 1000.0, passed, rows, overall.c_str());
  printf("summary: virtual_s %.3f meter_s %.3f meter_readings %d wall_s %.2f result %s\n", virtualSeconds,
         bench.MeterModelledUs() / 1e6, bench.MeterReadings(), wall, overall == "** Passed **" ? "passed" : "failed");

  clock.ClearSettleHooks();
  bench.Stop();
  server.Stop();
  SetClock(nullptr);
  return overall == "** Passed **" ? 0 : 1;
}

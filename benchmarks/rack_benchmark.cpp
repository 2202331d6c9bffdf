// Benchmark of a rack (not a test), the accounting half: after
// scripts/benchmark-rack.sh has run N fixtures at once with
// `tktest-rack --once --timing`, each station with its wait tally
// (TKTEST_SLEEP_LOG) and each bench with its closing line, this sets every
// run's wall time against its floor: the station's fixed waits, the
// Ethernet stream's scheduled time, the bench's modelled restart time and
// the meter's modelled answer time (as scripts/benchmark-station.sh does for
// one station), and shows the station program's processor time per run.
//   tktest-rack-benchmark --rack-output FILE NAME=WAITS,BENCH_OUT ...
// The last line is
//   summary: fixtures N passed P worst_pct X median_pct Y cpu_median_s Z goal met|missed
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The goal: every good run within 1 % of its floor.
constexpr double kGoalPercent = 1.0;

struct Run {
  std::string name;
  bool passed = false;
  double wall = 0, cpu = 0, floor = 0;
};

std::string Text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// "kind count asked_us took_us" lines: asked microseconds by kind.
std::map<std::string, double> AskedByKind(const std::string& path) {
  std::map<std::string, double> asked;
  std::istringstream lines(Text(path));
  std::string kind;
  double count, want, took;
  while (lines >> kind >> count >> want >> took) asked[kind] += want;
  return asked;
}

double Field(const std::string& line, const std::string& key) {
  size_t at = line.find(key + "=");
  return at == std::string::npos ? 0 : std::atof(line.c_str() + at + key.size() + 1);
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string rackOutput;
  std::vector<Run> runs;
  std::vector<std::pair<std::string, std::string>> sources;  // waits, bench output
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    if (argument == "--rack-output" && i + 1 < argc) {
      rackOutput = argv[++i];
    } else if (size_t eq = argument.find('='), comma = argument.find(','); eq != std::string::npos &&
                                                                           comma != std::string::npos) {
      Run run;
      run.name = argument.substr(0, eq);
      runs.push_back(run);
      sources.emplace_back(argument.substr(eq + 1, comma - eq - 1), argument.substr(comma + 1));
    } else {
      fprintf(stderr, "usage: tktest-rack-benchmark --rack-output FILE NAME=WAITS,BENCH_OUT ...\n");
      return 2;
    }
  }
  std::string output = Text(rackOutput);
  std::vector<double> percents, cpus;
  double worst = 0;
  int passed = 0;
  for (size_t i = 0; i < runs.size(); ++i) {
    Run& run = runs[i];
    // "NAME: ** Passed ** SERIAL (wall W s, station CPU C s)"
    size_t at = output.find("\n" + run.name + ": ");
    std::string line = at == std::string::npos ? "" : output.substr(at + 1, output.find('\n', at + 1) - at - 1);
    run.passed = line.find(": ** Passed ** ") != std::string::npos;
    size_t wall = line.find("(wall "), cpu = line.find("station CPU ");
    if (wall != std::string::npos) run.wall = std::atof(line.c_str() + wall + 6);
    if (cpu != std::string::npos) run.cpu = std::atof(line.c_str() + cpu + 12);
    std::map<std::string, double> asked = AskedByKind(sources[i].first);
    std::string bench = Text(sources[i].second);
    size_t stopping = bench.find("tktest-bench stopping");
    std::string closing = stopping == std::string::npos ? "" : bench.substr(stopping, bench.find('\n', stopping) - stopping);
    double restart = Field(closing, "restarts") * Field(closing, "restart_ms") * 1000;
    run.floor = (asked["fixed_sleep"] + asked["stream"] + restart + Field(closing, "meter_modelled_us")) / 1e6;
    double percent = run.floor > 0 ? 100 * (run.wall - run.floor) / run.floor : 0;
    printf("%-10s wall %8.3f s  floor %7.3f s  overhead %6.3f s = %5.2f %%  station CPU %6.3f s  %s\n",
           run.name.c_str(), run.wall, run.floor, run.wall - run.floor, percent, run.cpu,
           run.passed ? "passed" : "NOT PASSED (left out)");
    if (!run.passed || run.floor <= 0) continue;
    ++passed;
    percents.push_back(percent);
    cpus.push_back(run.cpu);
    worst = std::max(worst, percent);
  }
  bool met = passed == int(runs.size()) && worst <= kGoalPercent;
  printf("%zu fixtures at once: %d passed; overhead median %.2f %%, worst %.2f %% (goal: every run within %.0f %%: %s);"
         " station CPU per run median %.3f s\n",
         runs.size(), passed, Median(percents), worst, kGoalPercent, met ? "met" : "missed", Median(cpus));
  printf("summary: fixtures %zu passed %d worst_pct %.3f median_pct %.3f cpu_median_s %.3f goal %s\n", runs.size(),
         passed, worst, Median(percents), Median(cpus), met ? "met" : "missed");
  return passed == int(runs.size()) ? 0 : 1;
}

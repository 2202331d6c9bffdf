// The station program: one run tests one device, then waits for Enter.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "platform/clock.h"
#include "platform/console.h"
#include "sequencer/sequencer.h"

namespace {

// TKTEST_SLEEP_LOG=FILE: at exit the program appends the number and the sum
// of the sleeps it asked for during the run (its own mandated waits, the
// floor of a run's wall time) to FILE, for scripts/benchmark-station.sh.
void LogSleeps() {
  const char* path = std::getenv("TKTEST_SLEEP_LOG");
  if (path == nullptr || path[0] == '\0') return;
  FILE* file = std::fopen(path, "a");
  if (file == nullptr) return;
  std::fprintf(file, "sleeps %" PRId64 " slept_ms %" PRId64 "\n", GetRealClock().Sleeps(), GetRealClock().SleptMs());
  std::fclose(file);
}

}  // namespace

int main() {
  StationMain();
  ConsolePrint("Press Enter key to contine");
  ReadFinalKey();
  LogSleeps();
  return 0;
}

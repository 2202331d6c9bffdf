// The station program: one run tests one device, then waits for Enter.
#include <cstdio>
#include <cstdlib>

#include "platform/console.h"
#include "platform/wait_tally.h"
#include "sequencer/sequencer.h"

namespace {

// TKTEST_SLEEP_LOG=FILE: at exit the program appends its wait tally to FILE
// (per kind of wait: how many, what they asked for and what they took, in
// microseconds), for scripts/benchmark-station.sh.
void LogSleeps() {
  const char* path = std::getenv("TKTEST_SLEEP_LOG");
  if (path == nullptr || path[0] == '\0') return;
  FILE* file = std::fopen(path, "a");
  if (file == nullptr) return;
  WriteWaitTally(file);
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

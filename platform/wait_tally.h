// What the program's waits asked for and what they took, by kind, on the
// program clock. The station writes it out for its benchmark
// (TKTEST_SLEEP_LOG), which compares a run's wall time with what the
// program and the device require.
#pragma once
#include <cstdint>
#include <cstdio>

enum class WaitKind {
  kFixedSleep,  // the program's own waits (SleepMs)
  kPacedSleep,  // sleeps of a loop that paces itself (SleepUntilUs)
  kStream,      // stream reads: asked = scans / rate, took = time in the reads
  kReconnect,   // a broken connection until it is made again
  kMeterReply,  // READ? sent until the whole answer was taken (or the limit)
  kExchange,    // device exchanges outside the stream (request to checked reply)
  kCount
};

struct WaitTotals {
  int64_t count = 0;
  int64_t askedUs = 0;
  int64_t tookUs = 0;
};

void TallyWait(WaitKind kind, int64_t askedUs, int64_t tookUs);
WaitTotals GetWaitTotals(WaitKind kind);
// Short name of a kind ("fixed_sleep", ...), as the log writes it.
const char* WaitKindName(WaitKind kind);
// One line per kind: "NAME COUNT ASKED_US TOOK_US".
void WriteWaitTally(FILE* file);

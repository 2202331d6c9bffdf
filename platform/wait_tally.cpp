/*
 * Keeps a running count of waits for each WaitKind, with the total microseconds they asked for and
 * the total they took. The counters are atomic, so TallyWait needs no lock. GetWaitTotals reads
 * them, and WriteWaitTally prints one line per kind in enum order.
 */
#include "platform/wait_tally.h"

#include <atomic>
#include <cinttypes>

namespace {

constexpr int kKinds = static_cast<int>(WaitKind::kCount);

struct Counters {
  std::atomic<int64_t> count{0};
  std::atomic<int64_t> askedUs{0};
  std::atomic<int64_t> tookUs{0};
};

Counters g_counters[kKinds];

}  // namespace

void TallyWait(WaitKind kind, int64_t askedUs, int64_t tookUs) {
  int k = static_cast<int>(kind);
  // kCount, or any value outside the enum, is dropped rather than used to index past g_counters.
  if (k < 0 || k >= kKinds) return;
  g_counters[k].count++;
  g_counters[k].askedUs += askedUs;
  g_counters[k].tookUs += tookUs;
}

WaitTotals GetWaitTotals(WaitKind kind) {
  WaitTotals totals;
  int k = static_cast<int>(kind);
  if (k < 0 || k >= kKinds) return totals;
  totals.count = g_counters[k].count.load();
  totals.askedUs = g_counters[k].askedUs.load();
  totals.tookUs = g_counters[k].tookUs.load();
  return totals;
}

const char* WaitKindName(WaitKind kind) {
  switch (kind) {
    case WaitKind::kFixedSleep: return "fixed_sleep";
    case WaitKind::kPacedSleep: return "paced_sleep";
    case WaitKind::kStream: return "stream";
    case WaitKind::kReconnect: return "reconnect";
    case WaitKind::kMeterReply: return "meter_reply";
    case WaitKind::kExchange: return "exchange";
    default: return "unknown";
  }
}

void WriteWaitTally(FILE* file) {
  for (int k = 0; k < kKinds; ++k) {
    WaitTotals t = GetWaitTotals(static_cast<WaitKind>(k));
    // For example, three 10 ms sleeps that took 30.4 ms in all print as fixed_sleep 3 30000 30400.
    std::fprintf(file, "%s %" PRId64 " %" PRId64 " %" PRId64 "\n", WaitKindName(static_cast<WaitKind>(k)), t.count,
                 t.askedUs, t.tookUs);
  }
}

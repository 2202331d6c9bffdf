#include "tkm/stream.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/clock.h"
#include "platform/wait_tally.h"
#include "tkm/settings.h"

namespace tkm {
namespace {

// How far the scans may fall behind their schedule and still be caught up.
constexpr double kMaxScanLagMs = 100.0;

}  // namespace

int StartStream(Stream& stream, int scansPerRead, int numAddresses, const int* addresses, double* scanRate) {
  int code = TKM_OK;
  double rate = *scanRate;
  // A rate above what the link holds is lowered, and the caller told so.
  const double maxRate = MaxScanRateSetting();
  if (rate > maxRate && maxRate > 0) {
    rate = maxRate;
    *scanRate = rate;
    code = TKM_STREAM_RATE_LOWERED;
  }
  stream.running = true;
  stream.scansPerRead = scansPerRead;
  stream.addresses.assign(addresses, addresses + numAddresses);
  stream.scanPeriodMs = 1000.0 / rate;
  stream.nextScanMs = static_cast<double>(NowUs()) / 1000.0;
  return code;
}

int ReadStream(Stream& stream, Connection& connection, double* data) {
  const int n = static_cast<int>(stream.addresses.size());
  uint8_t frame[TKM_FRAME_CAPACITY];
  const int64_t readStartUs = NowUs();
  for (int scan = 0; scan < stream.scansPerRead; ++scan) {
    // Pace the scans on the program clock, each at its time in the schedule:
    // a late wake-up does not delay the scans after it, the ones that fell
    // due meanwhile are taken back to back, as a device that scans on its
    // own clock would have buffered them. Only a link that stays behind by
    // more than kMaxScanLagMs (slower than the rate) starts the schedule
    // again from now, so that it never races to make up for a long stall.
    double now = static_cast<double>(NowUs()) / 1000.0;
    if (now < stream.nextScanMs) {
      SleepUntilUs(std::llround(stream.nextScanMs * 1000.0));
    } else if (now > stream.nextScanMs + std::max(kMaxScanLagMs, stream.scanPeriodMs)) {
      stream.nextScanMs = now;
    }
    stream.nextScanMs += stream.scanPeriodMs;
    int size = BuildPairReads(frame, stream.addresses.data(), n);
    int code = Exchange(connection, frame, size, 4 * n);
    if (code != TKM_OK) {
      TallyWait(WaitKind::kStream, std::llround(scan * stream.scanPeriodMs * 1000.0), NowUs() - readStartUs);
      return code;
    }
    for (int i = 0; i < n; ++i) {
      uint32_t bits = GetU32(frame + kFrameHeaderSize + 4 * i);
      float value;
      memcpy(&value, &bits, sizeof value);
      data[scan * n + i] = static_cast<double>(value);
    }
  }
  // What the block was scheduled to take beside what it took.
  TallyWait(WaitKind::kStream, std::llround(stream.scansPerRead * stream.scanPeriodMs * 1000.0),
            NowUs() - readStartUs);
  return TKM_OK;
}

}  // namespace tkm

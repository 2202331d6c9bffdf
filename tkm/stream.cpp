#include "tkm/stream.h"

#include <cmath>
#include <cstring>

#include "platform/clock.h"
#include "tkm/settings.h"

namespace tkm {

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
  stream.nextScanMs = static_cast<double>(NowMs());
  return code;
}

int ReadStream(Stream& stream, Connection& connection, double* data) {
  const int n = static_cast<int>(stream.addresses.size());
  uint8_t frame[TKM_FRAME_CAPACITY];
  for (int scan = 0; scan < stream.scansPerRead; ++scan) {
    // Pace the scans on the program clock. A link slower than the rate runs
    // them back to back and starts the schedule again from now.
    double now = static_cast<double>(NowMs());
    if (now < stream.nextScanMs) {
      SleepMs(static_cast<uint32_t>(std::ceil(stream.nextScanMs - now)));
    } else if (now > stream.nextScanMs + stream.scanPeriodMs) {
      stream.nextScanMs = now;
    }
    stream.nextScanMs += stream.scanPeriodMs;
    int size = BuildPairReads(frame, stream.addresses.data(), n);
    int code = Exchange(connection, frame, size, 4 * n);
    if (code != TKM_OK) return code;
    for (int i = 0; i < n; ++i) {
      uint32_t bits = GetU32(frame + kFrameHeaderSize + 4 * i);
      float value;
      memcpy(&value, &bits, sizeof value);
      data[scan * n + i] = static_cast<double>(value);
    }
  }
  return TKM_OK;
}

}  // namespace tkm

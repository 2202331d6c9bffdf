// The library-timed stream: each scan is one feedback request that reads
// every address of the scan list as a float; scans are paced at the scan
// rate on the program clock.
#pragma once
#include <vector>

#include "tkm/connection.h"
#include "tkm/frame.h"
#include "tkm/tkm.h"

namespace tkm {

// Largest scan list: one float (4 reply bytes) per address in one frame.
constexpr int kMaxStreamAddresses = (TKM_FRAME_CAPACITY - kFrameHeaderSize) / 4;

struct Stream {
  bool running = false;
  int scansPerRead = 0;
  std::vector<int> addresses;
  double scanPeriodMs = 0;
  double nextScanMs = 0;
};

// Starts pacing from now. Arguments are checked by the caller. Returns 0, or
// TKM_STREAM_RATE_LOWERED with *scanRate lowered to TKM_MAX_SCAN_RATE.
int StartStream(Stream& stream, int scansPerRead, int numAddresses, const int* addresses, double* scanRate);

// Reads one block of scansPerRead scans into data, interleaved scan by scan.
int ReadStream(Stream& stream, Connection& connection, double* data);

}  // namespace tkm

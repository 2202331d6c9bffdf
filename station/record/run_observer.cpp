// Program-wide observation of the current run, for its record.
#include "record/run_observer.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/clock.h"
#include "record/random_bits.h"

namespace {

// The one observation of the current run: ObserveRunStart resets it, the Observe functions fill it
// and CurrentRun hands it out.
RunObservation g_run;

// Fixed storage for the observed request lines, one per kind, each as large
// as the link's own buffer for that request.
char g_serialLine[500];
char g_macLine[500];
char g_calLine[4096];
char g_testLine[kMaxObservedLine];
char g_quickLine[4096];

// Repeated by CurrentRun, ObserveRunStart and ObserveServerRequest because resetting g_run to
// RunObservation{} sets every line pointer back to null and capacity to 0.
void AttachLineStorage() {
  // Listed in ServerRequest's order, since the enum value is the index into requests.
  char* const storage[kServerRequestKinds] = {g_serialLine, g_macLine, g_calLine, g_testLine, g_quickLine};
  const size_t sizes[kServerRequestKinds] = {sizeof g_serialLine, sizeof g_macLine, sizeof g_calLine,
                                             sizeof g_testLine, sizeof g_quickLine};
  for (int k = 0; k < kServerRequestKinds; ++k) {
    g_run.requests[k].line = storage[k];
    g_run.requests[k].capacity = sizes[k];
  }
}

// Rows outside 0 to kMaxSteps - 1 have no time slot, so their start and end are dropped without
// notice.
bool RowInRange(int row) { return row >= 0 && row < kMaxSteps; }

}  // namespace

const char* ServerRequestWord(ServerRequest kind) {
  switch (kind) {
    case ServerRequest::kSerial: return "serial";
    case ServerRequest::kMac: return "mac";
    case ServerRequest::kCal: return "cal";
    case ServerRequest::kTest: return "test";
    case ServerRequest::kQuickTest: return "qtest";
  }
  return "?";
}

const RunObservation& CurrentRun() {
  AttachLineStorage();
  return g_run;
}

// For startMs 1500 the seconds give "19700101T000001" and 1500 % 1000 gives "500", so the middle
// part reads 19700101T000001500Z; when gmtime_r fails the zeros preset in when stay.
void MakeRunId(uint32_t stationId, int64_t startMs, char* id, size_t capacity) {
  if (id == nullptr || capacity == 0) return;
  const time_t seconds = static_cast<time_t>(startMs / 1000);
  struct tm parts = {};
  char when[32] = "00000000T000000";
  if (gmtime_r(&seconds, &parts) != nullptr) strftime(when, sizeof when, "%Y%m%dT%H%M%S", &parts);
  snprintf(id, capacity, "%08X-%s%03dZ-%016" PRIx64, static_cast<unsigned>(stationId), when,
           static_cast<int>(startMs % 1000), RandomBits());
}

void ObserveRunStart(uint32_t stationId) {
  // Clears every flag, time, request and point of the previous run before the new start time is
  // read.
  g_run = RunObservation{};
  AttachLineStorage();
  g_run.startMs = NowMs();
  MakeRunId(stationId, g_run.startMs, g_run.runId, sizeof g_run.runId);
}

void ObserveRowStart(int row) {
  if (RowInRange(row)) g_run.rowStartMs[row] = NowMs();
}

void ObserveRowEnd(int row) {
  if (RowInRange(row)) g_run.rowEndMs[row] = NowMs();
}

void ObserveRunEnd() { g_run.endMs = NowMs(); }

void ObserveSerialNumber(uint64_t serialNumber) {
  g_run.haveSerial = true;
  g_run.serialNumber = serialNumber;
}

void ObserveMac(uint64_t mac) {
  g_run.haveMac = true;
  g_run.mac = mac;
}

void ObserveHardwareVersion(double version) {
  g_run.haveHardware = true;
  g_run.hardwareVersion = version;
}

void ObserveFirmwareVersions(double firmware, double bootstrap) {
  g_run.haveFirmware = true;
  g_run.firmwareVersion = firmware;
  g_run.bootstrapVersion = bootstrap;
}

void ObserveServerRequest(ServerRequest kind, const char* line, size_t length, bool sentWhole, int code,
                          uint64_t value) {
  const int index = static_cast<int>(kind);
  if (index < 0 || index >= kServerRequestKinds) return;
  AttachLineStorage();
  ObservedRequest& request = g_run.requests[index];
  request.made = true;
  request.sentWhole = sentWhole;
  request.code = code;
  // Code 0 is the acknowledgement; the value is kept only then, so an unacknowledged serial or mac
  // reply stores 0.
  request.acknowledged = code == 0;
  request.value = code == 0 ? value : 0;
  // Each storage is as large as the link's buffer for its line, so a line
  // always fits; the bound only guards against a caller's mistake.
  request.length = line != nullptr && length <= request.capacity ? length : 0;
  // A null line or zero length copies nothing; stale bytes may remain in the buffer but length 0
  // hides them.
  if (request.length > 0) memcpy(request.line, line, request.length);
  // A new cal line makes the old point offsets meaningless, so the count stays 0 until
  // ObserveCalPoints runs for this line.
  if (kind == ServerRequest::kCal) g_run.calPointCount = 0;
}

// Must follow the cal request it describes. Copies at most 43 points, each checked against the
// stored cal line; the first point outside it stops the copy and only earlier points count. With a
// 100-byte line, start 90 and length 20 fails because 20 > 100 - 90.
void ObserveCalPoints(const ObservedCalPoint* points, int count) {
  if (points == nullptr || count < 0) return;
  if (count > kObservedCalPoints) count = kObservedCalPoints;
  const ObservedRequest& cal = g_run.requests[static_cast<int>(ServerRequest::kCal)];
  g_run.calPointCount = 0;
  for (int i = 0; i < count; ++i) {
    // Written as a subtraction so that start + length cannot wrap around.
    if (points[i].start > cal.length || points[i].length > cal.length - points[i].start) return;
    g_run.calPoints[i] = points[i];
    g_run.calPointCount = i + 1;
  }
}

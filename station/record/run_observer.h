// What a run's record holds beyond the sequencer's rows, noted by the code
// paths that learn it: the sequencer (run and row times), the identity and
// version steps (what they found in the device) and the test-server link
// (each request line and whether the server acknowledged it). Noting prints
// nothing and sends nothing; it only keeps copies in program-wide storage
// (one run per program, one thread), read when the record is written.
#pragma once
#include <cstddef>
#include <cstdint>

#include "sequencer/step_context.h"

enum class ServerRequest { kSerial, kMac, kCal, kTest, kQuickTest };
constexpr int kServerRequestKinds = 5;
// "serial", "mac", "cal", "test", "qtest": the request word on the wire.
const char* ServerRequestWord(ServerRequest kind);

constexpr size_t kRunIdSize = 64;
constexpr size_t kMaxObservedLine = 16000;  // the longest request line ("test")
constexpr int kObservedCalPoints = 43;

struct ObservedRequest {
  bool made = false;          // the link built and tried to send the line
  bool sentWhole = false;     // the whole line was handed to the connection
  bool acknowledged = false;  // the server answered it with status 200
  int code = 0;               // the link's result code (0 = acknowledged)
  uint64_t value = 0;         // the value of an acknowledged serial/mac reply
  size_t length = 0;          // bytes of line
  char* line = nullptr;       // the line as sent (CR LF included); fixed storage
  size_t capacity = 0;
};

struct ObservedCalPoint {
  size_t start = 0;  // offset of the point's text in the "cal" line
  size_t length = 0;
};

struct RunObservation {
  char runId[kRunIdSize] = {};
  int64_t startMs = 0;
  int64_t endMs = 0;
  int64_t rowStartMs[kMaxSteps] = {};  // 0: the row did not run
  int64_t rowEndMs[kMaxSteps] = {};
  bool haveSerial = false;
  uint64_t serialNumber = 0;
  bool haveMac = false;
  uint64_t mac = 0;
  bool haveHardware = false;
  double hardwareVersion = 0;
  bool haveFirmware = false;
  double firmwareVersion = 0;
  double bootstrapVersion = 0;
  ObservedRequest requests[kServerRequestKinds];
  int calPointCount = 0;
  ObservedCalPoint calPoints[kObservedCalPoints];
};

// The observation of the current run.
const RunObservation& CurrentRun();

// Sequencer: a new run (clears the last one, reads the start time and makes
// the run identifier); a row starts and ends; the run ends.
void ObserveRunStart(uint32_t stationId);
void ObserveRowStart(int row);
void ObserveRowEnd(int row);
void ObserveRunEnd();

// Steps: what they found in (or wrote into) the device.
void ObserveSerialNumber(uint64_t serialNumber);
void ObserveMac(uint64_t mac);
void ObserveHardwareVersion(double version);
void ObserveFirmwareVersions(double firmware, double bootstrap);

// Link: a request line as it went to the server, and its outcome. A second
// request of the same kind replaces the first.
void ObserveServerRequest(ServerRequest kind, const char* line, size_t length, bool sentWhole, int code,
                          uint64_t value);
// Link: where each of the calibration points stands in the "cal" line
// observed last (count at most 43).
void ObserveCalPoints(const ObservedCalPoint* points, int count);

// The run identifier: the station identifier (eight hex digits), the UTC
// start time to the millisecond and 64 random bits, for example
// 00001702-20261212T184527123Z-9f3a1c2e4b5d6f70. Written into id[capacity].
void MakeRunId(uint32_t stationId, int64_t startMs, char* id, size_t capacity);

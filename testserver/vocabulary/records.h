// The records the store keeps and answers with, independent of the backend.
//
// Times are int64 microseconds since 1970-01-01 00:00:00 UTC everywhere in
// the store (columns, records, queries); text and JSON show them as ISO 8601
// UTC (time_text.h). Device identifiers are the 64-bit serial numbers the
// stations report (0: a run that stopped before "Serial Number"); station
// identifiers are the 32-bit numbers of the login line ("TKTJ:00001702").
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

using TimeUs = int64_t;

struct Range {
  uint64_t first;
  uint64_t last;
};

// One row of a station's report: "name : level : details".
struct StepRow {
  int index = 0;
  std::string name;
  std::string level;    // "-", "Running", "Passed", "Warning", "Error", "Fatal" or "Skipped"
  std::string details;
};

// One calibration point: "name:value" (a number, or nan/inf as the station
// formats them), or a text point such as "Meter Name: HP34401A" (name
// "Meter Name", text "HP34401A").
struct CalPointRow {
  int index = 0;
  std::string name;
  bool hasValue = false;
  double value = 0;     // may be NaN or infinite when hasValue
  std::string text;     // the point's text when it has no value; a value that is
                        // not a finite number as sent ("nan")
};

// A "test" or "qtest" request, parsed (line_parser.h).
struct RunRecord {
  uint64_t device = 0;
  uint32_t station = 0;
  TimeUs time = 0;                // when the server received it
  std::string kind;               // "test" or "qtest"
  std::string raw;                // the request line byte for byte, without CR LF
  bool unparsed = false;          // the rows could not be read; only raw is kept
  bool passed = false;            // every row "Passed" (and at least one row)
  std::string verdict;            // "Passed", "name : level" of the first other row, "No rows" or "Unparsed"
  std::vector<StepRow> steps;
};

// A "cal" request, parsed.
struct CalSetRecord {
  uint64_t device = 0;
  uint32_t station = 0;
  TimeUs time = 0;
  std::string raw;                // the request line byte for byte, without CR LF
  bool unparsed = false;
  std::vector<CalPointRow> points;
};

// Everything one request stores, in one transaction.
struct IngestRequest {
  // MAC addresses handed out on the connection before the device was known:
  // they are given to the device of this request.
  std::vector<uint64_t> ownerlessMacs;
  std::optional<RunRecord> run;
  std::optional<CalSetRecord> cal;
  // The calibration set this connection stored for the same device and
  // station before the run (0: link the nearest unlinked set instead).
  int64_t calSetBefore = 0;
};

struct IngestResult {
  int64_t runId = 0;
  int64_t calSetId = 0;
};

// A station's run record delivered later (tktest-server upload / import):
// the result and calibration lines the station built in that run, whether
// or not the server acknowledged them then.
struct UploadedLine {
  std::string raw;                // the request line byte for byte, without CR LF
};

struct UploadedRecord {
  std::string recordId;           // the station's run identifier
  uint32_t station = 0;
  TimeUs start = 0;               // the run's start and end on the station's clock
  TimeUs end = 0;
  std::vector<UploadedLine> lines;  // in the order the station sent them
};

struct UploadResult {
  bool known = false;             // this record was delivered before: nothing stored
  int stored = 0;                 // lines stored now, marked uploaded
  int matched = 0;                // lines that had arrived already (now tied to the record)
  std::string refused;            // why the record was refused as a whole (nothing stored), or empty
};

// ---- Queries ----

struct RunFilter {
  std::optional<TimeUs> since;    // inclusive
  std::optional<TimeUs> until;    // exclusive
  std::optional<uint32_t> station;
  std::optional<uint64_t> device;
  bool failedOnly = false;
  size_t limit = 0;               // 0: all
};

struct RunSummary {
  int64_t id = 0;
  uint64_t device = 0;
  uint32_t station = 0;
  TimeUs time = 0;
  std::string kind;
  bool passed = false;
  bool unparsed = false;
  std::string verdict;
  int stepCount = 0;
  int64_t calSetId = 0;           // the linked calibration set, 0 when none
  bool uploaded = false;          // stored from an uploaded run record, not from the line
  std::string recordId;           // the station's run identifier, when a record named it
};

struct CalSet {
  int64_t id = 0;
  uint64_t device = 0;
  uint32_t station = 0;
  TimeUs time = 0;
  bool unparsed = false;
  int64_t runId = 0;              // the linked run, 0 when none
  bool uploaded = false;          // stored from an uploaded run record
  std::string raw;
  std::vector<CalPointRow> points;
};

struct RunDetail {
  RunSummary summary;
  std::string raw;
  std::vector<StepRow> steps;
  std::optional<CalSet> cal;      // the linked calibration set
};

// One record per step of the runs a filter selects (export --what steps).
struct StepExportRow {
  int64_t runId = 0;
  uint64_t device = 0;
  uint32_t station = 0;
  TimeUs time = 0;
  std::string kind;
  StepRow step;
};

// One record per calibration point (export --what cal).
struct CalPointExportRow {
  int64_t setId = 0;
  int64_t runId = 0;
  uint64_t device = 0;
  uint32_t station = 0;
  TimeUs time = 0;
  CalPointRow point;
};

enum class YieldGrouping { kNone, kDay, kStation, kStep };

struct YieldQuery {
  std::optional<TimeUs> since;
  std::optional<TimeUs> until;
  YieldGrouping by = YieldGrouping::kNone;
  size_t topFailures = 3;         // failure texts per step
};

// Runs in the window; devices are those whose first run falls in the window
// (device 0 is not a device); first pass: their first run passed; final:
// their latest run passed.
struct YieldFigures {
  std::string group;              // "" for the total, "2026-12-12" by day, "00001702" by station
  int64_t runs = 0;
  int64_t failedRuns = 0;
  int64_t devices = 0;
  int64_t firstPassDevices = 0;
  int64_t finalPassDevices = 0;
};

struct FailureCount {
  std::string level;
  std::string details;
  int64_t count = 0;
};

struct StepYield {
  std::string name;
  int64_t runs = 0;               // rows of this name in the window
  int64_t failures = 0;           // of them not "Passed"
  std::vector<FailureCount> topFailures;
};

struct YieldReport {
  YieldFigures total;
  std::vector<YieldFigures> groups;   // by day or station
  std::vector<StepYield> steps;       // by step, most failures first
};

struct DeviceSummary {
  uint64_t id = 0;
  bool serialHandedOut = false;   // this server handed the serial number out
  std::optional<uint64_t> lastMac;
  int64_t runs = 0;
  int64_t calPoints = 0;
};

struct MacRecord {
  uint64_t value = 0;
  uint32_t station = 0;
  TimeUs time = 0;
};

struct StoredRun {
  RunSummary summary;
  std::string raw;
};

struct DeviceHistory {
  uint64_t id = 0;
  bool serialHandedOut = false;
  uint32_t serialStation = 0;
  TimeUs serialTime = 0;
  std::vector<MacRecord> macs;        // by value
  std::vector<StoredRun> runs;        // oldest first
  std::vector<CalSet> calSets;        // oldest first, with their points
};

// What the dashboard reads from the store: runs, devices, yield, failures
// by step and calibration values. Pages and the JSON API use only this, so
// both show the same figures.
#pragma once
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

// A period [since, until) in UTC seconds, and one station or all ("").
struct DataWindow {
  int64_t since = std::numeric_limits<int64_t>::min();
  int64_t until = std::numeric_limits<int64_t>::max();
  std::string station;
};

struct RunSummary {
  int64_t id = 0;
  uint64_t device = 0;  // serial number; 0 for a run that stopped before one
  std::string station;
  int64_t time = 0;
  std::string kind;     // "test" or "qtest"
  bool parsed = true;   // false: the line is kept raw only
  bool passed = false;
  // The first row that is not "Passed" (failingRow < 0 when none).
  int failingRow = -1;
  std::string failingName;
  std::string failingLevel;
  std::string failingDetails;
};

struct StepRow {
  int index = 0;
  std::string name;
  std::string level;
  std::string details;
};

struct RunRecord {
  RunSummary summary;
  std::vector<StepRow> steps;
  std::string raw;  // the line as received
};

struct CalPointValue {
  std::string name;
  bool hasValue = false;  // points such as the meter's name carry text only
  double value = 0;
};

struct CalSet {
  int64_t id = 0;
  uint64_t device = 0;
  std::string station;
  int64_t time = 0;
  int64_t run = 0;  // the run it belongs to, 0 when none
  std::vector<CalPointValue> points;
};

struct DeviceHistory {
  uint64_t serial = 0;
  std::vector<uint64_t> macs;
  std::vector<RunRecord> runs;  // oldest first
  std::vector<CalSet> calSets;  // oldest first
};

struct YieldRow {
  std::string key;  // day, station or step; "" for the whole period
  int64_t runs = 0;
  int64_t devices = 0;
  double firstPassYield = 0;  // devices that passed on their first run / devices
  double finalYield = 0;      // devices whose latest run passed / devices
};

struct FailureText {
  std::string text;
  int64_t count = 0;
};

struct StepFailures {
  std::string step;
  int64_t failures = 0;
  std::vector<FailureText> texts;  // most frequent first
};

struct CalValue {
  int64_t time = 0;
  std::string station;
  uint64_t device = 0;
  double value = 0;
};

class DashboardData {
 public:
  virtual ~DashboardData() = default;
  // Newest first; at most `limit`; `failedOnly` keeps runs that did not pass;
  // `device` 0 means any device.
  virtual std::vector<RunSummary> Runs(const DataWindow& window, uint64_t device, bool failedOnly, int limit) = 0;
  // Runs with an identifier above `after`, oldest first, at most `limit`.
  virtual std::vector<RunSummary> RunsAfter(int64_t after, int limit) = 0;
  virtual int64_t LatestRunId() = 0;
  virtual bool Run(int64_t id, RunRecord* run) = 0;
  // A device by serial number or by one of its MAC addresses.
  virtual bool DeviceBySerial(uint64_t serial, DeviceHistory* device) = 0;
  virtual bool DeviceByMac(uint64_t mac, DeviceHistory* device) = 0;
  // by: "" (the whole period, one row), "day", "station" or "step".
  virtual std::vector<YieldRow> Yield(const DataWindow& window, const std::string& by) = 0;
  // Failing steps of the window, most failures first, with their most
  // frequent details texts (at most `texts` each).
  virtual std::vector<StepFailures> Pareto(const DataWindow& window, int texts) = 0;
  // Runs that failed at `step` in the window, newest first.
  virtual std::vector<RunSummary> RunsFailingAt(const DataWindow& window, const std::string& step, int limit) = 0;
  // Values of one calibration constant written in the window, oldest first.
  virtual std::vector<CalValue> CalValues(const DataWindow& window, const std::string& constant) = 0;
  virtual std::vector<std::string> Stations() = 0;
};

// What the dashboard reads from the store. The store's own queries give the
// runs, a run, a device and the yield; the failures by step, the failing
// row of each run and the calibration values are read here with SQL that
// both store backends accept (Store::ReadQuery). Pages and the JSON API use
// only these, so both show the same figures.
#pragma once
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "testserver/store/store.h"
#include "testserver/vocabulary/records.h"

// Periods when a request names none: failures and calibration look back
// this many days (today included); runs and yield cover everything.
constexpr int kDefaultFailureDays = 7;
constexpr int kDefaultCalibrationDays = 30;
constexpr int kFailureTexts = 5;
// Calibration statistics use the newest this many calibration sets of the
// period: enough for capability figures, and a bounded cost on any store.
constexpr int kCalibrationSets = 1000;

// A period [since, until) and one station or all.
struct DataWindow {
  TimeUs since = std::numeric_limits<TimeUs>::min();
  TimeUs until = std::numeric_limits<TimeUs>::max();
  std::optional<uint32_t> station;
};

// A run with its first row that is not "Passed" (failingRow < 0: none).
struct RunLine {
  RunSummary run;
  int failingRow = -1;
  std::string failingName;
  std::string failingLevel;
  std::string failingDetails;
};

struct FailureText {
  std::string level;
  std::string details;
  int64_t count = 0;
};

// Rows of one step that did not pass in a period, with their most frequent
// texts.
struct StepFailures {
  std::string step;
  int64_t failures = 0;
  std::vector<FailureText> texts;
};

struct CalValue {
  TimeUs time = 0;
  uint32_t station = 0;
  uint64_t device = 0;
  double value = 0;
};

class DashboardQueries {
 public:
  explicit DashboardQueries(Store& store) : store_(store) {}
  Store& store() { return store_; }

  // Newest first; device: any when empty.
  int Runs(const DataWindow& window, std::optional<uint64_t> device, bool failedOnly, size_t limit,
           std::vector<RunLine>* runs);
  // Runs stored after run `after`, oldest first.
  int RunsAfter(int64_t after, size_t limit, std::vector<RunLine>* runs);
  int LatestRunId(int64_t* id);
  int Run(int64_t id, RunDetail* run);
  // By serial number ("470010002", "0x1C03C892") or MAC address
  // ("0A7CE3002001", with or without ":" or "-"). kStoreNotFound when none.
  // With every run's rows (oldest first) in *runs.
  int Device(const std::string& key, DeviceHistory* device, std::vector<RunDetail>* runs);
  int Yield(const DataWindow& window, YieldGrouping by, YieldReport* report);
  // Steps with rows that did not pass, most first.
  int Pareto(const DataWindow& window, size_t texts, std::vector<StepFailures>* steps);
  // Runs with a row of this step that did not pass (that row shown), newest first.
  int RunsFailingAt(const DataWindow& window, const std::string& step, size_t limit, std::vector<RunLine>* runs);
  // Values of each constant of the calibration table (index = row) from the
  // newest kCalibrationSets sets of the window, oldest first.
  int CalValues(const DataWindow& window, std::vector<std::vector<CalValue>>* byRow);
  int Stations(std::vector<uint32_t>* stations);

 private:
  int AddFailingRows(std::vector<RunLine>* runs);
  Store& store_;
};

// The station's final console report, read back from its output: the last
// report printed (header, overall result, one row per step).
#pragma once
#include <string>
#include <vector>

struct ReportRow {
  std::string name;
  std::string level;    // "-", "Running", "Passed", "Warning", "Error", "Fatal", "Skipped"
  std::string details;
};

struct StationReport {
  bool found = false;   // a complete report with its column header was there
  std::string overall;  // e.g. "** Passed **"
  std::vector<ReportRow> rows;
  // The row of the step with that name, or null.
  const ReportRow* Row(const std::string& name) const;
  int IndexOf(const std::string& name) const;  // -1 when absent
};

// Parses the last report in the console output (rows are " " + name padded
// to 28 + level padded to 12 + details, lines ending in CR LF).
StationReport ParseLastReport(const std::string& output);

// The 32 step names of the station's list, in order.
const std::vector<std::string>& StationStepNames();

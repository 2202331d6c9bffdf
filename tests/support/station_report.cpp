/*
 * Parses the station's console report. ParseLastReport finds the last "Overall Result" line and
 * the column header after it, then splits each following line that begins with a blank into
 * fixed-width name, level and details columns. Row and IndexOf look steps up by exact name, first
 * match first. StationStepNames gives the expected order to compare against.
 */
#include "support/station_report.h"

namespace {

std::string TrimRight(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\r' || text.back() == '\n')) text.pop_back();
  return text;
}

}  // namespace

const ReportRow* StationReport::Row(const std::string& name) const {
  int index = IndexOf(name);
  // The pointer points into rows, so it stays valid only while rows is unchanged.
  return index < 0 ? nullptr : &rows[static_cast<size_t>(index)];
}

int StationReport::IndexOf(const std::string& name) const {
  for (size_t i = 0; i < rows.size(); ++i)
    if (rows[i].name == name) return static_cast<int>(i);
  return -1;
}

StationReport ParseLastReport(const std::string& output) {
  StationReport report;
  const std::string overallTag = "\r\nOverall Result:           ";
  const std::string header = "-TEST-                      -RESULT-    -DETAILS-\r\n";
  // rfind picks the last report and ignores earlier ones in the same output; the header is looked
  // for only after that overall line.
  size_t overallAt = output.rfind(overallTag);
  if (overallAt == std::string::npos) return report;
  size_t overallEnd = output.find("\r\n", overallAt + overallTag.size());
  size_t headerAt = output.find(header, overallAt);
  if (overallEnd == std::string::npos || headerAt == std::string::npos) return report;
  report.overall = output.substr(overallAt + overallTag.size(), overallEnd - overallAt - overallTag.size());
  size_t at = headerAt + header.size();
  // Rows until the first line that does not start with a blank (the key
  // prompt, or the next output).
  while (at < output.size() && output[at] == ' ') {
    size_t end = output.find("\r\n", at);
    if (end == std::string::npos) break;
    // Drops the leading blank, so " Reset" padded to 28 characters, followed by "Passed" padded to
    // 12, gives the name "Reset" and the level "Passed".
    std::string line = output.substr(at + 1, end - at - 1);
    ReportRow row;
    // Names shorter than 28 characters are padded; every name of the list is.
    row.name = TrimRight(line.substr(0, 28));
    // A short line gives an empty level and empty details; the length checks keep substr from
    // starting past the end.
    std::string rest = line.size() > 28 ? line.substr(28) : "";
    row.level = TrimRight(rest.substr(0, 12));
    row.details = rest.size() > 12 ? rest.substr(12) : "";
    report.rows.push_back(row);
    at = end + 2;
  }
  // found is true even when no row followed the header.
  report.found = true;
  return report;
}

const std::vector<std::string>& StationStepNames() {
  // Built once, on the first call; the returned reference stays valid for the rest of the program.
  static const std::vector<std::string> names = {
      "TKtestQ5 Version",  "Open Tavrick",         "Firmware Version",      "Hardware Version",
      "Read Config File",  "Connect to TKTest Server", "Read Test Jig Info", "Self Diagnostic",
      "Check SD Card",     "Load Recovery Image",  "Recovery Version",      "Serial Number",
      "Ethernet MAC",      "Check Calibration",    "Vs and Current",        "Vmux",
      "System Time",       "Startup DAQ Settings", "Device Name",           "Temperature Sensor",
      "DIO Jig Test",      "DAC Test",             "WiFi Test",             "Ethernet test",
      "AIn Noise (16b counts)", "Calibrate",       "Reset",                 "Test AIn Accuracy",
      "Save Manufacturing Info", "Report Calibraion", "Update Calibration Log", "Report Test Results"};
  return names;
}

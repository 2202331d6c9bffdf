// What a station's console says about its run, read as the station writes
// it: the station redraws its whole report (header, overall result, one row
// per step) before every step and at the end.
//
//   ConsoleState state;
//   state.Feed(bytes);          // any split of the output, as it arrives
//   state.CurrentRow();         // the row being run, "" between rows
//   state.Serial();             // the device's serial number once known
#pragma once
#include <string>
#include <string_view>
#include <vector>

struct ConsoleRow {
  std::string name;
  std::string level;  // "-", "Running", "Passed", "Warning", "Error", "Fatal", "Skipped"
  std::string details;
};

class ConsoleState {
 public:
  void Feed(std::string_view bytes);

  // The row that is "Running" in the latest report, its 1-based position
  // and the number of rows; "" / 0 when none runs.
  const std::string& CurrentRow() const { return current_; }
  int CurrentPosition() const { return currentPosition_; }
  int RowCount() const { return rowCount_; }
  // The latest row that has ended, as "name: level: details" ("" before).
  const std::string& LastResult() const { return last_; }
  // The first row of the latest report that did not pass ("" when none).
  const std::string& FirstFailure() const { return firstFailure_; }
  // The device's serial number from the "Serial Number" row once it passed.
  const std::string& Serial() const { return serial_; }
  // The overall result of the latest report ("Not yet run", "** In Progress **",
  // "** Passed **", "** Failed **"); "" before the first report.
  const std::string& Overall() const { return overall_; }
  // Bumped whenever one of the values above changes.
  unsigned Version() const { return version_; }

 private:
  void Line(std::string line);
  void Row(std::string_view line);
  void EndOfReport();

  std::string partial_;
  bool inRows_ = false;
  std::vector<ConsoleRow> rows_;
  int previousRunning_ = -1;  // the running row of the report before
  std::string current_, last_, firstFailure_, serial_, overall_;
  int currentPosition_ = 0, rowCount_ = 0;
  unsigned version_ = 0;
};

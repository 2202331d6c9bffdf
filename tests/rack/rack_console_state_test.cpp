// Reading a station's console as it is written: the report the station
// redraws before every step, in any split of the bytes.
#include <gtest/gtest.h>

#include <random>

#include "console_state.h"

namespace {

struct Row {
  std::string name, level, details;
};

// Pads with spaces up to the width and never cuts: a name longer than 28 characters pushes the
// later columns right.
std::string Pad(std::string text, size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

// The report as the station prints it.
std::string Report(const std::vector<Row>& rows, const std::string& overall) {
  std::string text;
  // Each report begins with 20 line ends, so the reports in one console stream stay apart from
  // each other and from the lines between them.
  for (int i = 0; i < 20; ++i) text += "\r\n";
  text += "TKTest 0.65, TKtestQ5 1.20\r\nOverall Result:           " + overall + "\r\n\r\n";
  text += "-TEST-                      -RESULT-    -DETAILS-\r\n";
  // A leading space, the name padded to 28 and the level padded to 12: "Calibrate" gets 19 spaces
  // after it before its level.
  for (const Row& row : rows) text += " " + Pad(row.name, 28) + Pad(row.level, 12) + row.details + "\r\n";
  return text;
}

const char* const kNames[] = {"TKtestQ5 Version", "Open Tavrick", "Load Recovery Image", "Serial Number",
                              "Calibrate", "Report Test Results"};

// The console of a run in which `results` are the rows' levels and details.
std::string StationConsole(const std::vector<Row>& results, bool stopAfterRunning = false) {
  // Before any step, every one of the six rows has level "-" and empty details.
  std::vector<Row> rows;
  for (const char* name : kNames) rows.push_back({name, "-", ""});
  std::string text = "TKM Version = 1.010000\r\n\r\n" + Report(rows, "Not yet run");
  // For each given result, the row is redrawn as Running under "** In Progress **" before "Running
  // Test", and it takes its result only after "Test Complete", so that result first shows in the
  // next report.
  for (size_t i = 0; i < results.size(); ++i) {
    rows[i].level = "Running";
    rows[i].details = "All functions must fill Msg and EL";
    text += Report(rows, "** In Progress **") + "Running Test\r\n";
    // Ends the stream just after the last given row's "Running Test", so that row's own result
    // never appears.
    if (stopAfterRunning && i + 1 == results.size()) return text;
    text += "Test Complete\r\n";
    rows[i] = results[i];
  }
  // Passed only when every given row is "Passed"; with no results at all the overall result is
  // still "** Passed **".
  bool passed = true;
  for (const Row& row : results) passed = passed && row.level == "Passed";
  return text + Report(rows, passed ? "** Passed **" : "** Failed **") + "Press Enter key to contine";
}

std::vector<Row> Passing() {
  return {{kNames[0], "Passed", "TKtestQ5 1.20, TKM 1.0100"},
          {kNames[1], "Passed", "Tavrick Q5-Pro Found"},
          {kNames[2], "Passed", "Recovery Image 0.6606 Loaded"},
          {kNames[3], "Passed", "New Serial: 470010002"},
          {kNames[4], "Passed", "Cal OK"},
          {kNames[5], "Passed", "Sent 30 results. "}};
}

TEST(ConsoleState, FollowsTheRunRowByRow) {
  std::vector<Row> results = Passing();
  ConsoleState state;
  EXPECT_EQ(state.Overall(), "");
  // Up to "Serial Number" running: the serial number is not known yet.
  state.Feed(StationConsole({results.begin(), results.begin() + 4}, true));
  EXPECT_EQ(state.Overall(), "** In Progress **");
  EXPECT_EQ(state.CurrentRow(), "Serial Number");
  // The fourth entry of kNames, so the position counts from 1 (its index in kNames is 3).
  EXPECT_EQ(state.CurrentPosition(), 4);
  EXPECT_EQ(state.RowCount(), 6);
  // Row three is the last row with a result, because row four is still running.
  EXPECT_EQ(state.LastResult(), "Load Recovery Image: Passed: Recovery Image 0.6606 Loaded");
  EXPECT_EQ(state.Serial(), "");

  ConsoleState whole;
  whole.Feed(StationConsole(results));
  EXPECT_EQ(whole.Overall(), "** Passed **");
  EXPECT_EQ(whole.CurrentRow(), "");
  // After the final report no row is Running, so the run has no current row and a position of 0.
  EXPECT_EQ(whole.CurrentPosition(), 0);
  EXPECT_EQ(whole.Serial(), "470010002");
  EXPECT_EQ(whole.LastResult(), "Report Test Results: Passed: Sent 30 results.");
  EXPECT_EQ(whole.FirstFailure(), "");
}

TEST(ConsoleState, AnySplitOfTheBytesReadsTheSame) {
  std::string text = StationConsole(Passing());
  ConsoleState whole;
  whole.Feed(text);
  std::mt19937 random(7);
  for (int round = 0; round < 20; ++round) {
    ConsoleState pieces;
    size_t at = 0;
    unsigned versions = 0, last = pieces.Version();
    while (at < text.size()) {
      // Outside round 0 a piece may be 0 to 63 bytes long, so empty pieces are fed as well; round
      // 0 feeds one byte at a time.
      size_t length = std::min(text.size() - at, size_t(random() % 64 + (round == 0 ? 1 : 0)));
      if (round == 0) length = 1;  // byte by byte
      pieces.Feed(std::string_view(text).substr(at, length));
      at += length;
      if (pieces.Version() != last) ++versions;
      last = pieces.Version();
    }
    EXPECT_EQ(pieces.Overall(), whole.Overall());
    EXPECT_EQ(pieces.Serial(), whole.Serial());
    EXPECT_EQ(pieces.LastResult(), whole.LastResult());
    // Every step shows up as a change.
    EXPECT_GE(versions, 6u);
  }
}

TEST(ConsoleState, FirstFailureAndTheSkippedRows) {
  std::vector<Row> results = Passing();
  results[2] = {kNames[2], "Fatal", "Comm Error: (1)"};
  results[3] = {kNames[3], "Skipped", "Skipped"};
  results[4] = {kNames[4], "Skipped", "Skipped"};
  ConsoleState state;
  state.Feed(StationConsole(results));
  EXPECT_EQ(state.Overall(), "** Failed **");
  // The first row whose level is not Passed or Skipped, written as "name: level: details"; rows 3
  // and 4, which are Skipped, are not counted as failures.
  EXPECT_EQ(state.FirstFailure(), "Load Recovery Image: Fatal: Comm Error: (1)");
  EXPECT_EQ(state.Serial(), "");  // the serial number step was skipped
}

TEST(ConsoleState, SerialNumberOnlyFromAPassedRow) {
  std::vector<Row> results = Passing();
  // The details hold digits, but the row is Fatal, so no serial number is read from them.
  results[3] = {kNames[3], "Fatal", "Power cycle the Q5 and try again 470010002"};
  ConsoleState state;
  state.Feed(StationConsole(results));
  EXPECT_EQ(state.Serial(), "");
  results[3] = {kNames[3], "Passed", "Serial: 470010777"};
  ConsoleState programmed;
  programmed.Feed(StationConsole(results));
  EXPECT_EQ(programmed.Serial(), "470010777");
}

TEST(ConsoleState, OtherOutputAndLongLinesAreBounded) {
  ConsoleState state;
  // Progress lines between reports, and a line without end of 1 MB.
  state.Feed("Running Test\r\n 1\r\n 2\r\nERROR: Could not open COM1 (char *), 2\r\n");
  // The unended line must not stop the reports that come after it from being read.
  state.Feed(std::string(1 << 20, 'x'));
  state.Feed("\r\n");
  EXPECT_EQ(state.CurrentRow(), "");
  state.Feed(StationConsole(Passing(), true));
  // All six results are given with stopAfterRunning, so the last row is the one left running.
  EXPECT_EQ(state.CurrentRow(), "Report Test Results");
}

}  // namespace

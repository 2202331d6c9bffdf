// The texts the rack shows for a fixture: its live line and its summary.
#pragma once
#include <string>

enum class FixtureState { kIdle, kRunning, kPassed, kFailed, kStopped };

const char* StateName(FixtureState state);  // "idle", "running", ...

struct FixtureView {
  char key = ' ';
  std::string name;
  size_t nameWidth = 0;  // the longest name of the rack, for the columns
  FixtureState state = FixtureState::kIdle;
  std::string row;  // the row being run
  int position = 0, rows = 0;
  long elapsedSeconds = -1;  // -1: never started
  std::string serial;
  std::string last;     // the last result (or why the run ended)
  std::string failure;  // the first row that did not pass, or why the station ended
};

// Columns of a UTF-8 text (one per character).
size_t TextColumns(const std::string& text);
// The text cut to `width` columns (0: not cut), never inside a UTF-8 character.
std::string CutToColumns(std::string text, size_t width);

// One line: key, name, state, row, elapsed time, serial number, last result;
// cut to `width` columns (0: not cut).
std::string LiveLine(const FixtureView& view, size_t width);

// "NAME: ** Passed ** SERIAL", "NAME: ** Failed ** SERIAL WHY",
// "NAME: stopped during ROW", "NAME: not run".
std::string SummaryLine(const FixtureView& view);

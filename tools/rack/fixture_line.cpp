/*
 * Builds the texts the rack prints for one fixture from a FixtureView: a fixed-column live line
 * and a one-line summary. Widths are counted in UTF-8 characters rather than bytes, so names with
 * accented letters still line up. LiveLine pads each field with Pad, drops trailing blanks and
 * then cuts the whole line to the width with CutToColumns. SummaryLine chooses its wording from
 * the fixture's state.
 */
#include "fixture_line.h"

#include <algorithm>
#include <cstdio>

namespace {

// Only pads and never shortens: a text wider than `width` stays whole and pushes the later columns
// to the right.
std::string Pad(std::string text, size_t width) {
  size_t columns = TextColumns(text);
  if (columns < width) text.append(width - columns, ' ');
  return text;
}

// Minutes are not wrapped into hours: 125 gives "2:05" and 3725 gives "62:05"; -1 (never started)
// gives "-".
std::string Elapsed(long seconds) {
  if (seconds < 0) return "-";
  char text[32];
  snprintf(text, sizeof text, "%ld:%02ld", seconds / 60, seconds % 60);
  return text;
}

}  // namespace

// For example "é" is the two bytes C3 A9, and only C3 counts, so it takes 1 column.
size_t TextColumns(const std::string& text) {
  // One column per UTF-8 character: every byte but the continuation bytes.
  return size_t(std::count_if(text.begin(), text.end(), [](char c) { return ((unsigned char)c & 0xC0) != 0x80; }));
}

// The byte length of each character comes from its lead byte. For example, width 2 on "aéb" keeps
// "a" (1 column, 1 byte) and "é" (2 columns, 3 bytes), then stops before "b", giving "aé".
std::string CutToColumns(std::string text, size_t width) {
  if (width == 0) return text;
  size_t columns = 0, at = 0;
  while (at < text.size()) {
    size_t length = 1;
    unsigned char c = (unsigned char)text[at];
    if (c >= 0xF0) length = 4;
    else if (c >= 0xE0) length = 3;
    else if (c >= 0xC0) length = 2;
    // The test comes before the step, so a character that would pass the width is never taken,
    // whatever its byte length.
    if (columns + 1 > width) break;
    ++columns;
    at += length;
  }
  // When the last lead byte claims more bytes than remain, `at` runs past the end; the min keeps
  // resize from growing the text.
  text.resize(std::min(at, text.size()));
  return text;
}

const char* StateName(FixtureState state) {
  switch (state) {
    case FixtureState::kIdle: return "idle";
    case FixtureState::kRunning: return "running";
    case FixtureState::kPassed: return "passed";
    case FixtureState::kFailed: return "failed";
    case FixtureState::kStopped: return "stopped";
  }
  // Reached only by a value outside the five named states.
  return "?";
}

std::string LiveLine(const FixtureView& view, size_t width) {
  std::string row;
  // The row column is filled only while a position is known, e.g. "3/32 " followed by the row
  // name; between rows it stays blank.
  if (view.state == FixtureState::kRunning && view.position > 0)
    row = std::to_string(view.position) + "/" + std::to_string(view.rows) + " " + view.row;
  std::string line = std::string("[") + view.key + "] " + Pad(view.name, view.nameWidth) + "  " +
                     Pad(StateName(view.state), 7) + "  " + Pad(row, 32) + "  " + Pad(Elapsed(view.elapsedSeconds), 6) +
                     "  " + Pad(view.serial.empty() ? "-" : view.serial, 10) + "  " + view.last;
  while (!line.empty() && line.back() == ' ') line.pop_back();
  // Trailing blanks come from the padding when the later fields are empty; they are dropped before
  // the cut.
  return CutToColumns(line, width);
}

std::string SummaryLine(const FixtureView& view) {
  // The serial number is left out entirely when it is unknown, so no lone space is added.
  std::string serial = view.serial.empty() ? "" : " " + view.serial;
  switch (view.state) {
    case FixtureState::kPassed: return view.name + ": ** Passed **" + serial;
    case FixtureState::kFailed:
      return view.name + ": ** Failed **" + serial + (view.failure.empty() ? "" : " " + view.failure);
    case FixtureState::kStopped:
      // "during ROW" appears only when a row was running at the stop.
      return view.name + ": stopped" + (view.row.empty() ? "" : " during " + view.row) + serial;
    case FixtureState::kRunning: return view.name + ": running";
    case FixtureState::kIdle: break;
  }
  return view.name + ": not run";
}

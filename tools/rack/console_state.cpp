#include "console_state.h"

#include <cctype>

namespace {

// A console line longer than this is cut (a report row is at most about
// 240 characters).
constexpr size_t kMaxLine = 4096;
constexpr size_t kNameColumn = 28;
constexpr size_t kLevelColumn = 12;

std::string_view TrimRight(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool Passed(const std::string& level) { return level == "Passed"; }

// The serial number at the end of the "Serial Number" row's details.
std::string TrailingNumber(std::string_view details) {
  details = TrimRight(details);
  size_t end = details.size(), begin = end;
  while (begin > 0 && std::isdigit((unsigned char)details[begin - 1])) --begin;
  return end - begin >= 6 ? std::string(details.substr(begin)) : std::string();
}

}  // namespace

void ConsoleState::Feed(std::string_view bytes) {
  for (char c : bytes) {
    if (c == '\n') {
      Line(std::move(partial_));
      partial_.clear();
    } else if (partial_.size() < kMaxLine) {
      partial_.push_back(c);
    }
  }
  // The final report is followed by the key prompt without a line end: a
  // partial line that is not a row ends the report too.
  if (inRows_ && !partial_.empty() && partial_[0] != ' ') EndOfReport();
}

void ConsoleState::Line(std::string line) {
  std::string_view text = TrimRight(line);
  if (inRows_) {
    if (!text.empty() && text[0] == ' ') {
      Row(text.substr(1));
      return;
    }
    EndOfReport();
  }
  if (StartsWith(text, "Overall Result:")) {
    std::string_view value = text.substr(15);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (overall_ != value) {
      overall_ = std::string(value);
      ++version_;
    }
  } else if (StartsWith(text, "-TEST-") && text.find("-RESULT-") != std::string_view::npos) {
    inRows_ = true;
    rows_.clear();
  }
}

void ConsoleState::Row(std::string_view line) {
  ConsoleRow row;
  // Every name of the list is shorter than its 28-character column; the
  // level follows in a column of 12.
  row.name = std::string(TrimRight(line.substr(0, kNameColumn)));
  std::string_view rest = line.size() > kNameColumn ? line.substr(kNameColumn) : std::string_view();
  row.level = std::string(TrimRight(rest.substr(0, kLevelColumn)));
  row.details = rest.size() > kLevelColumn ? std::string(rest.substr(kLevelColumn)) : std::string();
  rows_.push_back(std::move(row));
}

void ConsoleState::EndOfReport() {
  inRows_ = false;
  int running = -1;
  std::string failure;
  const std::string serialBefore = serial_;
  for (size_t i = 0; i < rows_.size(); ++i) {
    const ConsoleRow& row = rows_[i];
    if (row.level == "Running" && running < 0) running = int(i);
    if (failure.empty() && row.level != "-" && row.level != "Running" && !Passed(row.level))
      failure = row.name + ": " + row.level + ": " + row.details;
    if (row.name == "Serial Number" && Passed(row.level)) {
      std::string serial = TrailingNumber(row.details);
      if (!serial.empty()) serial_ = serial;
    }
  }
  std::string last = last_;
  // The row that was running in the report before has ended now.
  if (previousRunning_ >= 0 && size_t(previousRunning_) < rows_.size() && previousRunning_ != running) {
    const ConsoleRow& row = rows_[size_t(previousRunning_)];
    last = row.name + ": " + row.level + (row.details.empty() ? "" : ": " + row.details);
  }
  std::string current = running >= 0 ? rows_[size_t(running)].name : std::string();
  int count = int(rows_.size());
  if (current != current_ || last != last_ || failure != firstFailure_ || count != rowCount_ ||
      running + 1 != currentPosition_ || serial_ != serialBefore)
    ++version_;
  current_ = std::move(current);
  currentPosition_ = running + 1;
  rowCount_ = count;
  last_ = std::move(last);
  firstFailure_ = std::move(failure);
  previousRunning_ = running;
}

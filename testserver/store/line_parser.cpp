// Result and calibration line parsing.
#include "testserver/store/line_parser.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "testserver/vocabulary/hex_text.h"

namespace {

// Cuts the braced body of a result or calibration line into rows or points by splitting on ";". A
// piece that cannot start an entry is glued back onto the entry before it, so a ";" inside details
// or text survives. ReadRow and IsLevelWord decide what starts a run row, while ParseCalBody
// decides by the colon. SplitResultLine checks the outer frame first and hands out the body these
// parsers take.
std::vector<std::string> SplitPieces(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(separator, start);
    pieces.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return pieces;
    start = end + 1;
  }
}

// "name : level[ : details]" with a non-empty name and a level word.
bool ReadRow(const std::string& piece, StepRow* row) {
  static const std::string kSep = " : ";
  size_t first = piece.find(kSep);
  // A missing separator, or one at position 0 (an empty name), means the piece is not a row.
  if (first == std::string::npos || first == 0) return false;
  size_t levelStart = first + kSep.size();
  size_t second = piece.find(kSep, levelStart);
  std::string level = piece.substr(levelStart, second == std::string::npos ? std::string::npos : second - levelStart);
  // For example, "Check : Passed :" finds no second " : ", so level is "Passed :". The branch
  // below strips it to "Passed" with empty details.
  if (!IsLevelWord(level)) {
    // "name : level :" (details empty, trailing blank lost) still counts.
    if (level.size() > 2 && level.compare(level.size() - 2, 2, " :") == 0 &&
        IsLevelWord(level.substr(0, level.size() - 2)) && second == std::string::npos) {
      level.resize(level.size() - 2);
    } else {
      return false;
    }
  }
  row->name = piece.substr(0, first);
  row->level = level;
  row->details = second == std::string::npos ? "" : piece.substr(second + kSep.size());
  return true;
}

}  // namespace

bool IsLevelWord(const std::string& word) {
  return word == "Passed" || word == "Fatal" || word == "Error" || word == "Warning" || word == "Skipped" ||
         word == "Running" || word == "-";
}

ParsedRun ParseRunBody(const std::string& body) {
  ParsedRun run;
  if (!body.empty()) {
    for (const std::string& piece : SplitPieces(body, ';')) {
      StepRow row;
      if (ReadRow(piece, &row)) {
        row.index = static_cast<int>(run.steps.size());
        run.steps.push_back(std::move(row));
      } else if (!run.steps.empty()) {
        run.steps.back().details += ";" + piece;
      } else {
        run.unparsed = true;
        run.steps.clear();
        run.verdict = "Unparsed";
        return run;
      }
    }
  }
  if (run.steps.empty()) {
    // A run without rows proves nothing about the device: not a pass.
    run.verdict = "No rows";
    return run;
  }
  run.passed = true;
  run.verdict = "Passed";
  // Only "Passed" passes. The first row at any other level, even "Skipped" or "-", fails the run
  // and names it in the verdict, e.g. "Voltage : Error".
  for (const StepRow& row : run.steps) {
    if (row.level != "Passed") {
      run.passed = false;
      run.verdict = row.name + " : " + row.level;
      break;
    }
  }
  return run;
}

ParsedCal ParseCalBody(const std::string& body) {
  ParsedCal cal;
  if (body.empty()) return cal;
  for (const std::string& piece : SplitPieces(body, ';')) {
    size_t colon = piece.find(':');
    if (colon == std::string::npos) {
      // A text point's text that held ";".
      if (!cal.points.empty() && !cal.points.back().hasValue) {
        cal.points.back().text += ";" + piece;
        continue;
      }
      cal.unparsed = true;
      cal.points.clear();
      return cal;
    }
    CalPointRow point;
    point.index = static_cast<int>(cal.points.size());
    point.name = piece.substr(0, colon);
    std::string rest = piece.substr(colon + 1);
    // A numeric value needs a non-empty rest with no further colon and no leading blank, and
    // strtod must consume all of it. So "Vref:1.25" gives 1.25, while "Note: 5" stays a text
    // point.
    if (rest.find(':') == std::string::npos && !rest.empty() && rest[0] != ' ') {
      char* end = nullptr;
      errno = 0;
      double value = strtod(rest.c_str(), &end);
      if (end == rest.c_str() + rest.size()) {
        point.hasValue = true;
        point.value = value;
        if (!std::isfinite(value)) point.text = rest;  // kept as sent ("nan", "-nan", "inf")
      }
    }
    // Drops one leading blank, so "Note: ok" keeps "ok" and "Time: 12:30" keeps "12:30" with its
    // colon.
    if (!point.hasValue) point.text = !rest.empty() && rest[0] == ' ' ? rest.substr(1) : rest;
    cal.points.push_back(std::move(point));
  }
  return cal;
}

bool SplitResultLine(const std::string& line, std::string* kind, uint64_t* device, std::string* body) {
  size_t space = line.find(' ');
  if (space == std::string::npos) return false;
  std::string word = line.substr(0, space);
  if (word != "test" && word != "qtest" && word != "cal") return false;
  // "<kind> 0x" + 16 digits + " {" ... "}"
  size_t open = space + 1 + 18;
  if (line.size() < open + 3 || line.compare(space + 1, 2, "0x") != 0 || line.compare(open, 2, " {") != 0 ||
      line.back() != '}')
    return false;
  uint64_t id = 0;
  if (!ParseHexDigits(line.substr(space + 3, 16), 16, 16, &id)) return false;
  *kind = word;
  *device = id;
  *body = line.substr(open + 2, line.size() - open - 3);
  return true;
}

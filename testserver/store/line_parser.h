// Reads the texts of "test"/"qtest" and "cal" lines into rows and points.
// Nothing is refused: what cannot be read is marked unparsed and the caller
// keeps the raw line.
#pragma once
#include <string>
#include <vector>

#include "testserver/vocabulary/records.h"

struct ParsedRun {
  bool unparsed = false;
  bool passed = false;
  std::string verdict;  // see RunRecord::verdict
  std::vector<StepRow> steps;
};

struct ParsedCal {
  bool unparsed = false;
  std::vector<CalPointRow> points;
};

// The text between the braces of a "test" or "qtest" line: rows joined by
// ";", each "name : level : details". Details may hold ";" and " : ": a piece
// that does not start with a name followed by a level word belongs to the
// row before it.
ParsedRun ParseRunBody(const std::string& body);
// The text between the braces of a "cal" line: points joined by ";", each
// "name:value" or a text point "name: text" (whose text may hold ";").
ParsedCal ParseCalBody(const std::string& body);
// True for the level names of a report row.
bool IsLevelWord(const std::string& word);

// A request line "<kind> 0x<16 hex digits> {<body>}" of kind test, qtest or
// cal. False when the line does not have that frame (the server replies 400).
bool SplitResultLine(const std::string& line, std::string* kind, uint64_t* device, std::string* body);

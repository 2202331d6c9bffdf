// Device text (result lines, calibration points: whatever a station sent)
// made safe to show. On a terminal a control character must not act (an
// escape sequence could clear the screen, a CR overwrite a line); in JSON
// every string must be valid UTF-8.
#pragma once
#include <string>

// Printable ASCII and well-formed UTF-8 of printable characters stay as they
// are; a backslash becomes "\\"; control characters (C0, DEL and the C1
// range U+0080 to U+009F) and bytes that are not well-formed UTF-8 become
// "\xNN" (one per byte).
std::string TerminalSafe(const std::string& text);

// A JSON string literal, quotes included: '"' and '\' escaped, control
// characters as \u00NN, well-formed UTF-8 kept; a byte that is not part of
// well-formed UTF-8 becomes \u00NN, its Latin-1 reading (so the output is
// always valid UTF-8 and no byte is lost).
std::string JsonString(const std::string& text);

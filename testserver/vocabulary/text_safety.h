// What a device sent, made safe to show: on a terminal no control character
// (escape sequences, CR, C1 controls) and no invalid UTF-8 gets through; in
// JSON every string is valid UTF-8.
#pragma once
#include <string>

// Valid UTF-8 outside the controls is kept; every other byte is written as
// \xNN (a backslash in the text stays as it is).
std::string TerminalSafe(const std::string& text);
// Valid UTF-8 kept; each byte of an invalid sequence becomes U+FFFD.
std::string ValidUtf8(const std::string& text);
// A CSV field (RFC 4180 quoting when needed) of TerminalSafe text; a text a
// spreadsheet would take for a formula ("=", "+", "-" or "@" first, not a
// number) gets a leading apostrophe.
std::string CsvField(const std::string& text);

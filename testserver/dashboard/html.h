// Building the dashboard's HTML: escaping of every text that came from a
// device or a request, number formatting, and the frame every page shares.
#pragma once
#include <cstdint>
#include <string>

#include "testserver/vocabulary/records.h"

// Text for an HTML element or a quoted attribute: & < > " ' escaped, bytes
// that are not valid UTF-8 replaced by U+FFFD, control characters other than
// tab and line feed shown as U+FFFD too (a device's escape sequences are data,
// not markup). A text with bidirectional controls is made an isolate of its
// own, every span it opens closed (U+2068 ... U+2069).
std::string Html(const std::string& text);
// Text for a URL path segment or query value (percent-encoded).
std::string UrlPart(const std::string& text);

// Numbers as the pages show them.
std::string Percent(double fraction);            // "97.5 %", "-" when not a number
std::string Number(double value, int digits = 4);  // %.*g, "-" when not a number
std::string UtcTime(TimeUs time);                // "2026-12-12 18:45:27"
std::string UtcDate(TimeUs time);                // "2026-12-12"
std::string SerialText(uint64_t device);         // decimal, "0" for runs without one
std::string StationLabel(uint32_t station);       // "00001702", as the login line has it
std::string MacText(uint64_t mac);               // "0A7CE3002001"

struct PageFrame {
  std::string title;
  std::string active;  // path of the navigation entry to highlight
  std::string body;    // HTML
};
// The whole document: navigation and body, with the style sheet and script
// of this server. Nothing is loaded from another site.
std::string RenderFrame(const PageFrame& frame);

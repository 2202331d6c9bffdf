// HTML building blocks shared by the pages.
#include "testserver/dashboard/html.h"

#include <cmath>
#include <cstdio>
#include <ctime>

#include "testserver/vocabulary/hex_text.h"
#include "testserver/vocabulary/text_safety.h"
#include "testserver/vocabulary/time_text.h"

namespace {

// The bidirectional controls that open or close a span of text: embeddings
// and overrides (U+202A..U+202E) and isolates (U+2066..U+2069), in UTF-8.
enum class Bidi { kNone, kOpenEmbedding, kCloseEmbedding, kOpenIsolate, kCloseIsolate };
// Needs three bytes from `at`, led by 0xE2. U+202A..U+202E are E2 80 AA..AE, of which only U+202C
// (E2 80 AC, pop directional formatting) closes. U+2066..U+2069 are E2 81 A6..A9, of which only
// U+2069 (E2 81 A9) closes. For example, E2 80 AE gives kOpenEmbedding.
Bidi BidiAt(const std::string& text, size_t at) {
  if (at + 2 >= text.size() || static_cast<unsigned char>(text[at]) != 0xE2) return Bidi::kNone;
  const unsigned char second = static_cast<unsigned char>(text[at + 1]), third = static_cast<unsigned char>(text[at + 2]);
  if (second == 0x80 && third >= 0xAA && third <= 0xAE) return third == 0xAC ? Bidi::kCloseEmbedding : Bidi::kOpenEmbedding;
  if (second == 0x81 && third >= 0xA6 && third <= 0xA9) return third == 0xA9 ? Bidi::kCloseIsolate : Bidi::kOpenIsolate;
  return Bidi::kNone;
}

// A device's text holding bidirectional controls is shown as an isolate of
// its own (FSI ... PDI) with every span it opened closed, so that an
// unclosed right-to-left override cannot reverse the page's text after it.
// A close without its open would end the isolate early: it becomes U+FFFD.
std::string IsolateBidi(const std::string& text) {
  bool any = false;
  // A first pass stops at the first control found, so text without any comes back unchanged and
  // gets no wrapper.
  for (size_t i = 0; i < text.size() && !any; ++i) any = BidiAt(text, i) != Bidi::kNone;
  if (!any) return text;
  // U+2068 (first strong isolate) opens the wrapper; the return line adds its matching U+2069.
  std::string out = "\u2068";
  // Counts of the spans opened and not yet closed, used to match closes and to close what is left
  // at the end.
  int embeddings = 0, isolates = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    Bidi kind = BidiAt(text, i);
    if (kind == Bidi::kNone) {
      // Any byte that does not start a control is copied alone, continuation bytes included;
      // BidiAt only matches at an 0xE2 lead byte.
      out += text[i];
      continue;
    }
    bool kept = true;
    if (kind == Bidi::kOpenEmbedding) ++embeddings;
    if (kind == Bidi::kOpenIsolate) ++isolates;
    if (kind == Bidi::kCloseEmbedding) kept = embeddings > 0 ? (--embeddings, true) : false;
    // A close with nothing open is swapped for U+FFFD. A kept U+2069 also sets the embedding count
    // back to zero.
    if (kind == Bidi::kCloseIsolate) kept = isolates > 0 ? (--isolates, embeddings = 0, true) : false;
    out += kept ? text.substr(i, 3) : "\uFFFD";
    // Skips the two trailing bytes of the three-byte control just handled.
    i += 2;
  }
  // Leftover spans are closed, embeddings before isolates. For example, "ab" + U+202E + "c"
  // becomes U+2068 "ab" U+202E "c" U+202C U+2069.
  for (; embeddings > 0; --embeddings) out += "\u202C";
  for (; isolates > 0; --isolates) out += "\u2069";
  return out + "\u2069";
}

}  // namespace

// ValidUtf8 runs before IsolateBidi, so the bidi scan sees well-formed bytes. The controls
// IsolateBidi inserts are all bytes of 0x80 or more, so the escaping below passes them through.
std::string Html(const std::string& text) {
  std::string valid = IsolateBidi(ValidUtf8(text));
  std::string out;
  out.reserve(valid.size() + 16);
  for (unsigned char c : valid) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default:
        // C0 controls other than tab and line feed, and DEL, become the UTF-8 bytes of U+FFFD. A
        // carriage return is replaced too.
        if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F) out += "\xEF\xBF\xBD";
        else out += static_cast<char>(c);
    }
  }
  return out;
}

// Each byte outside A-Z, a-z, 0-9 and "-_.~" becomes %XX in upper-case hex, one escape per byte.
// For example, a space gives "%20" and "é" (C3 A9) gives "%C3%A9".
std::string UrlPart(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '_' || c == '.' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// For example, 0.975 gives "97.5 %". NaN and infinities give "-".
std::string Percent(double fraction) {
  if (!std::isfinite(fraction)) return "-";
  char text[32];
  snprintf(text, sizeof text, "%.1f %%", fraction * 100.0);
  return text;
}

// digits is the count of significant digits for %g. For example, 1234567 with 4 gives "1.235e+06",
// and 0.5 gives "0.5".
std::string Number(double value, int digits) {
  if (!std::isfinite(value)) return "-";
  char text[48];
  snprintf(text, sizeof text, "%.*g", digits, value);
  return text;
}

std::string UtcTime(TimeUs time) {
  std::string text = FormatTime(time, false);  // "2026-12-12T18:45:27Z"
  // Only a text of exactly 20 characters is reshaped: the 'T' at index 10 becomes a space and the
  // final 'Z' is dropped. Any other length is returned as FormatTime gave it.
  if (text.size() == 20) {
    text[10] = ' ';
    text.pop_back();
  }
  return text;
}

std::string UtcDate(TimeUs time) { return FormatDay(time); }

std::string StationLabel(uint32_t station) { return StationCode(station); }

std::string SerialText(uint64_t device) { return std::to_string(static_cast<unsigned long long>(device)); }

// Zero-padded to at least 12 upper-case hex digits. For example, 0xA7CE3002001 gives
// "0A7CE3002001". A value above 48 bits prints more digits.
std::string MacText(uint64_t mac) {
  char text[24];
  snprintf(text, sizeof text, "%012llX", static_cast<unsigned long long>(mac));
  return text;
}

std::string RenderFrame(const PageFrame& frame) {
  struct NavEntry {
    const char* path;
    const char* title;
  };
  static const NavEntry kNav[] = {{"/", "Overview"}, {"/failures", "Failures"}, {"/calibration", "Calibration"}, {"/alarms", "Alarms"}};
  // Only the title goes through Html. The navigation entries are fixed text, so they are appended
  // unescaped.
  std::string html =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>" + Html(frame.title) + " - TKTest</title>"
      "<link rel=\"stylesheet\" href=\"/static/dashboard.css\"></head><body>"
      "<header><a class=\"brand\" href=\"/\">TKTest</a><nav>";
  for (const NavEntry& entry : kNav) {
    html += "<a href=\"";
    html += entry.path;
    html += "\"";
    // An exact string match: an active path of "/failures/x" highlights nothing.
    if (frame.active == entry.path) html += " class=\"active\"";
    html += ">";
    html += entry.title;
    html += "</a>";
  }
  html +=
      "</nav><form class=\"find\" action=\"/devices\" method=\"get\">"
      "<input name=\"q\" placeholder=\"Serial number or MAC\" aria-label=\"Device\"></form></header>"
      "<main>";
  // The body is inserted as it is. Callers must already have escaped device text in it with Html.
  html += frame.body;
  html += "</main><footer>Times in UTC. Read-only view of the test server's store.</footer>";
  html += "<script src=\"/static/dashboard.js\"></script></body></html>\n";
  return html;
}

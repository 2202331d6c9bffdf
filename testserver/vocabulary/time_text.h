// Times of the store as ISO 8601 text and back.
#pragma once
#include <string>

#include "testserver/vocabulary/records.h"

// The current wall-clock time (the platform's NowUs() follows the
// station's clock, which a test may replace).
TimeUs WallClockUs();
// "2026-12-12T18:40:05Z"; with micro, "2026-12-12T18:40:05.123456Z".
std::string FormatTime(TimeUs time, bool micro);
// "2026-12-12".
std::string FormatDay(TimeUs time);
// Reads "YYYY-MM-DD", "YYYY-MM-DDTHH:MM", "...:SS" or "...:SS.ffffff", with
// "T" or a blank between date and time, and an optional zone "Z" or
// "+HH:MM"/"-HH:MM". A time without a zone is UTC. False on anything else.
bool ParseTime(const std::string& text, TimeUs* time);

constexpr TimeUs kMicrosPerSecond = 1000000;
constexpr TimeUs kMicrosPerDay = 86400 * kMicrosPerSecond;

// The UTC day of a time: whole days since 1970-01-01, rounded down.
constexpr int64_t DayOf(TimeUs time) {
  return time >= 0 ? time / kMicrosPerDay : (time - kMicrosPerDay + 1) / kMicrosPerDay;
}

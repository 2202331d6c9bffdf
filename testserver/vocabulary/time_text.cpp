// ISO 8601 times in UTC, computed with the civil-calendar arithmetic so that
// neither the process's time zone nor the C library's limits play a part.
#include "testserver/vocabulary/time_text.h"

#include <chrono>
#include <cstdio>

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Moves the start of the year to March, so February and its leap day come last. era counts
  // 400-year cycles, floor-divided for negative years.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // doy counts days from March 1. March 1 gives (153*0+2)/5 = 0, and January 1 (m=1, offset 9)
  // gives (153*10+2)/5 = 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Tracing 1970-01-01: y=1969, era=4, yoe=369, doy=306, doe=135080, and 4*146097+135080 = 719468.
  // The subtraction therefore returns 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of DaysFromCivil: z=0 gives 1970-01-01. The March-based year is moved forward by one
// when the month comes out as January or February.
void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

// Division that rounds toward negative infinity. FloorDiv(-1, kMicrosPerDay) is -1 where plain /
// gives 0, so a time before 1970 falls on the previous day.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Reads exactly count decimal digits starting at text[at]. It fails when the text is too short or
// any character is not a digit, and it accepts no sign.
bool Digits(const std::string& text, size_t at, size_t count, int* value) {
  if (at + count > text.size()) return false;
  int v = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
  }
  *value = v;
  return true;
}

}  // namespace

TimeUs WallClockUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string FormatTime(TimeUs time, bool micro) {
  // A floored day keeps rest between 0 and kMicrosPerDay-1 even for negative times. For example,
  // -1 gives 1969-12-31T23:59:59.999999Z.
  int64_t days = FloorDiv(time, kMicrosPerDay);
  int64_t rest = time - days * kMicrosPerDay;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, &y, &m, &d);
  int64_t seconds = rest / kMicrosPerSecond;
  char text[64];
  if (micro)
    snprintf(text, sizeof text, "%04lld-%02u-%02uT%02lld:%02lld:%02lld.%06lldZ", static_cast<long long>(y), m, d,
             static_cast<long long>(seconds / 3600), static_cast<long long>(seconds / 60 % 60),
             static_cast<long long>(seconds % 60), static_cast<long long>(rest % kMicrosPerSecond));
  else
    snprintf(text, sizeof text, "%04lld-%02u-%02uT%02lld:%02lld:%02lldZ", static_cast<long long>(y), m, d,
             static_cast<long long>(seconds / 3600), static_cast<long long>(seconds / 60 % 60),
             static_cast<long long>(seconds % 60));
  return text;
}

std::string FormatDay(TimeUs time) { return FormatTime(time, false).substr(0, 10); }

bool ParseTime(const std::string& text, TimeUs* time) {
  int y, mo, d, h = 0, mi = 0, s = 0;
  if (!Digits(text, 0, 4, &y) || text.size() < 10 || text[4] != '-' || !Digits(text, 5, 2, &mo) ||
      text[7] != '-' || !Digits(text, 8, 2, &d))
    return false;
  // The table allows 29 days in February. The leap test below then refuses February 29 outside
  // leap years, such as 2100, which is divisible by 100 but not by 400.
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1]) return false;
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (mo == 2 && d == 29 && !leap) return false;
  size_t at = 10;
  int64_t micros = 0;
  if (at < text.size() && (text[at] == 'T' || text[at] == ' ')) {
    // The at + 3 test keeps the read of text[at + 3] in range when the two hour digits end the
    // text.
    if (!Digits(text, at + 1, 2, &h) || at + 3 >= text.size() || text[at + 3] != ':' ||
        !Digits(text, at + 4, 2, &mi))
      return false;
    at += 6;
    if (at < text.size() && text[at] == ':') {
      if (!Digits(text, at + 1, 2, &s)) return false;
      at += 3;
      if (at < text.size() && (text[at] == '.' || text[at] == ',')) {
        ++at;
        // Fraction digits are weighted from 100000 down, so ".5" adds 500000. Digits past the
        // sixth get scale 0 and are read but add nothing.
        int64_t scale = 100000;
        size_t start = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
          micros += (text[at] - '0') * scale;
          scale /= 10;
          ++at;
        }
        if (at == start) return false;
      }
    }
    // These range checks run only when a time was given. A date alone leaves h, mi and s at 0.
    if (h > 23 || mi > 59 || s > 59) return false;
  }
  int64_t offsetMinutes = 0;
  if (at < text.size()) {
    if (text[at] == 'Z' && at + 1 == text.size()) {
      ++at;
    } else if ((text[at] == '+' || text[at] == '-') && at + 6 == text.size() && text[at + 3] == ':') {
      int oh, om;
      if (!Digits(text, at + 1, 2, &oh) || !Digits(text, at + 4, 2, &om) || oh > 23 || om > 59) return false;
      offsetMinutes = (oh * 60 + om) * (text[at] == '+' ? 1 : -1);
      at += 6;
    } else {
      return false;
    }
  }
  if (at != text.size()) return false;
  int64_t days = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  // The offset is subtracted to reach UTC, so "2026-01-01T05:30+05:30" gives midnight UTC.
  int64_t seconds = days * 86400 + h * 3600 + mi * 60 + s - offsetMinutes * 60;
  *time = seconds * kMicrosPerSecond + micros;
  return true;
}

// Query parameter parsing.
#include "testserver/dashboard/request_params.h"

#include <cstdio>
#include <ctime>

namespace {

bool AllDigits(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool ParseTime(const std::string& text, int64_t* seconds) {
  if (AllDigits(text) && text.size() <= 12) {
    *seconds = std::stoll(text);
    return true;
  }
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  char separator = 0;
  int used = 0;
  if (text.size() == 10) {
    if (sscanf(text.c_str(), "%4d-%2d-%2d%n", &year, &month, &day, &used) != 3 || used != 10) return false;
  } else if (text.size() == 19 || (text.size() == 20 && text.back() == 'Z')) {
    if (sscanf(text.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d%n", &year, &month, &day, &separator, &hour, &minute, &second,
               &used) != 7 ||
        used != 19 || (separator != 'T' && separator != ' '))
      return false;
  } else {
    return false;
  }
  if (year < 1970 || year > 9999 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 ||
      second > 60)
    return false;
  struct tm parts{};
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  time_t value = timegm(&parts);
  // timegm normalises 2026-02-31 to March: refuse a date that moved.
  struct tm back{};
  if (gmtime_r(&value, &back) == nullptr || back.tm_mday != day || back.tm_mon != month - 1) return false;
  *seconds = static_cast<int64_t>(value);
  return true;
}

int64_t StartOfDay(int64_t now) {
  int64_t day = now >= 0 ? now / 86400 : (now - 86399) / 86400;
  return day * 86400;
}

int64_t StartOfWeek(int64_t now) {
  int64_t day = StartOfDay(now) / 86400;
  // 1970-01-01 was a Thursday: day 0 has weekday 3 counted from Monday.
  int64_t weekday = ((day + 3) % 7 + 7) % 7;
  return (day - weekday) * 86400;
}

std::string Param(const QueryParams& params, const std::string& name) {
  auto found = params.find(name);
  return found == params.end() ? std::string() : found->second;
}

bool ReadWindow(const QueryParams& params, int64_t now, int defaultDays, DataWindow* window, std::string* error) {
  DataWindow result;
  std::string since = Param(params, "since"), until = Param(params, "until");
  if (!since.empty()) {
    if (!ParseTime(since, &result.since)) return *error = "bad since: expected YYYY-MM-DD", false;
  } else if (defaultDays > 0) {
    result.since = StartOfDay(now) - static_cast<int64_t>(defaultDays - 1) * 86400;
  }
  if (!until.empty()) {
    if (!ParseTime(until, &result.until)) return *error = "bad until: expected YYYY-MM-DD", false;
    // A date alone means the whole of that day.
    if (until.size() == 10) result.until += 86400;
  }
  result.station = Param(params, "station");
  if (result.station.size() > 64) return *error = "bad station", false;
  *window = result;
  return true;
}

bool ReadInt(const QueryParams& params, const std::string& name, int64_t fallback, int64_t low, int64_t high,
             int64_t* value, std::string* error) {
  std::string text = Param(params, name);
  if (text.empty()) return *value = fallback, true;
  if (!AllDigits(text) || text.size() > 12) return *error = "bad " + name, false;
  int64_t parsed = std::stoll(text);
  if (parsed < low || parsed > high)
    return *error = name + " must lie in " + std::to_string(low) + ".." + std::to_string(high), false;
  *value = parsed;
  return true;
}

bool ParseDeviceKey(const std::string& text, uint64_t* value, bool* isMac) {
  if (AllDigits(text) && text.size() <= 19) {
    // 12 digits could be a MAC as well; serial numbers are shorter.
    if (text.size() != 12) {
      *value = std::stoull(text);
      *isMac = false;
      return true;
    }
  }
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') && text.size() <= 18) {
    uint64_t parsed = 0;
    for (size_t i = 2; i < text.size(); ++i) {
      int digit = HexDigit(text[i]);
      if (digit < 0) return false;
      parsed = parsed * 16 + static_cast<uint64_t>(digit);
    }
    *value = parsed;
    *isMac = false;
    return true;
  }
  std::string hex;
  for (char c : text) {
    if (c == ':' || c == '-') continue;
    if (HexDigit(c) < 0) return false;
    hex += c;
  }
  if (hex.size() != 12) return false;
  uint64_t parsed = 0;
  for (char c : hex) parsed = parsed * 16 + static_cast<uint64_t>(HexDigit(c));
  *value = parsed;
  *isMac = true;
  return true;
}

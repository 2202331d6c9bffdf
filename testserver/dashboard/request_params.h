// Reading the query parameters the pages and the API take: periods, the
// station, limits. Bad values are reported, never guessed.
#pragma once
#include <cstdint>
#include <map>
#include <string>

#include "testserver/dashboard/dashboard_data.h"

using QueryParams = std::multimap<std::string, std::string>;

// "2026-12-12" (midnight UTC), "2026-12-12T18:45:27Z" or "2026-12-12 18:45:27"
// (UTC), or a whole number of seconds since 1970. False for anything else.
bool ParseTime(const std::string& text, int64_t* seconds);
// Midnight UTC of the day holding `now`, and of the Monday of its week.
int64_t StartOfDay(int64_t now);
int64_t StartOfWeek(int64_t now);

// since, until, station from the parameters; `defaultDays` before now when
// since is absent (0: from the beginning). False with *error for a bad value.
bool ReadWindow(const QueryParams& params, int64_t now, int defaultDays, DataWindow* window, std::string* error);
// A whole number within [low, high]; the fallback when absent.
bool ReadInt(const QueryParams& params, const std::string& name, int64_t fallback, int64_t low, int64_t high,
             int64_t* value, std::string* error);
std::string Param(const QueryParams& params, const std::string& name);

// A serial number (decimal, or 0x hex) or a MAC address (12 hex digits, with
// or without ":" or "-"). Exactly one of *isMac false/true on success.
bool ParseDeviceKey(const std::string& text, uint64_t* value, bool* isMac);

// Reading the query parameters the pages and the API take: periods, the
// station, limits, device keys. Bad values are reported, never guessed.
#pragma once
#include <cstdint>
#include <map>
#include <string>

#include "testserver/dashboard/dashboard_queries.h"

using QueryParams = std::multimap<std::string, std::string>;

// Midnight UTC of the day holding `now`, and of the Monday of its week.
TimeUs StartOfDay(TimeUs now);
TimeUs StartOfWeek(TimeUs now);

// since (inclusive), until (exclusive; ISO 8601 both, as the command line) and
// station (eight hex digits as in the login line). Without since: the
// `defaultDays` up to today (0: from the beginning). False with *error for a
// bad value.
bool ReadWindow(const QueryParams& params, TimeUs now, int defaultDays, DataWindow* window, std::string* error);
// A whole number within [low, high]; the fallback when absent.
bool ReadInt(const QueryParams& params, const std::string& name, int64_t fallback, int64_t low, int64_t high,
             int64_t* value, std::string* error);
std::string Param(const QueryParams& params, const std::string& name);
bool ParseStationText(const std::string& text, uint32_t* station);

// A serial number (decimal, or 0x hex) or a MAC address (12 hex digits, with
// or without ":" or "-").
bool ParseDeviceKey(const std::string& text, uint64_t* value, bool* isMac);

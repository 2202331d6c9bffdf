// Helpers shared by the commands.
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>

#include "testserver/backends/store_backends.h"
#include "testserver/commands/command.h"
#include "testserver/postgres/postgres_connection.h"
#include "testserver/vocabulary/hex_text.h"
#include "testserver/vocabulary/text_safety.h"
#include "testserver/vocabulary/time_text.h"

// Returns null after printing the reason; the caller only has to map null to exit code 1.
std::unique_ptr<Store> OpenExistingStore(const std::string& db) {
  // A query on a file that does not exist would create an empty store.
  struct stat info;
  // A PostgreSQL connection string names no file, so only file stores are checked with stat; any
  // stat failure counts as no database.
  if (!IsPostgresConnectionString(db) && stat(db.c_str(), &info) != 0) {
    fprintf(stderr, "tktest-server: no database %s\n", db.c_str());
    return nullptr;
  }
  std::string error;
  std::unique_ptr<Store> store = OpenStore(db, &error);
  if (!store) fprintf(stderr, "tktest-server: cannot open database %s: %s\n", db.c_str(), error.c_str());
  return store;
}

// Accepts "0x" or "0X" followed by 1 to 16 hex digits, or 1 to 20 decimal digits, because 2^64-1 =
// 18446744073709551615 has 20 digits.
bool ParseDeviceId(const std::string& text, uint64_t* id) {
  // The prefix counts only when something follows it, so "0x" alone falls through to the decimal
  // loop and fails at 'x'.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
    return ParseHexDigits(text.substr(2), 1, 16, id);
  if (text.empty() || text.size() > 20) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    uint64_t next = value * 10 + static_cast<uint64_t>(c - '0');
    // A wrap past 2^64 shows up when dividing back: for 18446744073709551616, value
    // 1844674407370955161 times 10 plus 6 wraps to 0, and 0/10 differs from value.
    if (next / 10 != value) return false;  // past 64 bits
    value = next;
  }
  *id = value;
  return true;
}

bool ParseStationId(const std::string& text, uint32_t* id) {
  std::string digits = text;
  // The prefix is stripped first, then at most 8 hex digits are allowed, so the value always fits
  // the uint32_t cast below.
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits = digits.substr(2);
  uint64_t value = 0;
  if (!ParseHexDigits(digits, 1, 8, &value)) return false;
  *id = static_cast<uint32_t>(value);
  return true;
}

bool ParseDateOption(const std::string& name, const std::string& text, std::optional<TimeUs>* time) {
  // An empty text means the option was not given: *time is left as it was, and the call succeeds.
  if (text.empty()) return true;
  TimeUs value = 0;
  if (!ParseTime(text, &value)) {
    fprintf(stderr,
            "tktest-server: %s: not an ISO 8601 date or time: %s (for example 2026-12-01 or "
            "2026-12-01T08:00:00Z)\n",
            name.c_str(), text.c_str());
    return false;
  }
  *time = value;
  return true;
}

// Fields are set only for options that were given, and it stops at the first bad one, so fields
// parsed before it (for example --since) may already be filled in.
bool ParseRunFilter(const RunFilterOptions& options, RunFilter* filter) {
  if (!ParseDateOption("--since", options.since, &filter->since) ||
      !ParseDateOption("--until", options.until, &filter->until))
    return false;
  if (!options.station.empty()) {
    uint32_t station = 0;
    if (!ParseStationId(options.station, &station)) {
      fprintf(stderr, "tktest-server: --station: expected eight hex digits, got %s\n",
              TerminalSafe(options.station).c_str());
      return false;
    }
    filter->station = station;
  }
  if (!options.device.empty()) {
    uint64_t device = 0;
    if (!ParseDeviceId(options.device, &device)) {
      fprintf(stderr, "tktest-server: --device: not a device identifier: %s\n", TerminalSafe(options.device).c_str());
      return false;
    }
    filter->device = device;
  }
  return true;
}

std::string StoreCause(Store& store) {
  std::string cause = store.LastError();
  while (!cause.empty() && (cause.back() == '\n' || cause.back() == ' ')) cause.pop_back();
  return cause.empty() ? "the database failed" : TerminalSafe(cause);
}

int ReadFailed(Store& store, const std::string& what, const std::string& db) {
  fprintf(stderr, "tktest-server: cannot read %s of %s: %s\n", what.c_str(), TerminalSafe(db).c_str(),
          StoreCause(store).c_str());
  return 1;
}

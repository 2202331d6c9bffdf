// ServerMetrics (server_metrics.h) and its Prometheus text exposition.
#include "testserver/metrics/server_metrics.h"

#include <cstdio>

namespace {

// Indexed by the RequestKind value in Text, so its order must follow the enum's.
const char* const kKindNames[] = {"login", "serial", "mac", "test", "qtest", "cal", "record", "other"};
// Only the first kStatuses - 1 entries are matched. Any other status is counted in the last column
// and written as "other".
const int kStatusValues[] = {200, 400, 401, 403, 404, 410, 413, 500};
// Upper bounds in seconds of the first kBuckets - 1 buckets; the last bucket is +Inf.
const double kBounds[] = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 1, 5};

void Line(std::string* out, const std::string& name, const std::string& labels, double value) {
  char number[64];
  // "%.17g" keeps every digit of a double, so large counters are written exactly.
  snprintf(number, sizeof number, "%.17g", value);
  *out += name;
  if (!labels.empty()) *out += "{" + labels + "}";
  *out += " ";
  *out += number;
  *out += "\n";
}

void Header(std::string* out, const char* name, const char* type, const char* help) {
  *out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

}  // namespace

ServerMetrics& ServerMetrics::Get() {
  // A function-local static is built on the first call; C++11 makes that first construction
  // thread-safe.
  static ServerMetrics metrics;
  return metrics;
}

RequestKind RequestKindOf(const std::string& line) {
  // The first word runs up to the first space, or is the whole line when there is none. A login
  // line starts with "ID".
  std::string word = line.substr(0, line.find(' '));
  if (word == "ID") return RequestKind::kLogin;
  if (word == "serial") return RequestKind::kSerial;
  if (word == "mac") return RequestKind::kMac;
  if (word == "test") return RequestKind::kTest;
  if (word == "qtest") return RequestKind::kQtest;
  if (word == "cal") return RequestKind::kCal;
  if (word == "record") return RequestKind::kRecord;
  return RequestKind::kOther;
}

void ServerMetrics::Request(RequestKind kind, int status) {
  // Starts at the "other" column, so an unlisted status such as 302 lands there.
  int column = kStatuses - 1;
  for (int i = 0; i < kStatuses - 1; ++i)
    if (kStatusValues[i] == status) column = i;
  requests_[static_cast<int>(kind)][column].fetch_add(1, std::memory_order_relaxed);
}

void ServerMetrics::RunStored(bool quick, bool passed) {
  runs_[quick ? 1 : 0][passed ? 1 : 0].fetch_add(1, std::memory_order_relaxed);
}

void ServerMetrics::StoreCommit(double seconds) {
  // Picks the first bound not below the time. For example, 0.003 s goes to bucket 3 (0.005).
  // Buckets hold counts per bucket, not running totals.
  int bucket = kBuckets - 1;
  for (int i = 0; i < kBuckets - 1; ++i)
    if (seconds <= kBounds[i]) {
      bucket = i;
      break;
    }
  commitBuckets_[bucket].fetch_add(1, std::memory_order_relaxed);
  commitCount_.fetch_add(1, std::memory_order_relaxed);
  // The sum is kept in whole microseconds so it fits an integer atomic. It is rounded to the
  // nearest one.
  commitMicros_.fetch_add(static_cast<uint64_t>(seconds * 1e6 + 0.5), std::memory_order_relaxed);
}

std::string ServerMetrics::Text(int64_t storeBytes) const {
  std::string out;
  Header(&out, "tktest_requests_total", "counter", "Request lines from stations, by request and reply status.");
  for (int k = 0; k < static_cast<int>(RequestKind::kCount); ++k)
    for (int s = 0; s < kStatuses; ++s) {
      uint64_t n = requests_[k][s].load(std::memory_order_relaxed);
      // Request series with no count are left out. The run series below are always written, even
      // at 0.
      if (n == 0) continue;
      std::string status = s < kStatuses - 1 ? std::to_string(kStatusValues[s]) : "other";
      Line(&out, "tktest_requests_total", std::string("request=\"") + kKindNames[k] + "\",status=\"" + status + "\"",
           static_cast<double>(n));
    }
  Header(&out, "tktest_runs_stored_total", "counter", "Runs stored from stations' lines, by kind and verdict.");
  for (int quick = 0; quick < 2; ++quick)
    for (int passed = 0; passed < 2; ++passed)
      Line(&out, "tktest_runs_stored_total",
           std::string("kind=\"") + (quick ? "qtest" : "test") + "\",outcome=\"" + (passed ? "passed" : "failed") +
               "\"",
           static_cast<double>(runs_[quick][passed].load(std::memory_order_relaxed)));
  Header(&out, "tktest_calibration_sets_stored_total", "counter", "Calibration sets stored.");
  Line(&out, "tktest_calibration_sets_stored_total", "", static_cast<double>(calSets_.load()));
  Header(&out, "tktest_run_records_delivered_total", "counter", "Run records delivered by upload.");
  Line(&out, "tktest_run_records_delivered_total", "", static_cast<double>(records_.load()));
  Header(&out, "tktest_serials_handed_out_total", "counter", "Serial numbers handed out.");
  Line(&out, "tktest_serials_handed_out_total", "", static_cast<double>(serials_.load()));
  Header(&out, "tktest_macs_handed_out_total", "counter", "MAC addresses handed out.");
  Line(&out, "tktest_macs_handed_out_total", "", static_cast<double>(macs_.load()));
  Header(&out, "tktest_logins_refused_total", "counter", "Logins refused (unknown station or wrong password).");
  Line(&out, "tktest_logins_refused_total", "", static_cast<double>(refusedLogins_.load()));
  Header(&out, "tktest_open_connections", "gauge", "Station connections open now.");
  Line(&out, "tktest_open_connections", "", static_cast<double>(connections_.load()));
  Header(&out, "tktest_store_commit_seconds", "histogram", "Time of the store's committing calls.");
  uint64_t cumulative = 0;
  // The le buckets must be cumulative, so the per-bucket counts are added up as they are written.
  // The +Inf bucket ends up equal to the total.
  for (int i = 0; i < kBuckets; ++i) {
    cumulative += commitBuckets_[i].load(std::memory_order_relaxed);
    char bound[32];
    if (i < kBuckets - 1) snprintf(bound, sizeof bound, "%g", kBounds[i]);
    else snprintf(bound, sizeof bound, "+Inf");
    Line(&out, "tktest_store_commit_seconds_bucket", std::string("le=\"") + bound + "\"",
         static_cast<double>(cumulative));
  }
  Line(&out, "tktest_store_commit_seconds_sum", "", static_cast<double>(commitMicros_.load()) / 1e6);
  // The count is taken from the bucket total, so it matches the +Inf bucket in the same output.
  Line(&out, "tktest_store_commit_seconds_count", "", static_cast<double>(cumulative));
  // A negative size leaves the store-size gauge out entirely.
  if (storeBytes >= 0) {
    Header(&out, "tktest_store_size_bytes", "gauge", "The store's size on disk.");
    Line(&out, "tktest_store_size_bytes", "", static_cast<double>(storeBytes));
  }
  return out;
}

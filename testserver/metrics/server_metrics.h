// The test server's figures for a monitoring system (GET /metrics on the
// dashboard's port, Prometheus text format): requests by kind and reply
// status, records stored, numbers handed out, refused logins, open
// connections and the store's commit times. Counters are process-wide
// atomics, cheap enough for every request. Nothing a station sends (its
// password, a device's texts) ever becomes a label: labels come from the
// fixed lists below.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

enum class RequestKind { kLogin, kSerial, kMac, kTest, kQtest, kCal, kRecord, kOther, kCount };

class ServerMetrics {
 public:
  static ServerMetrics& Get();

  // One request line and the status of its reply.
  void Request(RequestKind kind, int status);
  // A run (test or qtest line) stored, with its verdict.
  void RunStored(bool quick, bool passed);
  void CalibrationStored() { calSets_.fetch_add(1, std::memory_order_relaxed); }
  void RecordDelivered() { records_.fetch_add(1, std::memory_order_relaxed); }
  void SerialHandedOut() { serials_.fetch_add(1, std::memory_order_relaxed); }
  void MacHandedOut() { macs_.fetch_add(1, std::memory_order_relaxed); }
  void LoginRefused() { refusedLogins_.fetch_add(1, std::memory_order_relaxed); }
  void ConnectionOpened() { connections_.fetch_add(1, std::memory_order_relaxed); }
  void ConnectionClosed() { connections_.fetch_sub(1, std::memory_order_relaxed); }
  // The time of one store call that commits (an allocation or an ingest).
  void StoreCommit(double seconds);

  // The exposition; storeBytes < 0 leaves the store's size out.
  std::string Text(int64_t storeBytes) const;

 private:
  static constexpr int kStatuses = 9;  // 200 400 401 403 404 410 413 500, and any other
  static constexpr int kBuckets = 12;  // the histogram's upper bounds (kBounds), +Inf last
  std::atomic<uint64_t> requests_[static_cast<int>(RequestKind::kCount)][kStatuses] = {};
  std::atomic<uint64_t> runs_[2][2] = {};  // [quick][passed]
  std::atomic<uint64_t> calSets_{0}, records_{0}, serials_{0}, macs_{0}, refusedLogins_{0};
  std::atomic<int64_t> connections_{0};
  std::atomic<uint64_t> commitBuckets_[kBuckets] = {};
  std::atomic<uint64_t> commitCount_{0};
  std::atomic<uint64_t> commitMicros_{0};
};

// The request word of a line ("serial", "test" ...); kOther for the rest.
RequestKind RequestKindOf(const std::string& line);

// The PostgreSQL store's writes: allocations and ingest, each one statement
// (a function call, postgres_schema.cpp) that PostgreSQL commits by
// itself before the result comes back, so a reply never goes out for
// something that is not committed.
//
// Serial numbers and MAC addresses come from one PostgreSQL sequence per
// range. nextval never returns a value twice, whichever server asks, and it
// holds no lock until the end of the transaction, so that concurrent
// allocations share the disk's flushes (group commit) rather than queueing
// behind each other's. The value is inserted in the same transaction; the
// commit's flush also makes the sequence's advance durable (its log record
// comes first). A crash may leave a gap (values of transactions that never
// committed, or the sequence's look-ahead), never a repeat. A value that
// the store already knows is skipped: a device reported under its own
// number, or a range partly used before its sequence existed.
#include "testserver/postgres/postgres_backend.h"

#include <cmath>
#include <limits>

#include "testserver/store/ingest.h"
#include "testserver/vocabulary/time_text.h"

namespace {

// Shards of the daily counts (postgres_schema.cpp).
constexpr int kCountShards = 16;

}  // namespace

bool PostgresBackend::PrepareSequence(bool serial, Range range, std::string* name) {
  // Values above 2^63 - 1 do not fit PostgreSQL's bigint (nor SQLite's
  // integer); such a range ends there.
  constexpr uint64_t kTop = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t last = range.last < kTop ? range.last : kTop;
  *name = std::string(serial ? "tk_serial_" : "tk_mac_") + std::to_string(range.first) + "_" + std::to_string(last);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (sequences_.count(*name) != 0) return true;
  }
  if (range.first > last) return false;
  // It starts after the highest value of the range that the store handed
  // out already. Another server may create it at the same moment: one at a
  // time (the advisory lock), and the second finds it there.
  bool ok = pool_->Transaction([&](PgConnection& c) {
    PgResult lock = c.Exec("SELECT pg_advisory_xact_lock($1)", {int64_t{0x746B7473}});
    if (!lock.ok()) return lock.lost() ? PgOutcome::kRetry : PgOutcome::kFailed;
    PgResult top = c.Exec(serial ? "SELECT COALESCE(MAX(id) + 1, $1) FROM devices WHERE id >= $1 AND id <= $2 "
                                   "AND serial_time_us IS NOT NULL"
                                 : "SELECT COALESCE(MAX(value) + 1, $1) FROM macs WHERE value >= $1 AND value <= $2",
                          {range.first, last});
    if (!top.ok()) return top.lost() ? PgOutcome::kRetry : PgOutcome::kFailed;
    uint64_t start = top.U64(0, 0);
    if (start > last) start = last;  // used up: its value is known, so the next call finds the range exhausted
    // MINVALUE one below the range: PostgreSQL wants MINVALUE < MAXVALUE,
    // and a range may hold one value.
    PgResult create = c.Exec("CREATE SEQUENCE IF NOT EXISTS " + *name + " AS bigint MINVALUE " +
                             std::to_string(range.first - 1) + " MAXVALUE " + std::to_string(last) +
                             " START WITH " + std::to_string(start) + " NO CYCLE");
    if (!create.ok()) return create.lost() ? PgOutcome::kRetry : PgOutcome::kFailed;
    return PgOutcome::kCommit;
  });
  if (ok) {
    std::lock_guard<std::mutex> lock(mutex_);
    sequences_.insert(*name);
  }
  return ok;
}

int PostgresBackend::Allocate(bool serial, Range range, uint32_t station, uint64_t device, TimeUs time,
                            uint64_t* value) {
  std::string sequence;
  if (!PrepareSequence(serial, range, &sequence)) return range.first > range.last ? kStoreExhausted : kStoreFailed;
  PgResult result = pool_->Run("SELECT tk_allocate($1::regclass, $2, $3, $4, $5)",
                               {sequence, serial, station, device != 0 ? PgParam(device) : PgParam(), time});
  if (result.state() == "2200H") return kStoreExhausted;  // sequence_generator_limit_exceeded
  if (!result.ok()) {
    NoteError(result.error());
    return kStoreFailed;
  }
  *value = result.U64(0, 0);
  return kStoreOk;
}

namespace {

// The MAC address a run reports on its device ($31, NULL when none) is
// noted in seen_macs by the same statement, so that it is never handed out.
const char kIngest[] =
    "WITH stored AS (SELECT run_id, cal_set_id FROM tk_ingest($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, "
    "$13, $14, $15, $16, $17, $18, $19, $20, $21, $22, $23, $24, $25, $26, $27, $28, $29, $30)), "
    "seen AS (INSERT INTO seen_macs(value, device_id, time_us) SELECT $31::bigint, $16, $18 WHERE $31 IS NOT NULL "
    "ON CONFLICT (value) DO NOTHING) SELECT run_id, cal_set_id FROM stored";

// The parameters of tk_ingest for one request.
std::vector<PgParam> IngestParams(const IngestRequest& request) {
  const RunRecord* run = request.run ? &*request.run : nullptr;
  const CalSetRecord* cal = request.cal ? &*request.cal : nullptr;
  uint64_t device = run != nullptr ? run->device : cal != nullptr ? cal->device : 0;
  uint32_t station = run != nullptr ? run->station : cal != nullptr ? cal->station : 0;
  TimeUs time = run != nullptr ? run->time : cal != nullptr ? cal->time : 0;
  std::vector<int64_t> macs(request.ownerlessMacs.begin(), request.ownerlessMacs.end());

  // A point's value when it is a finite number; otherwise its text (a text
  // point, or a value such as "nan"), as the SQLite store keeps them.
  std::vector<int64_t> pointIndex;
  std::vector<std::string> pointName, pointText;
  std::vector<double> pointValue;
  std::vector<bool> hasValue;
  std::vector<int64_t> stepIndex;
  std::vector<std::string> stepName, stepLevel, stepDetails;
  if (cal != nullptr) {
    for (const CalPointRow& point : cal->points) {
      bool number = point.hasValue && std::isfinite(point.value);
      pointIndex.push_back(point.index);
      pointName.push_back(point.name);
      pointValue.push_back(number ? point.value : 0);
      hasValue.push_back(number);
      pointText.push_back(number ? std::string() : point.text);
    }
  }
  if (run != nullptr) {
    for (const StepRow& step : run->steps) {
      stepIndex.push_back(step.index);
      stepName.push_back(step.name);
      stepLevel.push_back(step.level);
      stepDetails.push_back(step.details);
    }
  }
  // cal_points.text is NULL for a number.
  std::vector<bool> hasText(hasValue.size());
  for (size_t i = 0; i < hasValue.size(); ++i) hasText[i] = !hasValue[i];
  std::string texts = PgByteaArray(pointText, &hasText);
  uint64_t reportedMac = 0;
  bool reported = run != nullptr && FindReportedMac(run->steps, &reportedMac);
  return {
      device,
      station,
      time,
      PgNumberArray(macs),
      cal != nullptr,
      cal != nullptr ? cal->device : 0,
      cal != nullptr ? cal->station : 0,
      cal != nullptr ? cal->time : 0,
      cal != nullptr && cal->unparsed ? 1 : 0,
      PgParam::Bytes(cal != nullptr ? cal->raw : std::string()),
      PgNumberArray(pointIndex),
      PgByteaArray(pointName),
      PgDoubleArray(pointValue, hasValue),
      texts,
      run != nullptr,
      run != nullptr ? run->device : 0,
      run != nullptr ? run->station : 0,
      run != nullptr ? run->time : 0,
      run != nullptr ? run->kind : std::string(),
      run != nullptr && run->passed ? 1 : 0,
      run != nullptr && run->unparsed ? 1 : 0,
      PgParam::Bytes(run != nullptr ? run->verdict : std::string()),
      PgParam::Bytes(run != nullptr ? run->raw : std::string()),
      PgNumberArray(stepIndex),
      PgByteaArray(stepName),
      PgTextArray(stepLevel),
      PgByteaArray(stepDetails),
      request.calSetBefore,
      kCalLinkWindow,
      kCountShards,
      reported ? PgParam(reportedMac) : PgParam(),
  };
}

}  // namespace

PgResult PostgresBackend::RunIngest(PgConnection& c, const IngestRequest& request) {
  return c.Exec(kIngest, IngestParams(request));
}

int PostgresBackend::Ingest(const IngestRequest& request, IngestResult* result) {
  *result = IngestResult{};
  PgResult done = pool_->Run(kIngest, IngestParams(request));
  if (!done.ok() || done.rows() != 1) {
    NoteError(done.error());
    return kStoreFailed;
  }
  result->runId = done.Int(0, 0);
  result->calSetId = done.Int(0, 1);
  return kStoreOk;
}

int PostgresBackend::IngestMany(const std::vector<IngestRequest>& requests, std::vector<IngestResult>* results) {
  bool ok = pool_->Transaction([&](PgConnection& c) {
    results->assign(requests.size(), IngestResult{});
    for (size_t k = 0; k < requests.size(); ++k) {
      PgResult done = RunIngest(c, requests[k]);
      if (!done.ok() || done.rows() != 1) return done.lost() || done.retry() ? PgOutcome::kRetry : PgOutcome::kFailed;
      (*results)[k].runId = done.Int(0, 0);
      (*results)[k].calSetId = done.Int(0, 1);
    }
    return PgOutcome::kCommit;
  });
  if (!ok) results->assign(requests.size(), IngestResult{});
  return ok ? kStoreOk : kStoreFailed;
}

void PostgresBackend::NoteError(const std::string& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  lastError_ = error;
}

std::string PostgresBackend::LastError() {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastError_;
}

// The database answers, holds this release's schema, and takes writes (a
// server in recovery or a read-only database would refuse every request).
int PostgresBackend::CheckHealth(std::string* error) {
  if (!pool_) {
    *error = "the store is not open";
    return kStoreFailed;
  }
  PgResult read = pool_->Run("SELECT MAX(version), current_setting('transaction_read_only') FROM schema_version");
  if (!read.ok() || read.rows() != 1) {
    *error = "cannot read the store: " + read.error();
    return kStoreFailed;
  }
  if (read.Int(0, 0) != kSchemaVersion) {
    *error = "the store's schema is version " + std::to_string(read.Int(0, 0)) + ", not " +
             std::to_string(kSchemaVersion);
    return kStoreFailed;
  }
  if (read.Text(0, 1) != "off") {
    *error = "the database takes no writes (read-only)";
    return kStoreFailed;
  }
  return kStoreOk;
}

// Run records delivered later, into the PostgreSQL store: each line is
// stored once, whether it arrives on the line protocol, in a record, or
// both, and whichever server receives the record (several may at once).
//
// The record's row in uploaded_records is inserted first: a second
// transaction delivering the same record waits on it (its primary key)
// until the first one ends, then finds it there and stores nothing. A line
// already stored is claimed with its row locked (FOR UPDATE): a concurrent
// record of the same line waits, then passes over it to the next candidate
// or stores its own. SKIP LOCKED would not wait, and would store a second
// copy when the other transaction commits.
#include "testserver/ingest.h"
#include "testserver/postgres_store.h"
#include "testserver/time_text.h"
#include "testserver/upload.h"

namespace {

// $1 record, $2 device, $3 station, $4 raw line, $5..$6 the window, $7 the
// run's end: the nearest line of the window in table ("runs" or
// "cal_sets") is tied to the record.
std::string ClaimLine(const char* table) {
  return std::string("UPDATE ") + table + " SET record_id = $1 WHERE id = (SELECT id FROM " + table +
         " WHERE device_id = $2 AND station_id = $3 AND raw = $4 AND record_id IS NULL AND time_us >= $5 "
         "AND time_us <= $6 ORDER BY abs(time_us - $7), id LIMIT 1 FOR UPDATE) RETURNING id";
}

}  // namespace

int PostgresStore::IngestUploaded(const UploadedRecord& record, UploadResult* result) {
  *result = UploadResult{};
  if (!pool_ || record.recordId.empty()) return kStoreFailed;
  // A line without the frame of a result line is not the station's: the
  // record is refused as a whole (once it is known not to be delivered
  // already, as in the SQLite store).
  std::vector<IngestRequest> requests(record.lines.size());
  bool foreign = false;
  for (size_t k = 0; k < record.lines.size() && !foreign; ++k)
    foreign = !BuildIngest(record.lines[k].raw, record.station, record.end, &requests[k]);
  const PgParam id = PgParam::Bytes(record.recordId);
  PgResult failed;  // the statement that failed, for LastError
  bool noted = false;
  bool ok = pool_->Transaction([&](PgConnection& c) {
    *result = UploadResult{};
    // A lost connection ends the call with the storage status; a deadlock
    // or serialization failure (rolled back by the server) runs it again.
    auto fail = [&](PgResult& statement) {
      PgOutcome outcome = statement.retry() ? PgOutcome::kRetry : PgOutcome::kFailed;
      failed = std::move(statement);
      noted = true;
      return outcome;
    };
    PgResult mine = c.Exec(
        "INSERT INTO uploaded_records(record_id, station_id, received_us, stored, matched) "
        "VALUES ($1, $2, $3, 0, 0) ON CONFLICT (record_id) DO NOTHING RETURNING 1",
        {id, record.station, WallClockUs()});
    if (!mine.ok()) return fail(mine);
    if (mine.rows() == 0) {
      result->known = true;
      return PgOutcome::kRollback;  // nothing written
    }
    if (foreign) return PgOutcome::kFailed;
    int64_t calSet = 0, run = 0;
    bool calStored = false;
    for (size_t k = 0; k < requests.size(); ++k) {
      IngestRequest request = requests[k];
      const bool isCal = request.cal.has_value();
      const uint64_t device = isCal ? request.cal->device : request.run->device;
      PgResult claim = c.Exec(ClaimLine(isCal ? "cal_sets" : "runs"),
                              {id, device, record.station, PgParam::Bytes(record.lines[k].raw),
                               record.start - kUploadMatchWindow, record.end + kUploadMatchWindow, record.end});
      if (!claim.ok()) return fail(claim);
      int64_t line = 0;
      if (claim.rows() == 1) {
        line = claim.Int(0, 0);
        ++result->matched;
      } else {
        // The set of the same record goes with this run.
        if (!isCal) request.calSetBefore = calSet != 0 && calStored ? calSet : 0;
        PgResult stored = RunIngest(c, request);
        if (!stored.ok() || stored.rows() != 1) return fail(stored);
        line = isCal ? stored.Int(0, 1) : stored.Int(0, 0);
        PgResult mark = c.Exec(isCal ? "UPDATE cal_sets SET record_id = $1, uploaded = 1 WHERE id = $2"
                                     : "UPDATE runs SET record_id = $1, uploaded = 1 WHERE id = $2",
                               {id, line});
        if (!mark.ok()) return fail(mark);
        if (isCal) calStored = true;
        ++result->stored;
      }
      if (isCal) calSet = line;
      else run = line;
    }
    // The run had arrived but its calibration line had not: the stored set
    // joins that run.
    if (calStored && run != 0) {
      PgResult link = c.Exec("UPDATE cal_sets SET run_id = $1 WHERE id = $2 AND run_id IS NULL", {run, calSet});
      if (!link.ok()) return fail(link);
      PgResult back = c.Exec("UPDATE runs SET cal_set_id = $2 WHERE id = $1 AND cal_set_id IS NULL", {run, calSet});
      if (!back.ok()) return fail(back);
    }
    PgResult counts = c.Exec("UPDATE uploaded_records SET stored = $2, matched = $3 WHERE record_id = $1",
                             {id, result->stored, result->matched});
    if (!counts.ok()) return fail(counts);
    return PgOutcome::kCommit;
  });
  if (!ok) {
    if (noted) NoteError(failed);
    *result = UploadResult{};
    return kStoreFailed;
  }
  return kStoreOk;
}

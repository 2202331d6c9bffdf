// Run records delivered later: each line is stored once, whether it arrives
// on the line protocol, in a record, or both, and whichever server receives
// the record (several may at once on PostgreSQL). upload.h gives the rule.
//
// The record's row in uploaded_records is inserted first: a second
// transaction delivering the same record waits on it (its primary key)
// until the first one ends, then finds it there and stores nothing. A line
// already stored is claimed with its row locked (WriteSession::LockRows): a
// concurrent record of the same line waits, then passes over it to the next
// candidate or stores its own. SKIP LOCKED would not wait, and would store a
// second copy when the other transaction commits.
#include "testserver/store/ingest.h"
#include "testserver/store/store.h"
#include "testserver/store/upload.h"
#include "testserver/vocabulary/time_text.h"

namespace {

// ?1 record, ?2 device, ?3 station, ?4 raw line, ?5..?6 the window, ?7 the
// run's end: the nearest line of the window in `table` ("runs" or
// "cal_sets") not yet tied to a record is tied to this one.
std::string ClaimLine(const char* table, const char* lock) {
  return std::string("UPDATE ") + table + " SET record_id = ?1 WHERE id = (SELECT id FROM " + table +
         " WHERE device_id = ?2 AND station_id = ?3 AND raw = ?4 AND record_id IS NULL AND time_us >= ?5 "
         "AND time_us <= ?6 ORDER BY abs(time_us - ?7), id LIMIT 1" + lock + ") RETURNING id";
}

}  // namespace

int Store::IngestUploaded(const UploadedRecord& record, UploadResult* result) {
  *result = UploadResult{};
  if (record.recordId.empty()) return kStoreFailed;
  // A line without the frame of a result line is not the station's: the
  // record is refused as a whole (once it is known not to be delivered
  // already).
  std::vector<IngestRequest> requests(record.lines.size());
  bool foreign = false;
  for (size_t k = 0; k < record.lines.size() && !foreign; ++k)
    foreign = !BuildIngest(record.lines[k].raw, record.station, record.end, &requests[k]);
  const SqlValue id = SqlValue::Text(record.recordId);
  const SqlValue station = SqlValue::Int(record.station);
  int code = backend_->Write([&](WriteSession& session) {
    *result = UploadResult{};
    bool mine = false;
    if (!session.Query("INSERT INTO uploaded_records(record_id, station_id, received_us, stored, matched) "
                       "VALUES (?1, ?2, ?3, 0, 0) ON CONFLICT (record_id) DO NOTHING RETURNING 1",
                       {id, station, SqlValue::Int(WallClockUs())}, [&](const RowReader&) {
                         mine = true;
                         return true;
                       }))
      return WriteOutcome::kFailed;
    if (!mine) {
      result->known = true;
      return WriteOutcome::kRollback;  // nothing written
    }
    if (foreign) {
      session.Refuse("record " + record.recordId + " holds a line that is not a result line");
      return WriteOutcome::kFailed;
    }
    int64_t calSet = 0, run = 0;
    bool calStored = false;
    for (size_t k = 0; k < requests.size(); ++k) {
      IngestRequest request = requests[k];
      const bool isCal = request.cal.has_value();
      const uint64_t device = isCal ? request.cal->device : request.run->device;
      int64_t line = 0;
      if (!session.Query(ClaimLine(isCal ? "cal_sets" : "runs", session.LockRows()),
                         {id, SqlValue::U64(device), station, SqlValue::Bytes(record.lines[k].raw),
                          SqlValue::Int(record.start - kUploadMatchWindow),
                          SqlValue::Int(record.end + kUploadMatchWindow), SqlValue::Int(record.end)},
                         [&](const RowReader& row) {
                           line = row.Int(0);
                           return true;
                         }))
        return WriteOutcome::kFailed;
      if (line != 0) {
        ++result->matched;
      } else {
        // The set of the same record goes with this run.
        if (!isCal) request.calSetBefore = calSet != 0 && calStored ? calSet : 0;
        IngestResult stored;
        if (!session.Ingest(request, &stored)) return WriteOutcome::kFailed;
        line = isCal ? stored.calSetId : stored.runId;
        if (!session.Query(std::string("UPDATE ") + (isCal ? "cal_sets" : "runs") +
                               " SET record_id = ?1, uploaded = 1 WHERE id = ?2",
                           {id, SqlValue::Int(line)}, nullptr))
          return WriteOutcome::kFailed;
        if (isCal) calStored = true;
        ++result->stored;
      }
      if (isCal) calSet = line;
      else run = line;
    }
    // The run had arrived but its calibration line had not: the stored set
    // joins that run.
    if (calStored && run != 0) {
      const std::vector<SqlValue> pair = {SqlValue::Int(run), SqlValue::Int(calSet)};
      if (!session.Query("UPDATE cal_sets SET run_id = ?1 WHERE id = ?2 AND run_id IS NULL", pair, nullptr) ||
          !session.Query("UPDATE runs SET cal_set_id = ?2 WHERE id = ?1 AND cal_set_id IS NULL", pair, nullptr))
        return WriteOutcome::kFailed;
    }
    if (!session.Query("UPDATE uploaded_records SET stored = ?2, matched = ?3 WHERE record_id = ?1",
                       {id, SqlValue::Int(result->stored), SqlValue::Int(result->matched)}, nullptr))
      return WriteOutcome::kFailed;
    return WriteOutcome::kCommit;
  });
  if (code != kStoreOk) *result = UploadResult{};
  return code;
}

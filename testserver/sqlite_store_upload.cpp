// Run records delivered later, into the SQLite store: each line is stored
// once, whether it arrives on the line protocol, in a record, or both.
#include "testserver/ingest.h"
#include "testserver/sqlite_store.h"
#include "testserver/time_text.h"
#include "testserver/upload.h"

// Finds a row of table with the same device, station and raw bytes and no record yet, timed within
// the record's span widened by kUploadMatchWindow on both sides. It takes the one closest to
// record.end (lowest id on a tie) and stamps it with the record's id. Returns true with *id 0 when
// none fits and false on a database error. Example: with end 5000, rows at 4990 and 5020, both
// inside the window, are 10 and 20 away, so 4990 is claimed.
bool SqliteStore::ClaimLine(const char* table, const std::string& raw, uint64_t device, uint32_t station,
                            const UploadedRecord& record, int64_t* id) {
  *id = 0;
  // The table name is spliced into the SQL text rather than bound; the callers here pass only
  // cal_sets or runs.
  const std::string sql = std::string("SELECT id FROM ") + table +
                          " WHERE device_id = ?1 AND station_id = ?2 AND raw = ?3 AND record_id IS NULL "
                          "AND time_us >= ?4 AND time_us <= ?5 ORDER BY ABS(time_us - ?6), id LIMIT 1";
  {
    SqliteQuery find(writer_, sql);
    find.BindU64(1, device)
        .Bind(2, static_cast<int64_t>(station))
        .BindBlob(3, raw)
        .Bind(4, record.start - kUploadMatchWindow)
        .Bind(5, record.end + kUploadMatchWindow)
        .Bind(6, record.end);
    const int code = find.Step();
    if (code == SQLITE_DONE) return true;
    if (code != SQLITE_ROW) return false;
    *id = find.Int(0);
  }
  // Because the search requires record_id IS NULL, a stored line is claimed by at most one record.
  SqliteQuery claim(writer_, std::string("UPDATE ") + table + " SET record_id = ?1 WHERE id = ?2");
  return claim.Bind(1, record.recordId).Bind(2, *id).Run();
}

int SqliteStore::IngestUploaded(const UploadedRecord& record, UploadResult* result) {
  std::lock_guard<std::mutex> lock(writeMutex_);
  *result = UploadResult{};
  if (record.recordId.empty()) return kStoreFailed;
  // BEGIN IMMEDIATE takes the write lock at once, so the known-record check and the final insert
  // into uploaded_records cannot interleave with another writer.
  if (writer_.Exec("BEGIN IMMEDIATE") != SQLITE_OK) return kStoreFailed;
  auto ok = [&]() -> bool {
    {
      SqliteQuery known(writer_, "SELECT 1 FROM uploaded_records WHERE record_id = ?1");
      const int code = known.Bind(1, record.recordId).Step();
      // A record delivered before writes nothing; the empty transaction still commits and the call
      // returns kStoreOk with known set.
      if (code == SQLITE_ROW) {
        result->known = true;
        return true;
      }
      if (code != SQLITE_DONE) return false;
    }
    // calSet and run hold the id of the latest calibration line and run line of this record,
    // whether claimed or new; calStored says whether a set was newly inserted.
    int64_t calSet = 0, run = 0;
    bool calStored = false;
    for (const UploadedLine& line : record.lines) {
      IngestRequest request;
      // A line without the frame of a result line is not the station's; the
      // record is refused as a whole.
      if (!BuildIngest(line.raw, record.station, record.end, &request)) return false;
      const bool isCal = request.cal.has_value();
      const uint64_t device = isCal ? request.cal->device : request.run->device;
      int64_t id = 0;
      if (!ClaimLine(isCal ? "cal_sets" : "runs", line.raw, device, record.station, record, &id)) return false;
      if (id != 0) {
        ++result->matched;
      } else {
        if (!EnsureStation(record.station, record.end) || !EnsureDevice(device)) return false;
        if (isCal) {
          if (!InsertCalSet(*request.cal, &id)) return false;
          calStored = true;
        } else {
          // The set of the same record goes with this run.
          if (!InsertRun(*request.run, calSet != 0 && calStored ? calSet : 0, &id)) return false;
        }
        SqliteQuery mark(writer_, std::string("UPDATE ") + (isCal ? "cal_sets" : "runs") +
                                      " SET record_id = ?1, uploaded = 1 WHERE id = ?2");
        if (!mark.Bind(1, record.recordId).Bind(2, id).Run()) return false;
        ++result->stored;
      }
      if (isCal) calSet = id;
      else run = id;
    }
    // The run had arrived but its calibration line had not: the stored set
    // joins that run.
    if (calStored && run != 0) {
      // Example: the run line was claimed but its calibration line was new, so both links are
      // written; the IS NULL guards keep any link already present.
      SqliteQuery link(writer_, "UPDATE cal_sets SET run_id = ?1 WHERE id = ?2 AND run_id IS NULL");
      if (!link.Bind(1, run).Bind(2, calSet).Run()) return false;
      SqliteQuery back(writer_, "UPDATE runs SET cal_set_id = ?2 WHERE id = ?1 AND cal_set_id IS NULL");
      if (!back.Bind(1, run).Bind(2, calSet).Run()) return false;
    }
    SqliteQuery remember(writer_,
                         "INSERT INTO uploaded_records(record_id, station_id, received_us, stored, matched) "
                         "VALUES(?1, ?2, ?3, ?4, ?5)");
    // Remembering the record with its counts makes a repeated delivery come back as known.
    return remember.Bind(1, record.recordId)
        .Bind(2, static_cast<int64_t>(record.station))
        .Bind(3, WallClockUs())
        .Bind(4, static_cast<int64_t>(result->stored))
        .Bind(5, static_cast<int64_t>(result->matched))
        .Run();
  }();
  // Any failure, including the commit, rolls back and zeroes the counts, so the caller never sees
  // partial figures.
  if (!ok || writer_.Exec("COMMIT") != SQLITE_OK) {
    writer_.Exec("ROLLBACK");
    *result = UploadResult{};
    return kStoreFailed;
  }
  return kStoreOk;
}

// Run records delivered later: each line is stored once, whether it arrives
// on the line protocol, in a record, or both, and whichever server receives
// the record (several may at once on PostgreSQL). upload.h gives the rule.
//
// The record's row in uploaded_records is inserted first: a second
// transaction delivering the same record waits on it (its primary key)
// until the first one ends, then finds it there and stores nothing. The
// lines a record may claim are read once per device with their rows locked
// (WriteSession::LockRows): a concurrent record of the same device waits,
// then finds the lines claimed by the first no longer candidates and claims
// others or stores its own. SKIP LOCKED would not wait, and would store a
// second copy when the other transaction commits.
#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "testserver/store/ingest.h"
#include "testserver/store/store.h"
#include "testserver/store/upload.h"
#include "testserver/vocabulary/time_text.h"

namespace {

// The lines of one device that a record may claim: those of its station in
// the window, not yet tied to a record, read once per device and table (and
// locked where the backend locks rows), so that claiming costs a lookup per
// line, not a scan of the device's rows per line.
struct Candidates {
  struct Row {
    int64_t id;
    TimeUs time;
  };
  std::map<std::string, std::vector<Row>> byRaw;
  // The nearest to `end` (then the lowest id), removed; 0 when none.
  int64_t Take(const std::string& raw, TimeUs end) {
    auto found = byRaw.find(raw);
    if (found == byRaw.end() || found->second.empty()) return 0;
    auto& rows = found->second;
    auto distance = [end](const Row& row) { return row.time > end ? row.time - end : end - row.time; };
    auto best = std::min_element(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
      return distance(a) != distance(b) ? distance(a) < distance(b) : a.id < b.id;
    });
    int64_t id = best->id;
    rows.erase(best);
    return id;
  }
};

// ?1 device, ?2 station, ?3..?4 the window.
std::string CandidateQuery(const char* table, const char* lock) {
  return std::string("SELECT id, time_us, raw FROM ") + table +
         " WHERE device_id = ?1 AND station_id = ?2 AND record_id IS NULL AND time_us >= ?3 AND time_us <= ?4" + lock;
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
  if (record.end > WallClockUs() + kRecordAheadLimit) {
    *result = UploadResult{};
    result->refused = "dated " + FormatTime(record.end, false) + ", more than a day ahead of the server's clock";
    return kStoreOk;
  }
  int code = backend_->Write([&](WriteSession& session) {
    *result = UploadResult{};
    TimeUs firstSeen = 0;
    bool anyStation = false;
    if (!session.Query("SELECT MIN(first_seen_us), COUNT(*) FROM stations", {}, [&](const RowReader& row) {
          anyStation = row.Int(1) > 0;
          firstSeen = row.Int(0);
          return true;
        }))
      return WriteOutcome::kFailed;
    if (anyStation) {
      const TimeUs firstDay = firstSeen - ((firstSeen % kMicrosPerDay) + kMicrosPerDay) % kMicrosPerDay;
      if (record.start < firstDay - kUploadMatchWindow) {
        result->refused =
            "dated " + FormatTime(record.start, false) + ", before the store's first day (" + FormatDay(firstDay) + ")";
        return WriteOutcome::kRollback;
      }
    }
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
    std::map<std::pair<bool, uint64_t>, Candidates> candidates;  // (cal, device)
    for (size_t k = 0; k < requests.size(); ++k) {
      IngestRequest request = requests[k];
      const bool isCal = request.cal.has_value();
      const uint64_t device = isCal ? request.cal->device : request.run->device;
      const char* table = isCal ? "cal_sets" : "runs";
      auto [known, fresh] = candidates.try_emplace({isCal, device});
      if (fresh &&
          !session.Query(CandidateQuery(table, session.LockRows()),
                         {SqlValue::U64(device), station, SqlValue::Int(record.start - kUploadMatchWindow),
                          SqlValue::Int(record.end + kUploadMatchWindow)},
                         [&](const RowReader& row) {
                           known->second.byRaw[row.Text(2)].push_back({row.Int(0), row.Int(1)});
                           return true;
                         }))
        return WriteOutcome::kFailed;
      int64_t line = known->second.Take(record.lines[k].raw, record.end);
      if (line != 0 && !session.Query(std::string("UPDATE ") + table + " SET record_id = ?1 WHERE id = ?2",
                                      {id, SqlValue::Int(line)}, nullptr))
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

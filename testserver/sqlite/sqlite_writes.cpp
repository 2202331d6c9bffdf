// The SQLite backend's writes: allocations and ingest, one transaction
// each, every statement reset before its transaction ends.
#include "testserver/sqlite/sqlite_backend.h"

#include "testserver/store/ingest.h"
#include "testserver/vocabulary/time_text.h"

// ON CONFLICT DO NOTHING keeps the first first_seen_us stored, so a later call with an earlier
// time leaves it unchanged.
bool SqliteBackend::EnsureStation(uint32_t station, TimeUs time) {
  SqliteQuery insert(writer_, "INSERT INTO stations(id, first_seen_us) VALUES(?1, ?2) ON CONFLICT(id) DO NOTHING");
  return insert.Bind(1, static_cast<int64_t>(station)).Bind(2, time).Run();
}

// Only the id is inserted; an existing row keeps its counters and first and last run fields.
bool SqliteBackend::EnsureDevice(uint64_t device) {
  SqliteQuery insert(writer_, "INSERT INTO devices(id) VALUES(?1) ON CONFLICT(id) DO NOTHING");
  return insert.BindU64(1, device).Run();
}

// The first report of a MAC wins: a later sighting on another device or at another time is not
// stored.
bool SqliteBackend::NoteSeenMac(uint64_t mac, uint64_t device, TimeUs time) {
  SqliteQuery insert(writer_,
                     "INSERT INTO seen_macs(value, device_id, time_us) VALUES(?1, ?2, ?3) ON CONFLICT(value) DO NOTHING");
  return insert.BindU64(1, mac).BindU64(2, device).Bind(3, time).Run();
}

// Inserts the set, then each point, then raises the device's cal_point_count. It relies on the
// caller's write transaction: a false return leaves earlier rows for the caller to roll back.
bool SqliteBackend::InsertCalSet(const CalSetRecord& cal, int64_t* id) {
  {
    SqliteQuery insert(writer_,
                       "INSERT INTO cal_sets(device_id, station_id, time_us, unparsed, point_count, raw) "
                       "VALUES(?1, ?2, ?3, ?4, ?5, ?6) RETURNING id");
    insert.BindU64(1, cal.device)
        .Bind(2, static_cast<int64_t>(cal.station))
        .Bind(3, cal.time)
        .Bind(4, static_cast<int64_t>(cal.unparsed))
        .Bind(5, static_cast<int64_t>(cal.points.size()))
        .BindBlob(6, cal.raw);
    // RETURNING yields exactly one row with the new id, read before Run finishes the statement.
    if (insert.Step() != SQLITE_ROW) return false;
    *id = insert.Int(0);
    if (!insert.Run()) return false;
  }
  for (const CalPointRow& point : cal.points) {
    SqliteQuery insert(writer_,
                       "INSERT INTO cal_points(set_id, point_index, name, value, text) VALUES(?1, ?2, ?3, ?4, ?5)");
    insert.Bind(1, *id).Bind(2, static_cast<int64_t>(point.index)).Bind(3, point.name);
    // x == x is false only for NaN, and x - x == 0 is false for infinities (inf - inf is NaN), so
    // only finite values go to the value column. For example, +inf fails the second test and is
    // stored as its text.
    bool number = point.hasValue && point.value == point.value && point.value - point.value == 0;
    if (number) {
      insert.Bind(4, point.value).BindNull(5);
    } else {
      // A text point, or a value that is not a finite number (its text as
      // sent, such as "nan").
      insert.BindNull(4).Bind(5, point.text);
    }
    if (!insert.Run()) return false;
  }
  // The device row must already exist (IngestOne ensures it); a set of 4 points adds 4.
  SqliteQuery count(writer_, "UPDATE devices SET cal_point_count = cal_point_count + ?2 WHERE id = ?1");
  return count.BindU64(1, cal.device).Bind(2, static_cast<int64_t>(cal.points.size())).Run();
}

// Inserts the run, updates the day's station counts and the per-step counts, records failing
// steps, updates the device, notes any reported MAC and links a calibration set. It relies on the
// caller's write transaction, and any false return leaves partial rows for the caller's rollback.
bool SqliteBackend::InsertRun(const RunRecord& run, int64_t calSetBefore, int64_t* id) {
  const int64_t station = run.station;
  {
    SqliteQuery insert(writer_,
                       "INSERT INTO runs(device_id, station_id, time_us, kind, passed, unparsed, verdict, step_count, "
                       "raw) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) RETURNING id");
    insert.BindU64(1, run.device)
        .Bind(2, station)
        .Bind(3, run.time)
        .Bind(4, run.kind)
        .Bind(5, static_cast<int64_t>(run.passed))
        .Bind(6, static_cast<int64_t>(run.unparsed))
        .Bind(7, run.verdict)
        .Bind(8, static_cast<int64_t>(run.steps.size()))
        .BindBlob(9, run.raw);
    if (insert.Step() != SQLITE_ROW) return false;
    *id = insert.Int(0);
    if (!insert.Run()) return false;
  }
  // All daily counts for this run use the UTC day of its own time, even when it is uploaded days
  // later.
  const int64_t day = DayOf(run.time);
  {
    SqliteQuery upsert(writer_,
                       "INSERT INTO daily_runs(day, station_id, runs, failures) VALUES(?1, ?2, 1, ?3) "
                       "ON CONFLICT(day, station_id) DO UPDATE SET runs = daily_runs.runs + 1, "
                       "failures = daily_runs.failures + excluded.failures");
    // A failed run adds 1 to failures and a passed run adds 0; runs always adds 1.
    if (!upsert.Bind(1, day).Bind(2, station).Bind(3, static_cast<int64_t>(!run.passed)).Run()) return false;
  }
  // Counts one step occurrence in daily_steps for the run's day, keyed by step name.
  auto count = [&](const std::string& step, bool failed) {
    SqliteQuery upsert(writer_,
                       "INSERT INTO daily_steps(day, step, runs, failures) VALUES(?1, ?2, 1, ?3) "
                       "ON CONFLICT(day, step) DO UPDATE SET runs = daily_steps.runs + 1, "
                       "failures = daily_steps.failures + excluded.failures");
    return upsert.Bind(1, day).Bind(2, step).Bind(3, static_cast<int64_t>(failed)).Run();
  };
  for (const StepRow& step : run.steps) {
    SqliteQuery insert(writer_,
                       "INSERT INTO steps(run_id, row_index, name, level, details) VALUES(?1, ?2, ?3, ?4, ?5)");
    if (!insert.Bind(1, *id).Bind(2, static_cast<int64_t>(step.index)).Bind(3, step.name).Bind(4, step.level)
             .Bind(5, step.details).Run())
      return false;
    // Any level other than exactly "Passed", an empty level included, counts as a failure here and
    // in the yield queries.
    bool failed = step.level != "Passed";
    if (!count(step.name, failed)) return false;
    if (failed) {
      SqliteQuery failure(writer_,
                          "INSERT INTO step_failures(run_id, row_index, time_us, station_id, name, level, details) "
                          "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)");
      if (!failure.Bind(1, *id).Bind(2, static_cast<int64_t>(step.index)).Bind(3, run.time).Bind(4, station)
               .Bind(5, step.name).Bind(6, step.level).Bind(7, step.details).Run())
        return false;
      SqliteQuery text(writer_,
                       "INSERT INTO daily_failures(day, step, level, details, count) VALUES(?1, ?2, ?3, ?4, 1) "
                       "ON CONFLICT(day, step, level, details) DO UPDATE SET count = daily_failures.count + 1");
      if (!text.Bind(1, day).Bind(2, step.name).Bind(3, step.level).Bind(4, step.details).Run()) return false;
    }
  }
  if (!UpdateDevice(run)) return false;
  // A run with no reported MAC is not an error; a MAC found is noted for the device at the run's
  // time.
  if (uint64_t mac = 0; FindReportedMac(run.steps, &mac) && !NoteSeenMac(mac, run.device, run.time)) return false;
  // A nonzero calSetBefore names the set to link. Zero means the nearest unlinked set is searched
  // for.
  int64_t set = calSetBefore;
  if (set == 0) {
    // Finds an unlinked set of the same device and station within kCalLinkWindow either side of
    // the run time, nearest first, ties going to the higher id. For a run at 1000 with sets at 900
    // (id 3) and 1100 (id 7), id 7 is chosen.
    SqliteQuery nearest(writer_,
                        "SELECT id FROM cal_sets WHERE device_id = ?1 AND station_id = ?2 AND run_id IS NULL "
                        "AND time_us >= ?3 AND time_us <= ?4 ORDER BY ABS(time_us - ?5), id DESC LIMIT 1");
    nearest.BindU64(1, run.device).Bind(2, station).Bind(3, run.time - kCalLinkWindow)
        .Bind(4, run.time + kCalLinkWindow).Bind(5, run.time);
    int code = nearest.Step();
    if (code == SQLITE_ROW) set = nearest.Int(0);
    else if (code != SQLITE_DONE) return false;
  }
  if (set != 0) {
    bool linked = false;
    {
      // The link takes only if the set is still unlinked and belongs to the same device and
      // station. The returned row tells whether one changed, so a named set already linked
      // elsewhere is left alone.
      SqliteQuery link(writer_,
                       "UPDATE cal_sets SET run_id = ?1 WHERE id = ?2 AND run_id IS NULL AND device_id = ?3 "
                       "AND station_id = ?4 RETURNING id");
      link.Bind(1, *id).Bind(2, set).BindU64(3, run.device).Bind(4, station);
      int code = link.Step();
      if (code != SQLITE_ROW && code != SQLITE_DONE) return false;
      linked = code == SQLITE_ROW;
      if (!link.Run()) return false;
    }
    // runs.cal_set_id is set only when the set now points at this run, so both sides agree.
    if (linked) {
      SqliteQuery mark(writer_, "UPDATE runs SET cal_set_id = ?2 WHERE id = ?1");
      if (!mark.Bind(1, *id).Bind(2, set).Run()) return false;
    }
  }
  return true;
}

// Runs inside the caller's write transaction. The result is zeroed first, so ids stay 0 for parts
// not inserted.
bool SqliteBackend::IngestOne(const IngestRequest& request, IngestResult* result) {
  *result = IngestResult{};
  // Device, station and time come from the run when there is one, else from the calibration set,
  // else 0.
  uint64_t device = request.run ? request.run->device : request.cal ? request.cal->device : 0;
  uint32_t station = request.run ? request.run->station : request.cal ? request.cal->station : 0;
  TimeUs time = request.run ? request.run->time : request.cal ? request.cal->time : 0;
  // A request with neither a run nor a set skips both ensures, but its ownerless MACs are still
  // updated, with device 0.
  if ((request.run || request.cal) && (!EnsureStation(station, time) || !EnsureDevice(device))) return false;
  // Each MAC gets the device only while it has no owner; one already owned keeps its device.
  for (uint64_t mac : request.ownerlessMacs) {
    SqliteQuery update(writer_, "UPDATE macs SET device_id = ?1 WHERE value = ?2 AND device_id IS NULL");
    if (!update.BindU64(1, device).BindU64(2, mac).Run()) return false;
  }
  // The set is inserted before the run, so a set sent in the same request can be found by
  // InsertRun's nearest search when calSetBefore is 0.
  if (request.cal && !InsertCalSet(*request.cal, &result->calSetId)) return false;
  if (request.run && !InsertRun(*request.run, request.calSetBefore, &result->runId)) return false;
  return true;
}

// The device's first and latest run, and the per-day device counts of its
// first run's day and station, after one more run (which may be older than
// runs already stored: uploads come late).
bool SqliteBackend::UpdateDevice(const RunRecord& run) {
  // Reads the stored first and last run, if any, and works out the next values in C++. It then
  // rewrites the device row and moves the device's daily_devices contribution to its first run's
  // day and station.
  bool known = false;
  int64_t firstTime = 0, firstStation = 0, lastTime = 0;
  bool firstPassed = false, lastPassed = false;
  {
    SqliteQuery read(writer_, "SELECT first_run_us, first_station, first_passed, last_run_us, last_passed "
                              "FROM devices WHERE id = ?1 AND first_run_us IS NOT NULL");
    int code = read.BindU64(1, run.device).Step();
    if (code == SQLITE_ROW) {
      known = true;
      firstTime = read.Int(0);
      firstStation = read.Int(1);
      firstPassed = read.Int(2) != 0;
      lastTime = read.Int(3);
      lastPassed = read.Int(4) != 0;
    } else if (code != SQLITE_DONE) {
      return false;
    }
  }
  const int64_t station = run.station;
  // First run uses a strict <, so an equal time keeps the stored first. Last run uses >=, so an
  // equal time replaces it. With first 100 and last 200, a run at 200 changes only the last.
  bool newFirst = !known || run.time < firstTime;
  bool newLast = !known || run.time >= lastTime;
  int64_t nextFirstTime = newFirst ? run.time : firstTime;
  int64_t nextFirstStation = newFirst ? station : firstStation;
  bool nextFirstPassed = newFirst ? run.passed : firstPassed;
  int64_t nextLastTime = newLast ? run.time : lastTime;
  bool nextLastPassed = newLast ? run.passed : lastPassed;
  {
    SqliteQuery update(writer_, "UPDATE devices SET run_count = run_count + 1, first_run_us = ?2, first_station = ?3, "
                                "first_passed = ?4, last_run_us = ?5, last_passed = ?6 WHERE id = ?1");
    if (!update.BindU64(1, run.device).Bind(2, nextFirstTime).Bind(3, nextFirstStation)
             .Bind(4, static_cast<int64_t>(nextFirstPassed)).Bind(5, nextLastTime)
             .Bind(6, static_cast<int64_t>(nextLastPassed)).Run())
      return false;
  }
  // Device 0 still has its row updated but never enters daily_devices.
  if (run.device == 0) return true;
  auto add = [&](int64_t time, int64_t atStation, int64_t devices, int64_t first, int64_t final) {
    SqliteQuery upsert(writer_,
                       "INSERT INTO daily_devices(day, station_id, devices, first_passed, final_passed) "
                       "VALUES(?1, ?2, ?3, ?4, ?5) ON CONFLICT(day, station_id) DO UPDATE SET "
                       "devices = daily_devices.devices + excluded.devices, "
                       "first_passed = daily_devices.first_passed + excluded.first_passed, "
                       "final_passed = daily_devices.final_passed + excluded.final_passed");
    return upsert.Bind(1, DayOf(time)).Bind(2, atStation).Bind(3, devices).Bind(4, first).Bind(5, final).Run();
  };
  // The old contribution is taken back from the old first run's day and station, then the new one
  // is added. Example: stored first on day 10 at station 5, first passed, last failed; a later
  // passing run adds −1, −1, 0 there, then +1, +1, +1 at the same day and station, so final_passed
  // rises by 1.
  if (known && !add(firstTime, firstStation, -1, -static_cast<int64_t>(firstPassed), -static_cast<int64_t>(lastPassed)))
    return false;
  return add(nextFirstTime, nextFirstStation, 1, nextFirstPassed, nextLastPassed);
}

int SqliteBackend::Ingest(const IngestRequest& request, IngestResult* result) {
  std::lock_guard<std::mutex> lock(writeMutex_);
  if (writer_.Exec("BEGIN IMMEDIATE") != SQLITE_OK) return (Failed(), kStoreFailed);
  // Either a failed ingest or a failed COMMIT rolls back and clears the result, so no id of a
  // rolled-back row is returned.
  if (!IngestOne(request, result) || writer_.Exec("COMMIT") != SQLITE_OK) {
    Failed();
    writer_.Exec("ROLLBACK");
    *result = IngestResult{};
    return kStoreFailed;
  }
  return kStoreOk;
}

// Always returns false after noting the write connection's message.
bool SqliteBackend::Failed() {
  NoteError(writer_.Error());
  return false;
}

// Read and write paths both note errors, so lastError_ has its own mutex rather than either
// connection's.
void SqliteBackend::NoteError(const std::string& error) {
  std::lock_guard<std::mutex> lock(errorMutex_);
  lastError_ = error;
}

std::string SqliteBackend::LastError() {
  std::lock_guard<std::mutex> lock(errorMutex_);
  return lastError_;
}

// Holds writeMutex_, so no write runs between the checks. It fails with a message if the file is
// read-only, fails quick_check, or cannot commit a write.
int SqliteBackend::CheckHealth(std::string* error) {
  std::lock_guard<std::mutex> lock(writeMutex_);
  // sqlite3_db_readonly gives 1 for read-only and -1 for no such database; both count as failures.
  if (sqlite3_db_readonly(writer_.handle(), "main") != 0) {
    *error = "the database can only be read (a read-only file or file system)";
    return kStoreFailed;
  }
  {
    // quick_check's first row is "ok" on a sound file; otherwise its rows describe problems and
    // the first is reported.
    SqliteQuery check(writer_, std::string("PRAGMA quick_check"));
    int code = check.Step();
    if (code != SQLITE_ROW) {
      *error = "its check failed: " + writer_.Error();
      return kStoreFailed;
    }
    std::string verdict = check.Text(0);
    if (verdict != "ok") {
      *error = "it is damaged: " + verdict;
      return kStoreFailed;
    }
  }
  // A write that changes nothing, committed: the file, its log and the
  // directory take writes.
  if (writer_.Exec("BEGIN IMMEDIATE") != SQLITE_OK ||
      writer_.Exec("UPDATE schema_version SET version = version") != SQLITE_OK || writer_.Exec("COMMIT") != SQLITE_OK) {
    *error = "it cannot be written: " + writer_.Error();
    // The rollback's own result is ignored; with no open transaction it simply fails.
    writer_.Exec("ROLLBACK");
    return kStoreFailed;
  }
  return kStoreOk;
}

// All requests go in one transaction: any failed request or COMMIT rolls back everything and
// zeroes every result.
int SqliteBackend::IngestMany(const std::vector<IngestRequest>& requests, std::vector<IngestResult>* results) {
  std::lock_guard<std::mutex> lock(writeMutex_);
  // Results are sized before the transaction, so each IngestOne fills its own slot and an empty
  // request list commits an empty transaction.
  results->assign(requests.size(), IngestResult{});
  if (writer_.Exec("BEGIN IMMEDIATE") != SQLITE_OK) return (Failed(), kStoreFailed);
  for (size_t k = 0; k < requests.size(); ++k) {
    if (!IngestOne(requests[k], &(*results)[k])) {
      Failed();
      writer_.Exec("ROLLBACK");
      results->assign(requests.size(), IngestResult{});
      return kStoreFailed;
    }
  }
  if (writer_.Exec("COMMIT") != SQLITE_OK) {
    Failed();
    writer_.Exec("ROLLBACK");
    results->assign(requests.size(), IngestResult{});
    return kStoreFailed;
  }
  return kStoreOk;
}

// Hands out the next serial or MAC in range in its own write transaction. It returns
// kStoreExhausted when no free value is left and stores *value only on success.
int SqliteBackend::Allocate(bool serial, Range range, uint32_t station, uint64_t device, TimeUs time,
                          uint64_t* value) {
  std::lock_guard<std::mutex> lock(writeMutex_);
  if (writer_.Exec("BEGIN IMMEDIATE") != SQLITE_OK) return (Failed(), kStoreFailed);
  // With nothing yet in range, the search starts at range.first.
  uint64_t next = range.first;
  bool exhausted = false;
  bool ok = [&]() -> bool {
    {
      // Serials start above the highest device id in range that was handed out as a serial. MACs
      // start above the highest value in macs in range.
      SqliteQuery last(writer_, serial ? "SELECT id FROM devices WHERE id >= ?1 AND id <= ?2 AND serial_time_us "
                                         "IS NOT NULL ORDER BY id DESC LIMIT 1"
                                       : "SELECT value FROM macs WHERE value >= ?1 AND value <= ?2 "
                                         "ORDER BY value DESC LIMIT 1");
      last.BindU64(1, range.first).BindU64(2, range.last);
      int code = last.Step();
      // For a range of 100 to 199 with 150 the highest taken, next is 151.
      if (code == SQLITE_ROW) next = last.U64(0) + 1;
      else if (code != SQLITE_DONE) return false;
    }  // reset here, before the transaction ends
    // A value already known on a device (its serial number reported in a
    // result or calibration line, its MAC address in a result line) is
    // never handed out, even though this server did not hand it out.
    for (;;) {
      // next < range.first catches the wrap when the highest value is the largest uint64_t and +1
      // gives 0.
      if (next > range.last || next < range.first) {
        exhausted = true;
        return false;
      }
      // Serials check every device row; MACs check seen_macs, not macs, since the start already
      // lies above the highest allocated MAC.
      SqliteQuery known(writer_, serial ? "SELECT 1 FROM devices WHERE id = ?1"
                                        : "SELECT 1 FROM seen_macs WHERE value = ?1");
      int code = known.BindU64(1, next).Step();
      if (code == SQLITE_DONE) break;
      if (code != SQLITE_ROW) return false;
      // If 151 is already a reported device, 152 is tried, and so on up to range.last.
      ++next;
    }
    if (!EnsureStation(station, time)) return false;
    if (serial) {
      SqliteQuery insert(writer_,
                         "INSERT INTO devices(id, serial_station, serial_time_us) VALUES(?1, ?2, ?3) "
                         "ON CONFLICT(id) DO UPDATE SET serial_station = excluded.serial_station, "
                         "serial_time_us = excluded.serial_time_us");
      return insert.BindU64(1, next).Bind(2, static_cast<int64_t>(station)).Bind(3, time).Run();
    }
    // A MAC can be handed out with device 0; it is then stored with a NULL owner that a later
    // ingest's ownerlessMacs can claim.
    if (device != 0 && !EnsureDevice(device)) return false;
    SqliteQuery insert(writer_, "INSERT INTO macs(value, device_id, station_id, time_us) VALUES(?1, ?2, ?3, ?4)");
    insert.BindU64(1, next);
    if (device != 0) insert.BindU64(2, device);
    else insert.BindNull(2);
    return insert.Bind(3, static_cast<int64_t>(station)).Bind(4, time).Run();
  }();
  // Exhaustion is not a database error, so it is not noted in lastError_.
  if (!ok || writer_.Exec("COMMIT") != SQLITE_OK) {
    if (!exhausted) Failed();
    writer_.Exec("ROLLBACK");
    return exhausted ? kStoreExhausted : kStoreFailed;
  }
  *value = next;
  return kStoreOk;
}

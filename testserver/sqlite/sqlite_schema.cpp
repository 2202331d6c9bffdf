// The SQLite store's schema, its creation, and the in-place upgrade of a
// store written by the first release (tables serials, macs, results,
// calpoints with the raw texts; no version record).
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <tuple>

#include "testserver/sqlite/sqlite_backend.h"
#include "testserver/store/ingest.h"
#include "testserver/vocabulary/hex_text.h"

namespace {

// MAC addresses reported on devices (the "Ethernet MAC" row of their runs),
// whether or not this server handed them out: never handed out again. A
// store without it (written before it existed) gets it at open.
const char* const kSeenMacsTable =
    "CREATE TABLE seen_macs(value INTEGER PRIMARY KEY, device_id INTEGER NOT NULL, time_us INTEGER NOT NULL)";

// Run records delivered by tktest-server upload/import, by the station's
// run identifier (runs.record_id and cal_sets.record_id name the lines each
// one stored or found; uploaded = 1 on the lines it stored).
constexpr const char* kUploadedRecordsTable =
    "CREATE TABLE uploaded_records(record_id TEXT PRIMARY KEY, station_id INTEGER NOT NULL, "
    "received_us INTEGER NOT NULL, stored INTEGER NOT NULL, matched INTEGER NOT NULL)";

// Version 2 to 3: the run records' columns and table.
const char* const kUpgrade2To3[] = {
    "ALTER TABLE runs ADD COLUMN record_id TEXT",
    "ALTER TABLE runs ADD COLUMN uploaded INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE cal_sets ADD COLUMN record_id TEXT",
    "ALTER TABLE cal_sets ADD COLUMN uploaded INTEGER NOT NULL DEFAULT 0",
    kUploadedRecordsTable,
};

// The SQL is kept to what PostgreSQL also accepts, apart from INTEGER
// PRIMARY KEY (SQLite's row identifier) and WITHOUT ROWID (tables kept in
// their primary key's order: one B-tree less to write per row).
const char* const kSchema[] = {
    "CREATE TABLE schema_version(version INTEGER NOT NULL)",
    // Station numbers of the login line ("TKTJ:00001702" is 5890).
    "CREATE TABLE stations(id INTEGER PRIMARY KEY, first_seen_us INTEGER NOT NULL)",
    // Devices by serial number (0: runs before "Serial Number"). serial_*:
    // this server handed the number out. first_*/last_*: the device's
    // earliest and latest run, for the yield figures.
    "CREATE TABLE devices(id INTEGER PRIMARY KEY, serial_station INTEGER, serial_time_us INTEGER, "
    "run_count INTEGER NOT NULL DEFAULT 0, cal_point_count INTEGER NOT NULL DEFAULT 0, "
    "first_run_us INTEGER, first_station INTEGER, first_passed INTEGER, last_run_us INTEGER, last_passed INTEGER)",
    "CREATE INDEX devices_handed ON devices(id) WHERE serial_time_us IS NOT NULL",
    "CREATE INDEX devices_first_run ON devices(first_run_us, first_station, first_passed, last_passed)",
    // MAC addresses; device_id NULL while the device is not known yet.
    "CREATE TABLE macs(value INTEGER PRIMARY KEY, device_id INTEGER, station_id INTEGER NOT NULL, "
    "time_us INTEGER NOT NULL)",
    "CREATE INDEX macs_device ON macs(device_id, value)",
    // One row per "test"/"qtest" request; raw is the line byte for byte;
    // cal_set_id: its calibration set (cal_sets.run_id the other way).
    "CREATE TABLE runs(id INTEGER PRIMARY KEY, device_id INTEGER NOT NULL, station_id INTEGER NOT NULL, "
    "time_us INTEGER NOT NULL, kind TEXT NOT NULL, passed INTEGER NOT NULL, unparsed INTEGER NOT NULL, "
    "verdict TEXT NOT NULL, step_count INTEGER NOT NULL, cal_set_id INTEGER, raw BLOB NOT NULL, record_id TEXT, "
    "uploaded INTEGER NOT NULL DEFAULT 0)",
    "CREATE INDEX runs_time ON runs(time_us)",
    "CREATE INDEX runs_failed ON runs(time_us) WHERE passed = 0",
    "CREATE INDEX runs_device ON runs(device_id, time_us)",
    "CREATE TABLE steps(run_id INTEGER NOT NULL, row_index INTEGER NOT NULL, name TEXT NOT NULL, "
    "level TEXT NOT NULL, details TEXT NOT NULL, PRIMARY KEY(run_id, row_index)) WITHOUT ROWID",
    // One row per "cal" request; run_id: the run it belongs to.
    "CREATE TABLE cal_sets(id INTEGER PRIMARY KEY, device_id INTEGER NOT NULL, station_id INTEGER NOT NULL, "
    "time_us INTEGER NOT NULL, unparsed INTEGER NOT NULL, point_count INTEGER NOT NULL, run_id INTEGER, "
    "raw BLOB NOT NULL, record_id TEXT, uploaded INTEGER NOT NULL DEFAULT 0)",
    "CREATE INDEX cal_sets_device ON cal_sets(device_id, station_id, time_us)",
    "CREATE INDEX cal_sets_time ON cal_sets(time_us)",
    // value NULL: a text point (text), or a value that is not a number
    // (text holds it as sent, e.g. "nan").
    "CREATE TABLE cal_points(set_id INTEGER NOT NULL, point_index INTEGER NOT NULL, name TEXT NOT NULL, "
    "value REAL, text TEXT, PRIMARY KEY(set_id, point_index)) WITHOUT ROWID",
    // Counts per UTC day (time_us / 86400000000): runs per station
    // (failures: runs that did not pass), rows per step name (failures:
    // rows not "Passed"). They keep the yield figures fast on a store of
    // millions of rows.
    "CREATE TABLE daily_runs(day INTEGER NOT NULL, station_id INTEGER NOT NULL, runs INTEGER NOT NULL, "
    "failures INTEGER NOT NULL, PRIMARY KEY(day, station_id)) WITHOUT ROWID",
    // Devices per UTC day and station of their first run (device 0 is not
    // one), with how many passed their first and their latest run.
    "CREATE TABLE daily_devices(day INTEGER NOT NULL, station_id INTEGER NOT NULL, devices INTEGER NOT NULL, "
    "first_passed INTEGER NOT NULL, final_passed INTEGER NOT NULL, PRIMARY KEY(day, station_id)) WITHOUT ROWID",
    "CREATE TABLE daily_steps(day INTEGER NOT NULL, step TEXT NOT NULL, runs INTEGER NOT NULL, "
    "failures INTEGER NOT NULL, PRIMARY KEY(day, step)) WITHOUT ROWID",
    // The texts of the rows that did not pass, counted per day.
    "CREATE TABLE daily_failures(day INTEGER NOT NULL, step TEXT NOT NULL, level TEXT NOT NULL, "
    "details TEXT NOT NULL, count INTEGER NOT NULL, PRIMARY KEY(day, step, level, details)) WITHOUT ROWID",
    // The rows that did not pass, with their run's time, for the failure
    // texts of the yield by step.
    "CREATE TABLE step_failures(run_id INTEGER NOT NULL, row_index INTEGER NOT NULL, time_us INTEGER NOT NULL, "
    "station_id INTEGER NOT NULL, name TEXT NOT NULL, level TEXT NOT NULL, details TEXT NOT NULL, "
    "PRIMARY KEY(run_id, row_index)) WITHOUT ROWID",
    "CREATE INDEX step_failures_time ON step_failures(time_us)",
    kSeenMacsTable,
    kUploadedRecordsTable,
};

bool Exists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

uint32_t StationNumber(const std::string& text) {
  uint32_t value = 0;
  if (text.size() != 8) return 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else return 0;
    value = value * 16 + static_cast<uint32_t>(digit);
  }
  return value;
}

}  // namespace

std::string SqliteBackend::BackupPath(const std::string& db) {
  std::string path = db + ".release1";
  for (int n = 2; Exists(path); ++n) path = db + ".release1." + std::to_string(n);
  return path;
}

int SqliteBackend::Open(const std::string& db, std::string* error) {
  std::lock_guard<std::mutex> lock(writeMutex_);
  if (writer_.Open(db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX) != SQLITE_OK) {
    *error = writer_.Error();
    return kStoreFailed;
  }
  if (writer_.Exec("PRAGMA journal_mode=WAL") != SQLITE_OK || writer_.Exec("PRAGMA synchronous=FULL") != SQLITE_OK) {
    *error = writer_.Error();
    return kStoreFailed;
  }
  int version = 0;
  if (writer_.HasTable("schema_version")) {
    SqliteQuery read(writer_, std::string("SELECT MAX(version) FROM schema_version"));
    if (read.Step() == SQLITE_ROW) version = static_cast<int>(read.Int(0));
  } else if (writer_.HasTable("results")) {
    version = 1;
  }
  if (version > kSchemaVersion) {
    *error = "the store was written by a newer release (schema " + std::to_string(version) + ")";
    return kStoreFailed;
  }
  if (version == 1 && UpgradeFromRelease1(db, error) != kStoreOk) return kStoreFailed;
  if (version == 2 && UpgradeFrom2(error) != kStoreOk) return kStoreFailed;
  if (version == 0 && CreateSchema() != kStoreOk) {
    *error = "cannot create the schema: " + writer_.Error();
    return kStoreFailed;
  }
  if (EnsureSeenMacs(error) != kStoreOk) return kStoreFailed;
  if (reader_.Open(db, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX) != SQLITE_OK) {
    *error = reader_.Error();
    return kStoreFailed;
  }
  return kStoreOk;
}

int SqliteBackend::EnsureSeenMacs(std::string* error) {
  if (writer_.HasTable("seen_macs")) return kStoreOk;
  if (writer_.Exec("BEGIN IMMEDIATE") != SQLITE_OK) {
    // A store that can only be read keeps what it has (its queries need no
    // such table, and the health check refuses to serve from it). Any other
    // store must not open without it: its MAC allocations would all fail.
    if (sqlite3_db_readonly(writer_.handle(), "main") != 0) return kStoreOk;
    *error = "cannot add the table of reported MAC addresses: " + writer_.Error();
    return kStoreFailed;
  }
  auto fail = [&] {
    *error = "cannot add the table of reported MAC addresses: " + writer_.Error();
    writer_.Exec("ROLLBACK");
    return kStoreFailed;
  };
  if (writer_.HasTable("seen_macs")) return writer_.Exec("COMMIT") == SQLITE_OK ? kStoreOk : fail();
  if (writer_.Exec(kSeenMacsTable) != SQLITE_OK) return fail();
  {
    SqliteQuery rows(writer_, std::string("SELECT r.device_id, r.time_us, s.row_index, s.name, s.details FROM steps s "
                                          "JOIN runs r ON r.id = s.run_id WHERE s.name = 'Ethernet MAC'"));
    int code;
    while ((code = rows.Step()) == SQLITE_ROW) {
      StepRow step;
      step.name = rows.Text(3);
      step.details = rows.Text(4);
      uint64_t mac = 0;
      if (FindReportedMac({step}, &mac) && !NoteSeenMac(mac, rows.U64(0), rows.Int(1))) return fail();
    }
    if (code != SQLITE_DONE) return fail();
  }
  return writer_.Exec("COMMIT") == SQLITE_OK ? kStoreOk : fail();
}

int SqliteBackend::SchemaVersionOnDisk(int* version) {
  std::lock_guard<std::mutex> lock(readMutex_);
  SqliteQuery read(reader_, std::string("SELECT MAX(version) FROM schema_version"));
  if (read.Step() != SQLITE_ROW) return kStoreFailed;
  *version = static_cast<int>(read.Int(0));
  return kStoreOk;
}

int SqliteBackend::CreateSchema() {
  if (writer_.Exec("BEGIN IMMEDIATE") != SQLITE_OK) return kStoreFailed;
  // Another process may have created it meanwhile.
  if (writer_.HasTable("schema_version")) return writer_.Exec("COMMIT") == SQLITE_OK ? kStoreOk : kStoreFailed;
  for (const char* sql : kSchema) {
    if (writer_.Exec(sql) != SQLITE_OK) {
      writer_.Exec("ROLLBACK");
      return kStoreFailed;
    }
  }
  SqliteQuery version(writer_, std::string("INSERT INTO schema_version(version) VALUES(?1)"));
  if (!version.Bind(1, static_cast<int64_t>(kSchemaVersion)).Run() || writer_.Exec("COMMIT") != SQLITE_OK) {
    writer_.Exec("ROLLBACK");
    return kStoreFailed;
  }
  return kStoreOk;
}

int SqliteBackend::UpgradeFrom2(std::string* error) {
  if (writer_.Exec("BEGIN IMMEDIATE") != SQLITE_OK) {
    *error = writer_.Error();
    return kStoreFailed;
  }
  // Another process may have upgraded it meanwhile.
  {
    SqliteQuery read(writer_, std::string("SELECT MAX(version) FROM schema_version"));
    if (read.Step() == SQLITE_ROW && read.Int(0) >= 3) {
      read.Reset();
      return writer_.Exec("COMMIT") == SQLITE_OK ? kStoreOk : kStoreFailed;
    }
  }
  for (const char* sql : kUpgrade2To3) {
    if (writer_.Exec(sql) != SQLITE_OK) {
      *error = "upgrade to schema 3 failed: " + writer_.Error() + "; the store is unchanged";
      writer_.Exec("ROLLBACK");
      return kStoreFailed;
    }
  }
  SqliteQuery version(writer_, std::string("INSERT INTO schema_version(version) VALUES(3)"));
  if (!version.Run() || writer_.Exec("COMMIT") != SQLITE_OK) {
    *error = "upgrade to schema 3 failed: " + writer_.Error();
    writer_.Exec("ROLLBACK");
    return kStoreFailed;
  }
  return kStoreOk;
}

int SqliteBackend::UpgradeFromRelease1(const std::string& path, std::string* error) {
  // A complete copy first (the first release's write-ahead log included).
  std::string backup = BackupPath(path);
  {
    SqliteQuery copy(writer_, std::string("VACUUM INTO ?1"));
    if (!copy.Bind(1, backup).Run()) {
      *error = "cannot keep a copy of the store in " + backup + ": " + writer_.Error();
      return kStoreFailed;
    }
  }
  if (writer_.Exec("BEGIN IMMEDIATE") != SQLITE_OK) {
    *error = writer_.Error();
    return kStoreFailed;
  }
  auto fail = [&](const std::string& what) {
    *error = "upgrade failed (" + what + "): " + writer_.Error() + "; the store is unchanged, a copy is in " + backup;
    writer_.Exec("ROLLBACK");
    return kStoreFailed;
  };
  if (writer_.HasTable("schema_version")) return writer_.Exec("COMMIT") == SQLITE_OK ? kStoreOk : fail("commit");
  for (const char* table : {"serials", "macs", "results", "calpoints"}) {
    if (!writer_.HasTable(table)) {
      if (writer_.Exec(std::string("CREATE TABLE ") + table + "(dummy INTEGER)") != SQLITE_OK) return fail(table);
    }
    if (writer_.Exec(std::string("ALTER TABLE ") + table + " RENAME TO release1_" + table) != SQLITE_OK)
      return fail(table);
  }
  for (const char* sql : {"DROP INDEX IF EXISTS results_device", "DROP INDEX IF EXISTS calpoints_device"})
    if (writer_.Exec(sql) != SQLITE_OK) return fail("indexes");
  for (const char* sql : kSchema)
    if (writer_.Exec(sql) != SQLITE_OK) return fail(sql);

  {
    SqliteQuery serials(writer_, std::string("SELECT value, station, time FROM release1_serials ORDER BY value"));
    while (serials.Step() == SQLITE_ROW) {
      uint32_t station = StationNumber(serials.Text(1));
      TimeUs time = serials.Int(2) * 1000000;
      if (!EnsureStation(station, time)) return fail("stations");
      SqliteQuery insert(writer_, std::string("INSERT INTO devices(id, serial_station, serial_time_us) "
                                              "VALUES(?1, ?2, ?3)"));
      if (!insert.Bind(1, serials.Int(0)).Bind(2, static_cast<int64_t>(station)).Bind(3, time).Run())
        return fail("serials");
    }
  }
  {
    SqliteQuery macs(writer_, std::string("SELECT value, device, station, time FROM release1_macs ORDER BY value"));
    while (macs.Step() == SQLITE_ROW) {
      uint32_t station = StationNumber(macs.Text(2));
      TimeUs time = macs.Int(3) * 1000000;
      if (!EnsureStation(station, time)) return fail("stations");
      if (!macs.IsNull(1) && !EnsureDevice(macs.U64(1))) return fail("devices");
      SqliteQuery insert(writer_, std::string("INSERT INTO macs(value, device_id, station_id, time_us) "
                                              "VALUES(?1, ?2, ?3, ?4)"));
      insert.Bind(1, macs.Int(0));
      if (macs.IsNull(1)) insert.BindNull(2);
      else insert.Bind(2, macs.Int(1));
      if (!insert.Bind(3, static_cast<int64_t>(station)).Bind(4, time).Run()) return fail("macs");
    }
  }
  // Runs and calibration sets go in in the order they came, through the
  // ingest path. One "cal" request stored its points under consecutive ids
  // with one time; a set is linked to the run of its device and station
  // that follows it.
  struct Event {
    int64_t time;
    int order;      // a set before a run of the same second
    int64_t id;
    std::string line;
    uint64_t device;
    uint32_t station;
  };
  std::vector<Event> events;
  {
    SqliteQuery results(writer_, std::string("SELECT id, device, station, time, kind, body FROM release1_results"));
    while (results.Step() == SQLITE_ROW) {
      std::string line = results.Text(4) + " 0x" + DeviceDigits(results.U64(1), false) + " {" + results.Text(5) + "}";
      events.push_back(Event{results.Int(3), 1, results.Int(0), std::move(line), results.U64(1),
                             StationNumber(results.Text(2))});
    }
  }
  {
    SqliteQuery points(writer_,
                       std::string("SELECT id, device, station, time, point FROM release1_calpoints ORDER BY id"));
    Event current{0, 0, 0, "", 0, 0};
    std::string stationText, body;
    bool open = false;
    auto flush = [&] {
      if (!open) return;
      current.line = "cal 0x" + DeviceDigits(current.device, false) + " {" + body + "}";
      events.push_back(current);
      open = false;
    };
    while (points.Step() == SQLITE_ROW) {
      bool same = open && points.U64(1) == current.device && points.Text(2) == stationText &&
                  points.Int(3) == current.time && points.Int(0) == current.id + 1;
      if (!same) {
        flush();
        current = Event{points.Int(3), 0, points.Int(0), "", points.U64(1), StationNumber(points.Text(2))};
        stationText = points.Text(2);
        body = points.Text(4);
        open = true;
      } else {
        current.id = points.Int(0);
        body += ";" + points.Text(4);
      }
    }
    flush();
  }
  std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
    return std::tie(a.time, a.order, a.id) < std::tie(b.time, b.order, b.id);
  });
  std::map<std::pair<uint64_t, uint32_t>, int64_t> waiting;  // set waiting for its run
  for (const Event& event : events) {
    IngestRequest request;
    if (!BuildIngest(event.line, event.station, event.time * 1000000, &request)) return fail("an old line");
    auto key = std::make_pair(event.device, event.station);
    if (!EnsureStation(event.station, event.time * 1000000) || !EnsureDevice(event.device)) return fail("devices");
    if (request.cal) {
      int64_t id = 0;
      if (!InsertCalSet(*request.cal, &id)) return fail("calibration points");
      waiting[key] = id;
    } else {
      auto found = waiting.find(key);
      int64_t before = found != waiting.end() ? found->second : 0;
      if (found != waiting.end()) waiting.erase(found);
      int64_t id = 0;
      if (!InsertRun(*request.run, before, &id)) return fail("results");
    }
  }
  for (const char* table : {"serials", "macs", "results", "calpoints"})
    if (writer_.Exec(std::string("DROP TABLE release1_") + table) != SQLITE_OK) return fail("old tables");
  SqliteQuery version(writer_, std::string("INSERT INTO schema_version(version) VALUES(?1)"));
  if (!version.Bind(1, static_cast<int64_t>(kSchemaVersion)).Run()) return fail("version");
  if (writer_.Exec("COMMIT") != SQLITE_OK) return fail("commit");
  return kStoreOk;
}

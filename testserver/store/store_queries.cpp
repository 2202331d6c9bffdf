// The store's queries, once for both databases: each inside one read
// snapshot of the backend, every statement checked to its end. A read error
// anywhere fails the whole call with an empty answer.
#include <cmath>
#include <cstdlib>
#include <limits>

#include "testserver/store/store.h"

namespace {

// Answers the store's read queries through StoreBackend::Read, building SQL once for both
// databases and turning rows into the record types. Each query's body resets its output first,
// because a backend may run the body again after a lost connection, and the output is cleared
// again when the read fails. Shared helpers keep the column order in step: kSummaryColumns with
// ReadSummary, and ReadStep and ReadPoint reading from a given column. The streaming exports and
// ReadQuery hand rows straight to the caller, so they refuse a second run of their body once any
// row has gone out.
constexpr TimeUs kEarliest = std::numeric_limits<TimeUs>::min();
constexpr TimeUs kLatest = std::numeric_limits<TimeUs>::max();

// The WHERE terms of a run filter on the table `t` (runs r, or cal_sets c,
// where failedOnly does not apply): since and until, then station and device
// when the filter has them.
std::string FilterWhere(const RunFilter& filter, const char* t, std::vector<SqlValue>* params) {
  const std::string table = t;
  *params = {SqlValue::Int(filter.since.value_or(kEarliest)), SqlValue::Int(filter.until.value_or(kLatest))};
  std::string where = " WHERE " + table + ".time_us >= ?1 AND " + table + ".time_us < ?2";
  // Only runs have a passed column, so failedOnly is ignored for cal_sets.
  if (filter.failedOnly && table == "r") where += " AND r.passed = 0";  // the partial index's own term
  if (filter.station) {
    // Numbered from the parameter count so far: a station alone is ?3, a device alone is ?3, and
    // with both the station is ?3 and the device ?4.
    params->push_back(SqlValue::Int(*filter.station));
    where += " AND " + table + ".station_id = ?" + std::to_string(params->size());
  }
  if (filter.device) {
    params->push_back(SqlValue::U64(*filter.device));
    where += " AND " + table + ".device_id = ?" + std::to_string(params->size());
  }
  return where;
}

// Twelve columns, 0 through 11, in the order ReadSummary reads them; a run without a calibration
// set reads calSetId 0.
const char kSummaryColumns[] =
    "r.id, r.device_id, r.station_id, r.time_us, r.kind, r.passed, r.unparsed, r.verdict, r.step_count, "
    "COALESCE(r.cal_set_id, 0), r.uploaded, r.record_id";
// The column after them (raw, where a query reads it).
constexpr int kAfterSummary = 12;

RunSummary ReadSummary(const RowReader& row) {
  RunSummary run;
  run.id = row.Int(0);
  run.device = row.U64(1);
  run.station = static_cast<uint32_t>(row.Int(2));
  run.time = row.Int(3);
  run.kind = row.Text(4);
  run.passed = row.Int(5) != 0;
  run.unparsed = row.Int(6) != 0;
  run.verdict = row.Text(7);
  run.stepCount = static_cast<int>(row.Int(8));
  run.calSetId = row.Int(9);
  run.uploaded = row.Int(10) != 0;
  run.recordId = row.Text(11);  // "" when no record named it
  return run;
}

StepRow ReadStep(const RowReader& row, int at) {
  return StepRow{static_cast<int>(row.Int(at)), row.Text(at + 1), row.Text(at + 2), row.Text(at + 3)};
}

// point_index, name, value, text from column `at` on. A value that is not a
// finite number is kept as its text ("nan") and read back as that number.
CalPointRow ReadPoint(const RowReader& row, int at) {
  CalPointRow point;
  point.index = static_cast<int>(row.Int(at));
  point.name = row.Text(at + 1);
  // A stored number comes back as its value. Otherwise the text column is read, and it becomes a
  // value again only if strtod consumes it whole, it has no leading blank and it is not finite. So
  // "nan" returns as NaN, while a text point "5" stays text.
  if (!row.IsNull(at + 2)) {
    point.hasValue = true;
    point.value = row.Real(at + 2);
  } else {
    point.text = row.Text(at + 3);
    char* end = nullptr;
    double value = strtod(point.text.c_str(), &end);
    if (!point.text.empty() && point.text[0] != ' ' && end == point.text.c_str() + point.text.size() &&
        !std::isfinite(value)) {
      point.hasValue = true;
      point.value = value;
    }
  }
  return point;
}

// The set set->id with its points; *found false when there is no such set.
bool ReadCalSet(ReadSession& session, CalSet* set, bool* found) {
  *found = false;
  // The set row's sink returns false after the first row, which stops the statement without
  // failing it.
  if (!session.Query("SELECT device_id, station_id, time_us, unparsed, COALESCE(run_id, 0), raw, uploaded "
                     "FROM cal_sets WHERE id = ?1",
                     {SqlValue::Int(set->id)}, [&](const RowReader& row) {
                       *found = true;
                       set->device = row.U64(0);
                       set->station = static_cast<uint32_t>(row.Int(1));
                       set->time = row.Int(2);
                       set->unparsed = row.Int(3) != 0;
                       set->runId = row.Int(4);
                       set->raw = row.Text(5);
                       set->uploaded = row.Int(6) != 0;
                       return false;
                     }))
    return false;
  // No such set is not an error: the call returns true with *found false and reads no points.
  if (!*found) return true;
  return session.Query("SELECT point_index, name, value, text FROM cal_points WHERE set_id = ?1 ORDER BY point_index",
                       {SqlValue::Int(set->id)}, [&](const RowReader& row) {
                         set->points.push_back(ReadPoint(row, 0));
                         return true;
                       });
}

}  // namespace

int Store::ListRuns(const RunFilter& filter, std::vector<RunSummary>* runs) {
  int code = backend_->Read([&](ReadSession& session) {
    // Clearing inside the body keeps a rerun after a lost connection from appending to the rows of
    // the first try.
    runs->clear();
    std::vector<SqlValue> params;
    std::string sql = std::string("SELECT ") + kSummaryColumns + " FROM runs r" + FilterWhere(filter, "r", &params) +
                      " ORDER BY r.time_us DESC, r.id DESC";
    // The limit takes the next parameter number after the filter's, e.g. ?3 when there is no
    // station or device.
    if (filter.limit > 0) {
      params.push_back(SqlValue::Int(static_cast<int64_t>(filter.limit)));
      sql += " LIMIT ?" + std::to_string(params.size());
    }
    return session.Query(sql, params, [&](const RowReader& row) {
      runs->push_back(ReadSummary(row));
      return true;
    });
  });
  // Rows of a failed read are dropped, so the caller never sees a partial list.
  if (code != kStoreOk) runs->clear();
  return code;
}

int Store::GetRun(int64_t id, RunDetail* run) {
  bool found = false;
  int code = backend_->Read([&](ReadSession& session) {
    *run = RunDetail{};
    found = false;
    // raw is read as the column after the twelve summary columns (kAfterSummary).
    if (!session.Query(std::string("SELECT ") + kSummaryColumns + ", r.raw FROM runs r WHERE r.id = ?1",
                       {SqlValue::Int(id)}, [&](const RowReader& row) {
                         found = true;
                         run->summary = ReadSummary(row);
                         run->raw = row.Text(kAfterSummary);
                         return false;
                       }))
      return false;
    // An absent run still ends the snapshot with true; found then turns the call into
    // kStoreNotFound.
    if (!found) return true;
    if (!session.Query("SELECT row_index, name, level, details FROM steps WHERE run_id = ?1 ORDER BY row_index",
                       {SqlValue::Int(id)}, [&](const RowReader& row) {
                         run->steps.push_back(ReadStep(row, 0));
                         return true;
                       }))
      return false;
    // calSetId 0 comes from the COALESCE and means no linked set. A linked set that is not found
    // leaves run->cal as RunDetail{} set it.
    if (run->summary.calSetId == 0) return true;
    CalSet set;
    set.id = run->summary.calSetId;
    bool setFound = false;
    if (!ReadCalSet(session, &set, &setFound)) return false;
    if (setFound) run->cal = std::move(set);
    return true;
  });
  if (code != kStoreOk) {
    *run = RunDetail{};
    return code;
  }
  return found ? kStoreOk : kStoreNotFound;
}

int Store::ExportSteps(const RunFilter& filter, const std::function<bool(const StepExportRow&)>& sink) {
  bool delivered = false;
  return backend_->Read([&](ReadSession& session) {
    // Rows already handed out cannot be taken back: a snapshot taken again
    // after a lost connection fails instead of repeating them.
    if (delivered) return false;
    std::vector<SqlValue> params;
    std::string sql = "SELECT r.id, r.device_id, r.station_id, r.time_us, r.kind, s.row_index, s.name, s.level, "
                      "s.details FROM runs r JOIN steps s ON s.run_id = r.id" +
                      FilterWhere(filter, "r", &params) + " ORDER BY r.time_us, r.id, s.row_index";
    // Only runs with at least one step appear, because the JOIN needs a steps row. The last
    // argument asks the backend to stream the rows.
    return session.Query(
        sql, params,
        [&](const RowReader& row) {
          StepExportRow out;
          out.runId = row.Int(0);
          out.device = row.U64(1);
          out.station = static_cast<uint32_t>(row.Int(2));
          out.time = row.Int(3);
          out.kind = row.Text(4);
          out.step = ReadStep(row, 5);
          delivered = true;
          // A false from the caller's sink stops the statement, and the call still counts as
          // success.
          return sink(out);
        },
        true);
  });
}

int Store::ExportCalPoints(const RunFilter& filter, const std::function<bool(const CalPointExportRow&)>& sink) {
  bool delivered = false;
  return backend_->Read([&](ReadSession& session) {
    // Same guard as ExportSteps: a repeated body after rows were handed out fails rather than
    // repeating them.
    if (delivered) return false;
    std::vector<SqlValue> params;
    // The filter applies to cal_sets, so failedOnly has no effect, and a set not linked to a run
    // reports runId 0.
    std::string sql = "SELECT c.id, COALESCE(c.run_id, 0), c.device_id, c.station_id, c.time_us, p.point_index, "
                      "p.name, p.value, p.text FROM cal_sets c JOIN cal_points p ON p.set_id = c.id" +
                      FilterWhere(filter, "c", &params) + " ORDER BY c.time_us, c.id, p.point_index";
    return session.Query(
        sql, params,
        [&](const RowReader& row) {
          CalPointExportRow out;
          out.setId = row.Int(0);
          out.runId = row.Int(1);
          out.device = row.U64(2);
          out.station = static_cast<uint32_t>(row.Int(3));
          out.time = row.Int(4);
          out.point = ReadPoint(row, 5);
          delivered = true;
          return sink(out);
        },
        true);
  });
}

int Store::ListDevices(std::vector<DeviceSummary>* devices) {
  int code = backend_->Read([&](ReadSession& session) {
    devices->clear();
    // A set serial_time_us means a serial was handed out. The subquery takes each device's highest
    // MAC value, which is NULL when it has none.
    return session.Query("SELECT d.id, d.serial_time_us IS NOT NULL, "
                         "(SELECT MAX(m.value) FROM macs m WHERE m.device_id = d.id), d.run_count, "
                         "d.cal_point_count FROM devices d ORDER BY d.id",
                         {}, [&](const RowReader& row) {
                           DeviceSummary device;
                           device.id = row.U64(0);
                           device.serialHandedOut = row.Int(1) != 0;
                           // lastMac stays at its default for a device without MACs.
                           if (!row.IsNull(2)) device.lastMac = row.U64(2);
                           device.runs = row.Int(3);
                           device.calPoints = row.Int(4);
                           devices->push_back(device);
                           return true;
                         });
  });
  if (code != kStoreOk) devices->clear();
  return code;
}

int Store::GetDevice(uint64_t id, DeviceHistory* device) {
  bool found = false;
  // Built once and bound to every statement below.
  const std::vector<SqlValue> key = {SqlValue::U64(id)};
  int code = backend_->Read([&](ReadSession& session) {
    *device = DeviceHistory{};
    device->id = id;
    found = false;
    // Whether the device exists is decided by its devices row alone; the later statements run only
    // when that row is there.
    if (!session.Query("SELECT serial_station, serial_time_us FROM devices WHERE id = ?1", key,
                       [&](const RowReader& row) {
                         found = true;
                         // serial_station is read only when serial_time_us is set.
                         if (!row.IsNull(1)) {
                           device->serialHandedOut = true;
                           device->serialStation = static_cast<uint32_t>(row.Int(0));
                           device->serialTime = row.Int(1);
                         }
                         return false;
                       }))
      return false;
    if (!found) return true;
    if (!session.Query("SELECT value, station_id, time_us FROM macs WHERE device_id = ?1 ORDER BY value", key,
                       [&](const RowReader& row) {
                         device->macs.push_back(MacRecord{row.U64(0), static_cast<uint32_t>(row.Int(1)), row.Int(2)});
                         return true;
                       }))
      return false;
    if (!session.Query(std::string("SELECT ") + kSummaryColumns +
                           ", r.raw FROM runs r WHERE r.device_id = ?1 ORDER BY r.time_us, r.id",
                       key, [&](const RowReader& row) {
                         device->runs.push_back(StoredRun{ReadSummary(row), row.Text(kAfterSummary)});
                         return true;
                       }))
      return false;
    // Set ids are gathered first, in time order, and each set is then read with ReadCalSet's own
    // statements.
    std::vector<int64_t> sets;
    if (!session.Query("SELECT id FROM cal_sets WHERE device_id = ?1 ORDER BY time_us, id", key,
                       [&](const RowReader& row) {
                         sets.push_back(row.Int(0));
                         return true;
                       }))
      return false;
    for (int64_t setId : sets) {
      CalSet set;
      set.id = setId;
      bool setFound = false;
      if (!ReadCalSet(session, &set, &setFound)) return false;
      // A set whose row is not found is skipped rather than failing the call.
      if (setFound) device->calSets.push_back(std::move(set));
    }
    return true;
  });
  // On failure the output is reset, but it keeps the requested id.
  if (code != kStoreOk) {
    *device = DeviceHistory{};
    device->id = id;
    return code;
  }
  return found ? kStoreOk : kStoreNotFound;
}

int Store::ListSerials(std::vector<uint64_t>* serials) {
  int code = backend_->Read([&](ReadSession& session) {
    serials->clear();
    // Lists only devices with serial_time_us set, in id order.
    return session.Query("SELECT id FROM devices WHERE serial_time_us IS NOT NULL ORDER BY id", {},
                         [&](const RowReader& row) {
                           serials->push_back(row.U64(0));
                           return true;
                         });
  });
  if (code != kStoreOk) serials->clear();
  return code;
}

int Store::ReadQuery(const std::string& sql, const std::vector<SqlValue>& params,
                     const std::function<bool(const SqlRow&)>& sink) {
  bool delivered = false;
  return backend_->Read([&](ReadSession& session) {
    if (delivered) return false;
    SqlRow values;
    return session.Query(sql, params, [&](const RowReader& row) {
      // One row vector is reused for every row and resized to the statement's column count.
      values.resize(static_cast<size_t>(row.Columns()));
      // Value converts each column as its type says, so the sink gets NULL, integer, real or text.
      for (int c = 0; c < row.Columns(); ++c) values[static_cast<size_t>(c)] = row.Value(c);
      delivered = true;
      return sink(values);
    });
  });
}

// PostgreSQL storage for the test server. Texts that come from stations are
// kept as bytea: PostgreSQL's text must be valid in the database's encoding
// and cannot hold NUL, and a station's line is kept byte for byte.
//
// Serial numbers and MAC addresses come from one PostgreSQL sequence per
// range. nextval never returns a value twice, whichever server asks, and it
// holds no lock until the end of the transaction, so concurrent
// allocations share the disk's flushes (group commit) instead of queueing
// behind each other's. The allocated value is inserted in the same
// transaction, committed before the reply; the commit's flush also makes
// the sequence's advance durable (its log record comes first). A crash may
// leave a gap (values taken by transactions that never committed, or the
// sequence's look-ahead), never a repeat. A value that the store already
// knows (a device reported under its own serial number, a range that was
// used before this sequence existed) is skipped.
#include "testserver/postgres_store.h"

#include <ctime>

namespace {

constexpr int kPoolSize = 16;
constexpr int64_t kSchemaLock = 0x746B7473;  // advisory lock of the schema set-up

int64_t Now() { return static_cast<int64_t>(time(nullptr)); }

const char* const kSchema[] = {
    "CREATE TABLE IF NOT EXISTS serials(value BIGINT PRIMARY KEY, station TEXT NOT NULL, time BIGINT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS macs(value BIGINT PRIMARY KEY, device BIGINT, station TEXT NOT NULL, "
    "time BIGINT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS results(id BIGSERIAL PRIMARY KEY, device BIGINT NOT NULL, station TEXT NOT NULL, "
    "time BIGINT NOT NULL, kind TEXT NOT NULL, body BYTEA NOT NULL)",
    "CREATE TABLE IF NOT EXISTS calpoints(id BIGSERIAL PRIMARY KEY, device BIGINT NOT NULL, station TEXT NOT NULL, "
    "time BIGINT NOT NULL, point BYTEA NOT NULL)",
    "CREATE INDEX IF NOT EXISTS macs_device ON macs(device)",
    "CREATE INDEX IF NOT EXISTS results_device ON results(device)",
    "CREATE INDEX IF NOT EXISTS calpoints_device ON calpoints(device)",
    // One allocation: the sequence's next value that no device of the
    // store has yet. Raises sequence_generator_limit_exceeded (2200H) when
    // the range is used up.
    R"(CREATE OR REPLACE FUNCTION tk_allocate(seq regclass, kind text, station_id text, device_id bigint,
                                              at bigint) RETURNS bigint LANGUAGE plpgsql AS $$
DECLARE v bigint;
BEGIN
  LOOP
    v := nextval(seq);
    IF kind = 'serial' THEN
      CONTINUE WHEN EXISTS (SELECT 1 FROM macs WHERE device = v)
                 OR EXISTS (SELECT 1 FROM results WHERE device = v)
                 OR EXISTS (SELECT 1 FROM calpoints WHERE device = v);
      INSERT INTO serials(value, station, time) VALUES (v, station_id, at) ON CONFLICT DO NOTHING;
    ELSE
      INSERT INTO macs(value, device, station, time) VALUES (v, device_id, station_id, at) ON CONFLICT DO NOTHING;
    END IF;
    IF FOUND THEN RETURN v; END IF;
  END LOOP;
END $$)",
};

PgOutcome Failed(const PgResult& result) {
  return result.lost() || result.retry() ? PgOutcome::kRetry : PgOutcome::kFailed;
}

}  // namespace

int PostgresStore::Open(const std::string& conninfo) {
  pool_ = std::make_unique<PgPool>(conninfo, kPoolSize);
  if (!pool_->Check(&error_)) return -1;
  // Several servers may start at once: one sets the schema up at a time.
  bool ok = pool_->Transaction([&](PgConnection& c) {
    PgResult lock = c.Exec("SELECT pg_advisory_xact_lock($1)", {kSchemaLock});
    if (!lock.ok()) return Failed(lock);
    for (const char* sql : kSchema) {
      PgResult result = c.Exec(sql);
      if (!result.ok()) {
        error_ = result.error();
        return Failed(result);
      }
    }
    return PgOutcome::kCommit;
  });
  if (!ok && error_.empty()) error_ = "the schema could not be set up";
  return ok ? 0 : -1;
}

bool PostgresStore::PrepareSequence(const std::string& name, const char* table, Range range) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (sequences_.count(name) != 0) return true;
  }
  // Starts after the highest value of the range the store already has.
  bool ok = pool_->Transaction([&](PgConnection& c) {
    PgResult lock = c.Exec("SELECT pg_advisory_xact_lock($1)", {kSchemaLock});
    if (!lock.ok()) return Failed(lock);
    PgResult top = c.Exec(std::string("SELECT COALESCE(MAX(value) + 1, $1) FROM ") + table +
                              " WHERE value BETWEEN $1 AND $2",
                          {range.first, range.last});
    if (!top.ok()) return Failed(top);
    uint64_t start = static_cast<uint64_t>(top.Int(0, 0));
    if (start > range.last) start = range.last;  // used up: the next value fails as exhausted
    PgResult create = c.Exec("CREATE SEQUENCE IF NOT EXISTS " + name + " AS bigint MINVALUE " +
                             std::to_string(range.first - 1) + " MAXVALUE " + std::to_string(range.last) +
                             " START WITH " + std::to_string(start) + " NO CYCLE");
    if (!create.ok()) return Failed(create);
    return PgOutcome::kCommit;
  });
  if (ok) {
    std::lock_guard<std::mutex> lock(mutex_);
    sequences_.insert(name);
  }
  return ok;
}

int PostgresStore::Allocate(const char* kind, Range range, const std::string& station, uint64_t device,
                            uint64_t* value) {
  std::string sequence =
      std::string("tk_") + kind + "_" + std::to_string(range.first) + "_" + std::to_string(range.last);
  if (!PrepareSequence(sequence, std::string(kind) == "serial" ? "serials" : "macs", range)) return kStatusStorage;
  // One statement, committed by PostgreSQL before its result comes back.
  PgResult result = pool_->Run("SELECT tk_allocate($1::regclass, $2, $3, $4, $5)",
                               {sequence, kind, station, device != 0 ? PgParam(device) : PgParam(), Now()});
  if (result.state() == "2200H") return kStatusExhausted;  // sequence_generator_limit_exceeded
  if (!result.ok()) return kStatusStorage;
  *value = static_cast<uint64_t>(result.Int(0, 0));
  return kStatusOk;
}

int PostgresStore::AllocateSerial(Range range, const std::string& station, uint64_t* value) {
  return Allocate("serial", range, station, 0, value);
}

int PostgresStore::AllocateMac(Range range, const std::string& station, uint64_t device, uint64_t* value) {
  return Allocate("mac", range, station, device, value);
}

int PostgresStore::AssignMacs(const std::vector<uint64_t>& macs, uint64_t device) {
  bool ok = pool_->Transaction([&](PgConnection& c) {
    for (uint64_t mac : macs) {
      PgResult update = c.Exec("UPDATE macs SET device = $1 WHERE value = $2 AND device IS NULL", {device, mac});
      if (!update.ok()) return Failed(update);
    }
    return PgOutcome::kCommit;
  });
  return ok ? kStatusOk : kStatusStorage;
}

int PostgresStore::StoreResults(const std::string& kind, uint64_t device, const std::string& station,
                                const std::string& body) {
  PgResult insert = pool_->Run("INSERT INTO results(device, station, time, kind, body) VALUES($1, $2, $3, $4, $5)",
                               {device, station, Now(), kind, PgParam::Bytes(body)});
  return insert.ok() ? kStatusOk : kStatusStorage;
}

int PostgresStore::StoreCalPoints(uint64_t device, const std::string& station,
                                  const std::vector<std::string>& points) {
  PgResult insert = pool_->Run(
      "INSERT INTO calpoints(device, station, time, point) "
      "SELECT $1, $2, $3, decode(p, 'hex') FROM unnest($4::text[]) WITH ORDINALITY AS t(p, n) ORDER BY n",
      {device, station, Now(), PgHexArray(points)});
  return insert.ok() ? kStatusOk : kStatusStorage;
}

std::vector<uint64_t> PostgresStore::Devices() {
  std::vector<uint64_t> devices;
  pool_->WithConnection([&](PgConnection& c) {
    PgResult select = c.Exec(
        "SELECT value FROM serials UNION SELECT device FROM macs WHERE device IS NOT NULL "
        "UNION SELECT device FROM results UNION SELECT device FROM calpoints ORDER BY 1");
    for (int row = 0; row < select.rows(); ++row) devices.push_back(static_cast<uint64_t>(select.Int(row, 0)));
    return select.ok();
  });
  return devices;
}

std::vector<uint64_t> PostgresStore::AllSerials() {
  std::vector<uint64_t> serials;
  pool_->WithConnection([&](PgConnection& c) {
    PgResult select = c.Exec("SELECT value FROM serials ORDER BY value");
    for (int row = 0; row < select.rows(); ++row) serials.push_back(static_cast<uint64_t>(select.Int(row, 0)));
    return select.ok();
  });
  return serials;
}

bool PostgresStore::Device(uint64_t id, DeviceInfo* info) {
  *info = DeviceInfo{};
  info->id = id;
  bool known = false;
  pool_->WithConnection([&](PgConnection& c) {
    PgResult serial = c.Exec("SELECT value FROM serials WHERE value = $1", {id});
    if (serial.rows() > 0) info->serial = id, known = true;
    PgResult macs = c.Exec("SELECT value FROM macs WHERE device = $1 ORDER BY value", {id});
    for (int row = 0; row < macs.rows(); ++row) info->macs.push_back(static_cast<uint64_t>(macs.Int(row, 0))), known = true;
    PgResult results = c.Exec("SELECT time, station, kind, body FROM results WHERE device = $1 ORDER BY id", {id});
    for (int row = 0; row < results.rows(); ++row) {
      info->results.push_back(results.Text(row, 0) + " " + results.Text(row, 1) + " " + results.Text(row, 2) + " {" +
                              results.Bytes(row, 3) + "}");
      known = true;
    }
    PgResult points = c.Exec("SELECT point FROM calpoints WHERE device = $1 ORDER BY id", {id});
    for (int row = 0; row < points.rows(); ++row) info->calPoints.push_back(points.Bytes(row, 0)), known = true;
    return serial.ok() && macs.ok() && results.ok() && points.ok();
  });
  return known;
}

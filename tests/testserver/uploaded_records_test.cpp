// Run records delivered later into the store: each line is stored once,
// whether it came as a line, in a record, or both, on each store (an SQLite
// file and a database of the test program's PostgreSQL). Also the record
// protocol request on a real connection, and two servers receiving the same
// record at once on PostgreSQL.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/test_postgres.h"
#include "testserver/backends/store_backends.h"
#include "testserver/postgres/postgres_connection.h"
#include "testserver/store/ingest.h"
#include "testserver/connections/server.h"
#include "testserver/store/store.h"
#include "testserver/store/upload.h"

namespace {

constexpr uint32_t kStation = 0x1702;
constexpr TimeUs kRunEnd = 1765500000LL * kMicrosPerSecond;
constexpr TimeUs kRunStart = kRunEnd - 90 * kMicrosPerSecond;

const std::string kTestLine = "test 0x000000001c03c892 {TKtestQ5 Version : Passed : TKtestQ5 1.20, TKM 1.0100}";
const std::string kCalLine = "cal 0x000000001c03c892 {AIN0 Slope:0.000312500;Meter Name: HP}";

UploadedRecord Record(const std::string& id, std::vector<std::string> lines, uint32_t station = kStation,
                      TimeUs end = kRunEnd) {
  UploadedRecord record;
  record.recordId = id;
  record.station = station;
  record.start = end - 90 * kMicrosPerSecond;
  record.end = end;
  for (std::string& line : lines) record.lines.push_back(UploadedLine{std::move(line)});
  return record;
}

// A new, empty store of the kind the test's parameter names: a file of its
// own, or a database of its own.
std::string NewDb(const std::string& kind, const TempDir& dir, int number) {
  if (kind == "sqlite") return dir.Path("store" + std::to_string(number) + ".db");
  TestPostgres& pg = TestPostgres::Shared();
  EXPECT_TRUE(pg.Ok()) << pg.Error();
  return pg.NewDatabase();
}

std::string StoreName(const ::testing::TestParamInfo<std::string>& info) { return info.param; }

class UploadedRecords : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override { NewStore(); }

  void NewStore() {
    std::string error;
    store_ = OpenStore(NewDb(GetParam(), dir_, ++stores_), &error);
    ASSERT_TRUE(store_) << error;
  }

  // A line as the station's run delivered it, received at `time`.
  void Arrived(const std::string& line, TimeUs time, uint32_t station = kStation) {
    IngestResult result;
    ASSERT_EQ(IngestLine(*store_, line, station, time, &result), kStoreOk);
  }

  UploadResult Deliver(const UploadedRecord& record) {
    UploadResult result;
    EXPECT_EQ(store_->IngestUploaded(record, &result), kStoreOk);
    return result;
  }

  DeviceHistory Device() {
    DeviceHistory history;
    EXPECT_EQ(store_->GetDevice(0x1c03c892, &history), kStoreOk);
    return history;
  }

  TempDir dir_{"tktest-uploaded"};
  int stores_ = 0;
  std::unique_ptr<Store> store_;
};

TEST_P(UploadedRecords, EachLineIsStoredOnce) {
  struct Case {
    const char* label;
    TimeUs arrivedAt;  // 0: the line never arrived
    uint32_t arrivedFrom;
    int stored, matched;
  };
  const std::vector<Case> cases = {
      {"never arrived", 0, kStation, 1, 0},
      {"arrived, acknowledgement lost", kRunEnd + kMicrosPerSecond, kStation, 0, 1},
      {"arrived, server clock 9 minutes ahead", kRunEnd + 9 * 60 * kMicrosPerSecond, kStation, 0, 1},
      {"same line an hour after the run: another run", kRunEnd + 3600 * kMicrosPerSecond, kStation, 1, 0},
      {"same line an hour before the run: another run", kRunStart - 3600 * kMicrosPerSecond, kStation, 1, 0},
      {"same line from another station", kRunEnd, 0x1703, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    NewStore();
    if (c.arrivedAt != 0) Arrived(kTestLine, c.arrivedAt, c.arrivedFrom);
    UploadResult result = Deliver(Record("run-1", {kTestLine}));
    EXPECT_FALSE(result.known);
    EXPECT_EQ(result.stored, c.stored);
    EXPECT_EQ(result.matched, c.matched);
    DeviceHistory device = Device();
    ASSERT_EQ(device.runs.size(), (c.arrivedAt != 0 ? 1u : 0u) + c.stored);
    int uploaded = 0, named = 0;
    for (const StoredRun& run : device.runs) {
      uploaded += run.summary.uploaded;
      named += run.summary.recordId == "run-1";
    }
    EXPECT_EQ(uploaded, c.stored);
    EXPECT_EQ(named, 1);  // the record names exactly the line it delivered or found
    // Delivered again: nothing changes.
    EXPECT_TRUE(Deliver(Record("run-1", {kTestLine})).known);
    EXPECT_EQ(Device().runs.size(), device.runs.size());
  }
}

TEST_P(UploadedRecords, TwoRunsWithTheSameLineKeepTheirOwn) {
  // Two runs of the device with identical result lines, both arrived: each
  // record ties one of them, and neither stores a third.
  Arrived(kTestLine, kRunEnd - 30 * kMicrosPerSecond);
  Arrived(kTestLine, kRunEnd);
  EXPECT_EQ(Deliver(Record("run-a", {kTestLine})).matched, 1);
  EXPECT_EQ(Deliver(Record("run-b", {kTestLine})).matched, 1);
  // A third record of the same line finds nothing left to tie: its run did
  // not arrive.
  EXPECT_EQ(Deliver(Record("run-c", {kTestLine})).stored, 1);
  EXPECT_EQ(Device().runs.size(), 3u);
}

TEST_P(UploadedRecords, CalibrationGoesWithItsRun) {
  // Neither line arrived: both stored, the set linked to the run.
  UploadResult result = Deliver(Record("run-1", {kCalLine, kTestLine}));
  EXPECT_EQ(result.stored, 2);
  DeviceHistory device = Device();
  ASSERT_EQ(device.runs.size(), 1u);
  ASSERT_EQ(device.calSets.size(), 1u);
  EXPECT_TRUE(device.calSets[0].uploaded);
  EXPECT_EQ(device.calSets[0].runId, device.runs[0].summary.id);
  EXPECT_EQ(device.calSets[0].points.size(), 2u);
}

TEST_P(UploadedRecords, RunArrivedCalibrationDidNot) {
  Arrived(kTestLine, kRunEnd);
  UploadResult result = Deliver(Record("run-1", {kCalLine, kTestLine}));
  EXPECT_EQ(result.stored, 1);
  EXPECT_EQ(result.matched, 1);
  DeviceHistory device = Device();
  ASSERT_EQ(device.calSets.size(), 1u);
  EXPECT_EQ(device.calSets[0].runId, device.runs[0].summary.id);
}

TEST_P(UploadedRecords, ARecordWithAForeignLineStoresNothing) {
  UploadResult result;
  EXPECT_EQ(store_->IngestUploaded(Record("run-1", {kCalLine, "serial"}), &result), kStoreFailed);
  DeviceHistory device;
  EXPECT_EQ(store_->GetDevice(0x1c03c892, &device), kStoreNotFound);
}

// The server logs why a delivery failed: the reason of this failure, not an
// empty or earlier one.
TEST_P(UploadedRecords, AFailedDeliveryKeepsItsReason) {
  UploadResult result;
  ASSERT_EQ(store_->IngestUploaded(Record("run-1", {kCalLine, "serial"}), &result), kStoreFailed);
  EXPECT_NE(store_->LastError().find("run-1 holds a line that is not a result line"), std::string::npos)
      << store_->LastError();
  ASSERT_EQ(store_->IngestUploaded(Record("run-2", {kCalLine, kTestLine}), &result), kStoreOk);
  ASSERT_EQ(store_->IngestUploaded(Record("run-3", {kTestLine, "cal"}), &result), kStoreFailed);
  EXPECT_NE(store_->LastError().find("run-3"), std::string::npos) << store_->LastError();
}

INSTANTIATE_TEST_SUITE_P(Stores, UploadedRecords, ::testing::Values("sqlite", "postgres"), StoreName);

// Takes a store of this release back to the shape the release before wrote:
// no run record columns or table, no table of reported MAC addresses (and,
// in SQLite, schema 2; PostgreSQL's said 3 without them).
void MakeOld(const std::string& kind, const std::string& db) {
  const std::vector<const char*> common = {"DROP TABLE uploaded_records", "DROP TABLE seen_macs"};
  if (kind == "sqlite") {
    sqlite3* handle = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
    std::vector<const char*> sql = common;
    sql.insert(sql.end(), {"ALTER TABLE runs DROP COLUMN record_id", "ALTER TABLE runs DROP COLUMN uploaded",
                           "ALTER TABLE cal_sets DROP COLUMN record_id", "ALTER TABLE cal_sets DROP COLUMN uploaded",
                           "UPDATE schema_version SET version = 2"});
    for (const char* statement : sql)
      EXPECT_EQ(sqlite3_exec(handle, statement, nullptr, nullptr, nullptr), SQLITE_OK)
          << statement << ": " << sqlite3_errmsg(handle);
    sqlite3_close(handle);
    return;
  }
  PgConnection direct(db);
  ASSERT_TRUE(direct.Ensure()) << direct.error();
  std::vector<const char*> sql = common;
  sql.insert(sql.end(), {"ALTER TABLE runs DROP COLUMN record_id, DROP COLUMN uploaded",
                         "ALTER TABLE cal_sets DROP COLUMN record_id, DROP COLUMN uploaded"});
  for (const char* statement : sql) {
    PgResult result = direct.Exec(statement);
    EXPECT_TRUE(result.ok()) << statement << ": " << result.error();
  }
}

class UploadedRecordsUpgrade : public ::testing::TestWithParam<std::string> {};

// A store of the release before gains the record columns and the reported
// MAC addresses of its runs when opened, by two servers at once: a line it
// held already is found by a record, and a MAC address reported before is
// not handed out.
TEST_P(UploadedRecordsUpgrade, OlderStoreIsUpgradedOnce) {
  TempDir dir("tktest-uploaded-upgrade");
  const std::string db = NewDb(GetParam(), dir, 1);
  {
    std::string error;
    std::unique_ptr<Store> store = OpenStore(db, &error);
    ASSERT_TRUE(store) << error;
    IngestResult result;
    ASSERT_EQ(IngestLine(*store, kTestLine, kStation, kRunEnd, &result), kStoreOk);
    ASSERT_EQ(IngestLine(*store, "test 0x000000000000000b {Ethernet MAC : Passed : MAC: 0A.7C.E3.00.00.41}", kStation,
                         kRunEnd, &result),
              kStoreOk);
  }
  MakeOld(GetParam(), db);
  if (HasFatalFailure() || HasNonfatalFailure()) return;

  std::unique_ptr<Store> stores[2];
  std::string errors[2];
  std::thread other([&] { stores[1] = OpenStore(db, &errors[1]); });
  stores[0] = OpenStore(db, &errors[0]);
  other.join();
  ASSERT_TRUE(stores[0]) << errors[0];
  ASSERT_TRUE(stores[1]) << errors[1];
  Store& store = *stores[0];
  int version = 0;
  ASSERT_EQ(store.SchemaVersionOnDisk(&version), kStoreOk);
  EXPECT_EQ(version, kSchemaVersion);
  UploadResult result;
  ASSERT_EQ(store.IngestUploaded(Record("run-1", {kTestLine}), &result), kStoreOk);
  EXPECT_EQ(result.matched, 1);
  EXPECT_EQ(result.stored, 0);
  DeviceHistory device;
  ASSERT_EQ(store.GetDevice(0x1c03c892, &device), kStoreOk);
  ASSERT_EQ(device.runs.size(), 1u);
  EXPECT_EQ(device.runs[0].summary.recordId, "run-1");
  EXPECT_FALSE(device.runs[0].summary.uploaded);
  uint64_t first = 0, second = 0;
  ASSERT_EQ(stores[1]->AllocateMac({0x0A7CE3000040ull, 0x0A7CE3000042ull}, kStation, 0, kRunEnd, &first), kStoreOk);
  ASSERT_EQ(stores[1]->AllocateMac({0x0A7CE3000040ull, 0x0A7CE3000042ull}, kStation, 0, kRunEnd, &second), kStoreOk);
  EXPECT_EQ(first, 0x0A7CE3000040ull);
  EXPECT_EQ(second, 0x0A7CE3000042ull);  // not ...41: reported on device 0xb before the table existed
}

INSTANTIATE_TEST_SUITE_P(Stores, UploadedRecordsUpgrade, ::testing::Values("sqlite", "postgres"), StoreName);

// A SQLite store that lacks the table of reported MAC addresses and is kept
// busy by another writer past the wait for its lock (10 s) does not open:
// opened without the table, it would fail every MAC allocation. Once the
// other writer is done, it opens with the table.
TEST(UploadedRecordsUpgradeSqlite, ABusyStoreWithoutTheMacTableDoesNotOpen) {
  TempDir dir("tktest-seen-macs-busy");
  const std::string db = NewDb("sqlite", dir, 1);
  {
    std::string error;
    ASSERT_TRUE(OpenStore(db, &error)) << error;
  }
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "DROP TABLE seen_macs", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  std::string error;
  EXPECT_FALSE(OpenStore(db, &error));
  EXPECT_NE(error.find("reported MAC addresses"), std::string::npos) << error;
  ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  std::unique_ptr<Store> store = OpenStore(db, &error);
  ASSERT_TRUE(store) << error;
  uint64_t mac = 0;
  EXPECT_EQ(store->AllocateMac({0x0A7CE3000040ull, 0x0A7CE3000042ull}, kStation, 0, kRunEnd, &mac), kStoreOk);
}

// A raw client of the server's line protocol.
class Client {
 public:
  explicit Client(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval timeout{20, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  ~Client() { close(fd_); }
  // Sends bytes as they are and reads one reply line ("" when closed).
  std::string Ask(const std::string& bytes) {
    for (size_t sent = 0; sent < bytes.size();) {
      ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return "";
      sent += static_cast<size_t>(n);
    }
    std::string line;
    char c;
    while (recv(fd_, &c, 1, 0) == 1) {
      line += c;
      if (c == '\n') break;
    }
    return line;
  }

 private:
  int fd_ = -1;
};

std::string RecordText(const std::string& id, const std::string& station, const std::string& line) {
  return "{\"recordFormat\":1,\"runId\":\"" + id + "\",\"stationId\":\"" + station +
         "\",\"start\":\"2026-12-12T10:00:00.000Z\",\"end\":\"2026-12-12T10:01:30.000Z\",\"requests\":["
         "{\"request\":\"serial\",\"line\":\"serial\\r\\n\",\"acknowledged\":true},"
         "{\"request\":\"test\",\"line\":\"" + line + "\\r\\n\",\"acknowledged\":false}]}";
}

TEST(RecordRequest, OnTheLineProtocol) {
  TempDir dir("tktest-record-request");
  ServerOptions options;
  options.port = 0;
  options.db = dir.Path("server.db");
  TestServer server(options);
  std::string error;
  ASSERT_EQ(server.Start(&error), 0) << error;
  const std::string good = RecordText("run-1", "00001702", kTestLine);
  const std::string size = std::to_string(good.size());

  Client anonymous(server.port());
  EXPECT_EQ(anonymous.Ask("record run-1 " + size + "\r\n"), "403\r\n");

  Client client(server.port());
  ASSERT_EQ(client.Ask("ID TKTestQ5 0.65 TKTJ:00001702 PW:3C61E92F\r\n"), "200\r\n");
  // Announcements the server refuses before any byte of a record.
  for (const char* line : {"record\r\n", "record run-1\r\n", "record run-1 0\r\n", "record run-1 12x\r\n",
                           "record run-1 5 6\r\n"})
    EXPECT_EQ(client.Ask(line), "400\r\n") << line;
  EXPECT_EQ(client.Ask("record run-1 2000000\r\n"), "413\r\n");
  // Records refused after their bytes: not JSON, another identifier than
  // announced, another station's run.
  const std::string other = RecordText("run-2", "00001703", kTestLine);
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"record run-1 5\r\n{bad}", "400\r\n"},
      {"record run-9 " + size + "\r\n" + good, "400\r\n"},
      {"record run-2 " + std::to_string(other.size()) + "\r\n" + other, "403\r\n"},
  };
  for (const auto& [bytes, reply] : refused) {
    EXPECT_EQ(client.Ask(bytes.substr(0, bytes.find('\n') + 1)), "200\r\n") << bytes;
    EXPECT_EQ(client.Ask(bytes.substr(bytes.find('\n') + 1)), reply) << bytes;
  }
  // A good record, in one piece with its announcement, then again; and the
  // connection serves lines as before.
  EXPECT_EQ(client.Ask("record run-1 " + size + "\r\n" + good), "200\r\n");
  EXPECT_EQ(client.Ask(""), "200 0x1 0x0 0x0\r\n");
  EXPECT_EQ(client.Ask("record run-1 " + size + "\r\n"), "200\r\n");
  EXPECT_EQ(client.Ask(good), "200 0x0 0x0 0x1\r\n");
  EXPECT_EQ(client.Ask("nonsense\r\n"), "404\r\n");
  DeviceHistory device;
  ASSERT_EQ(server.store().GetDevice(0x1c03c892, &device), kStoreOk);
  EXPECT_EQ(device.runs.size(), 1u);
  server.Stop();
}

// Sessions of the database waiting for a lock.
int Waiting(PgConnection& admin) {
  PgResult count = admin.Exec(
      "SELECT COUNT(*) FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = 'Lock'");
  EXPECT_TRUE(count.ok()) << count.error();
  return static_cast<int>(count.Int(0, 0));
}

// Two servers on one PostgreSQL database receive records at the same
// moment: the same record through both is stored once (the other finds it
// delivered), and two records of one line that arrived tie it to one of
// them only (the other stores its own run). The line's row is held by
// another session until both deliveries wait, so that they overlap.
TEST(UploadedRecordsOnPostgres, TwoServersAtOnceStoreEachLineOnce) {
  TestPostgres& pg = TestPostgres::Shared();
  ASSERT_TRUE(pg.Ok()) << pg.Error();
  const std::string db = pg.NewDatabase();
  std::string error;
  std::unique_ptr<Store> servers[2] = {OpenStore(db, &error), OpenStore(db, &error)};
  ASSERT_TRUE(servers[0] && servers[1]) << error;
  PgConnection holder(db), admin(db);
  ASSERT_TRUE(holder.Ensure() && admin.Ensure());
  constexpr int kRounds = 3;
  for (bool sameRecord : {true, false}) {
    SCOPED_TRACE(sameRecord ? "the same record" : "two records of one line");
    for (int round = 0; round < kRounds; ++round) {
      const uint64_t device = (sameRecord ? 0x1000 : 0x2000) + static_cast<uint64_t>(round);
      char hex[24];
      snprintf(hex, sizeof hex, "0x%016llx", static_cast<unsigned long long>(device));
      const std::string test = std::string("test ") + hex + " {A : Passed : round " + std::to_string(round) + "}";
      const std::string cal = std::string("cal ") + hex + " {A:1.0}";
      IngestResult arrived;
      ASSERT_EQ(IngestLine(*servers[0], test, kStation, kRunEnd, &arrived), kStoreOk);
      const std::string id = "run-" + std::to_string(sameRecord) + "-" + std::to_string(round);
      // Two records of one line without their calibration lines: a set
      // stored first would lock the device's row, and the second delivery
      // would wait for the first to end before it looks for the line.
      const UploadedRecord records[2] = {sameRecord ? Record(id, {cal, test}) : Record(id, {test}),
                                         sameRecord ? Record(id, {cal, test}) : Record(id + "b", {test})};
      UploadResult results[2];
      int codes[2] = {-1, -1};
      ASSERT_TRUE(holder.Exec("BEGIN").ok());
      ASSERT_TRUE(holder.Exec("SELECT 1 FROM runs WHERE id = $1 FOR UPDATE", {arrived.runId}).ok());
      std::thread deliveries[2];
      for (int k = 0; k < 2; ++k)
        deliveries[k] = std::thread([&, k] { codes[k] = servers[k]->IngestUploaded(records[k], &results[k]); });
      for (int i = 0; i < 1000 && Waiting(admin) < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      EXPECT_EQ(Waiting(admin), 2);
      ASSERT_TRUE(holder.Exec("ROLLBACK").ok());
      for (std::thread& delivery : deliveries) delivery.join();
      ASSERT_EQ(codes[0], kStoreOk);
      ASSERT_EQ(codes[1], kStoreOk);
      DeviceHistory history;
      ASSERT_EQ(servers[1]->GetDevice(device, &history), kStoreOk);
      if (sameRecord) {
        EXPECT_NE(results[0].known, results[1].known);
        const UploadResult& done = results[0].known ? results[1] : results[0];
        EXPECT_EQ(done.stored, 1);
        EXPECT_EQ(done.matched, 1);
        EXPECT_EQ(history.runs.size(), 1u);
        EXPECT_EQ(history.calSets.size(), 1u);
      } else {
        EXPECT_FALSE(results[0].known || results[1].known);
        EXPECT_EQ(results[0].matched + results[1].matched, 1);
        EXPECT_EQ(results[0].stored + results[1].stored, 1);
        ASSERT_EQ(history.runs.size(), 2u);
        EXPECT_NE(history.runs[0].summary.recordId, history.runs[1].summary.recordId);
      }
    }
  }
}

// The connection to PostgreSQL breaks in the middle of a delivery: the call
// fails (the storage status) and stores nothing; delivered again, the record
// is stored whole.
TEST(UploadedRecordsOnPostgres, ConnectionLostDuringTheWriteFails) {
  TestPostgres& pg = TestPostgres::Shared();
  ASSERT_TRUE(pg.Ok()) << pg.Error();
  const std::string db = pg.NewDatabase();
  std::string error;
  std::unique_ptr<Store> store = OpenStore(db, &error);
  ASSERT_TRUE(store) << error;
  // Another session holds the record's key, so the delivery waits inside
  // its transaction until its connection is ended.
  PgConnection holder(db), admin(db);
  ASSERT_TRUE(holder.Ensure() && admin.Ensure());
  ASSERT_TRUE(holder.Exec("BEGIN").ok());
  ASSERT_TRUE(holder
                  .Exec("INSERT INTO uploaded_records(record_id, station_id, received_us, stored, matched) "
                        "VALUES ('run-1'::bytea, 1, 0, 0, 0)")
                  .ok());
  UploadResult result;
  int code = -1;
  std::thread deliver([&] { code = store->IngestUploaded(Record("run-1", {kCalLine, kTestLine}), &result); });
  bool ended = false;
  for (int i = 0; i < 500 && !ended; ++i) {
    PgResult end = admin.Exec(
        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = current_database() "
        "AND wait_event_type = 'Lock'");
    ASSERT_TRUE(end.ok()) << end.error();
    ended = end.rows() == 1;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  deliver.join();
  ASSERT_TRUE(ended);
  EXPECT_EQ(code, kStoreFailed);
  EXPECT_FALSE(store->LastError().empty());
  ASSERT_TRUE(holder.Exec("ROLLBACK").ok());
  DeviceHistory history;
  EXPECT_EQ(store->GetDevice(0x1c03c892, &history), kStoreNotFound);
  ASSERT_EQ(store->IngestUploaded(Record("run-1", {kCalLine, kTestLine}), &result), kStoreOk);
  EXPECT_FALSE(result.known);
  EXPECT_EQ(result.stored, 2);
}

}  // namespace

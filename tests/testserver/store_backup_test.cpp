// tktest-server backup while 16 stations write, and restore with its
// refusals (a store in use, a file that is not a store).
#include <sys/wait.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "server/test_server_link.h"
#include "support/child_process.h"
#include "support/command_output.h"
#include "testserver/backends/store_backends.h"
#include "testserver/sqlite/sqlite_backup.h"

namespace {

// Runs the tktest-server binary both as a serving process and as a one-shot command to check
// backup and restore on an SQLite store. The first test starts a server and has 16 threads log in
// and send quick-test results in a loop. It takes a backup while they write and checks that the
// copy holds every run acknowledged before the backup began. It also checks that restore is
// refused while the server runs and works once it stops. The second test feeds restore files that
// are not stores, checks that the target store is left sound, and checks that backing up a
// PostgreSQL address is refused with a mention of pg_dump.
std::string Program() { return std::string(TKTEST_BIN_DIR) + "/testserver/tktest-server"; }

std::string Command(const std::string& arguments, int* exitCode) {
  return CommandOutput(Program() + " " + arguments, exitCode);
}

// A server process on db; its port, or 0.
int StartServer(ChildProcess* server, const TempDir& dir, const std::string& db) {
  if (!server->Start({.argv = {Program(), "serve", "--listen", "127.0.0.1:0", "--http", "off", "--db", db},
                      .outPath = dir.Path("server.out")}))
    return 0;
  std::string line = WaitForLine(dir.Path("server.out"), "listening on", 20000, server);
  if (line.empty()) return 0;
  return atoi(line.c_str() + line.rfind(':') + 1);
}

TEST(StoreBackup, CopyTakenUnderLoadIsSoundAndHoldsEveryAcknowledgedRun) {
  TempDir dir;
  const std::string db = dir.Path("line.db");
  ChildProcess server;
  int port = StartServer(&server, dir, db);
  ASSERT_GT(port, 0) << ReadFileText(dir.Path("server.out"));
  std::string address = "127.0.0.1:" + std::to_string(port);
  setenv("TKTEST_SERVER", address.c_str(), 1);
  setenv("TKTEST_SERVER_TIMEOUT_MS", "20000", 1);

  std::mutex mutex;
  // A serial is pushed only after both the request and the result send returned 0, so each entry
  // is a device whose run the server acknowledged; a thread whose call fails simply ends.
  std::vector<uint64_t> acknowledged;  // devices whose run the server acknowledged
  std::atomic<bool> stop{false};
  std::vector<std::thread> stations;
  for (int s = 0; s < 16; ++s) {
    stations.emplace_back([&] {
      TestServerLink link;
      if (link.Connect(ServerLogin{"TKTestQ5", 0.65, 5890, 0x3C61E92F}) != 0) return;
      while (!stop) {
        uint64_t serial = 0;
        if (link.RequestSerialNumber(&serial) != 0) return;
        std::string text = "Serial Number: Passed " + std::to_string(serial);
        const char* texts[] = {text.c_str()};
        if (link.SendQuickTestResults(texts, 1, serial) != 0) return;
        std::lock_guard<std::mutex> lock(mutex);
        acknowledged.push_back(serial);
      }
    });
  }
  auto count = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return acknowledged.size();
  };
  // Waits at most 2000 × 10 ms = 20 s for 200 acknowledged runs, so the store has content before
  // the backup starts.
  for (int i = 0; i < 2000 && count() < 200; ++i) usleep(10000);
  std::vector<uint64_t> before;
  {
    std::lock_guard<std::mutex> lock(mutex);
    // These runs were all acknowledged before the backup command began, so the copy must hold
    // every one of them.
    before = acknowledged;
  }
  ASSERT_GE(before.size(), 200u);
  const std::string backup = dir.Path("backup.db");
  int code = -1;
  std::string out = Command("backup --db '" + db + "' --to '" + backup + "'", &code);
  // Read right after the command returns; a value above before.size() shows that writes went on
  // while the backup ran.
  size_t during = count();
  stop = true;
  for (std::thread& station : stations) station.join();
  EXPECT_EQ(code, 0) << out;
  EXPECT_GT(during, before.size());  // the stations wrote while it ran
  // A further rise shows the stations kept writing after the backup finished.
  EXPECT_GT(count(), during);

  std::string why;
  EXPECT_TRUE(IsSoundSqliteStore(backup, &why)) << why;
  // Restoring onto the running server's store is refused.
  out = Command("restore --db '" + db + "' --from '" + backup + "'", &code);
  EXPECT_EQ(code, 1) << out;
  EXPECT_NE(out.find("in use by a running server"), std::string::npos) << out;
  EXPECT_TRUE(server.Stop(10000));

  std::string error;
  std::unique_ptr<Store> copy = OpenStore(backup, &error);
  ASSERT_TRUE(copy) << error;
  std::vector<uint64_t> devices = copy->Devices();
  std::set<uint64_t> held(devices.begin(), devices.end());
  for (uint64_t device : before) {
    DeviceInfo info;
    ASSERT_TRUE(held.count(device)) << device;
    // Each device got a fresh serial and sent exactly one result, so one stored result is expected
    // per device.
    ASSERT_TRUE(copy->Device(device, &info));
    EXPECT_EQ(info.results.size(), 1u) << device;
  }
  // Closes the copy before the stopped server's store is replaced from this backup file.
  copy.reset();

  // With the server stopped, the backup goes back in the store's place.
  out = Command("restore --db '" + db + "' --from '" + backup + "'", &code);
  EXPECT_EQ(code, 0) << out;
  std::unique_ptr<Store> restored = OpenStore(db, &error);
  ASSERT_TRUE(restored) << error;
  EXPECT_EQ(restored->Devices().size(), devices.size());
}

TEST(StoreBackup, RestoreRefusesWhatIsNotAStoreAndPostgresIsLeftToItsTools) {
  TempDir dir;
  const std::string db = dir.Path("line.db");
  {
    std::string error;
    ASSERT_TRUE(OpenStore(db, &error)) << error;
  }
  WriteFileText(dir.Path("notes.txt"), "not a database at all\n");
  // Uses the sqlite3 command-line tool to make a valid SQLite file whose table is not the store's,
  // which triggers the "not a store" refusal.
  ASSERT_EQ(system(("sqlite3 '" + dir.Path("other.db") + "' 'CREATE TABLE t(x)'").c_str()), 0);
  struct Case {
    std::string file;
    const char* reason;
  };
  const Case cases[] = {{dir.Path("notes.txt"), "not an SQLite"},
                        {dir.Path("other.db"), "not a store of tktest-server"},
                        {dir.Path("missing.db"), "cannot read"}};
  for (const Case& c : cases) {
    int code = -1;
    std::string out = Command("restore --db '" + db + "' --from '" + c.file + "'", &code);
    EXPECT_EQ(code, 1) << c.file << ": " << out;
    EXPECT_NE(out.find(c.reason), std::string::npos) << c.file << ": " << out;
  }
  std::string why;
  EXPECT_TRUE(IsSoundSqliteStore(db, &why)) << why;  // left as it was

  int code = -1;
  // A PostgreSQL address is refused with exit code 1, and the output points to pg_dump.
  std::string out = Command("backup --db 'postgresql://localhost/factory' --to x.db", &code);
  EXPECT_EQ(code, 1) << out;
  EXPECT_NE(out.find("pg_dump"), std::string::npos) << out;
}

}  // namespace

// The SQLite store under 16 stations, with its file on cutfs, through power
// cuts at random moments: after each, the power comes back, the file passes
// SQLite's integrity check, every serial number and MAC address acknowledged
// is still known (and is never handed out again), and every result line
// acknowledged is there. The negative control runs the same with the
// store's commits never flushed (synchronous=OFF), and must lose results.
#include <signal.h>
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>

#include "support/child_process.h"
#include "support/cut_fs.h"
#include "support/power_cut_load.h"

namespace {

const std::string kServer = std::string(TKTEST_BIN_DIR) + "/testserver/tktest-server";

struct Totals {
  int cuts = 0;
  int integrityFailures = 0;
  int cutsWithLoss = 0;  // cuts after which something acknowledged was missing
  PowerCutCheck worst;  // summed over the cuts
  size_t serials = 0, results = 0;
  long pagesDropped = 0;
};

class SqlitePowerCut : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = CutFs::Unavailable(TKTEST_CUTFS); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(fs.Mount()) << fs.Error();
  }

  static std::string IntegrityCheck(const std::string& path) {
    sqlite3* handle = nullptr;
    std::string verdict;
    if (sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      verdict = "cannot open: " + std::string(sqlite3_errmsg(handle));
    } else {
      sqlite3_stmt* statement = nullptr;
      sqlite3_prepare_v2(handle, "PRAGMA integrity_check", -1, &statement, nullptr);
      while (statement != nullptr && sqlite3_step(statement) == SQLITE_ROW)
        verdict += reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
      if (statement == nullptr) verdict = sqlite3_errmsg(handle);
      sqlite3_finalize(statement);
    }
    sqlite3_close(handle);
    return verdict;
  }

  // `cuts` rounds: start the server, load, cut at a random moment, kill,
  // power back, check.
  Totals RunCuts(int cuts, bool syncOff) {
    Totals totals;
    std::random_device seeder;
    unsigned seed = seeder();
    std::mt19937 random(seed);
    PowerCutLedger ledger;
    for (int cut = 0; cut < cuts; ++cut) {
      ChildProcess server;
      int port = 0;
      const std::string out = dir.Path("server" + std::to_string(cut) + ".out");
      std::vector<std::string> env;
      if (syncOff) env = {std::string("LD_PRELOAD=") + TKTEST_SQLITE_SYNC_OFF, "ASAN_OPTIONS=verify_asan_link_order=0"};
      port = StartTestServer(&server, kServer, db, out, env);
      if (port == 0) {
        ADD_FAILURE() << "the server did not start after cut " << cut << ":\n" << ReadFileText(out);
        break;
      }
      // The store as installed is on the disk (a clean shutdown since).
      if (cut == 0) {
        EXPECT_TRUE(fs.Command("sync")) << fs.Error();
      }
      {
        StationLoad load({port}, 16, &ledger);
        // A random moment after a few results (the first round's schema is not what is cut).
        const size_t before = ledger.Results();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (ledger.Results() < before + 16 && server.Running() && std::chrono::steady_clock::now() < deadline)
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_GE(ledger.Results(), before + 16) << "the server did not serve after cut " << cut - 1;
        std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 300000)(random)));
        EXPECT_TRUE(fs.Cut(cut % 2 == 1)) << fs.Error();
        server.Signal(SIGKILL);
        server.Wait(10000);
      }
      totals.pagesDropped += fs.Counter("pages_dropped");
      EXPECT_TRUE(fs.Unmount());
      if (!fs.Mount()) {
        ADD_FAILURE() << fs.Error();
        break;
      }
      ++totals.cuts;
      std::string verdict = IntegrityCheck(db);
      if (verdict != "ok") {
        ++totals.integrityFailures;
        if (!syncOff) {
          ADD_FAILURE() << "integrity check after cut " << cut << ": " << verdict;
        }
      }
      PowerCutCheck check = CheckStore(db, ledger);
      if (!syncOff) {
        EXPECT_TRUE(check.Clean()) << "after cut " << cut << ": " << check.Describe();
      }
      totals.cutsWithLoss += check.serialsLost + check.macsLost + check.resultsLost > 0;
      totals.worst.serialsTwice = check.serialsTwice;  // cumulative in the ledger already
      totals.worst.serialsLost += check.serialsLost;
      totals.worst.macsTwice = check.macsTwice;
      totals.worst.macsLost += check.macsLost;
      totals.worst.resultsLost += check.resultsLost;
      if (!check.error.empty()) totals.worst.error = check.error;
      if (syncOff) {
        // Each round starts from what the disk kept: what was lost is not
        // asked about again (it counted once).
        std::lock_guard<std::mutex> lock(ledger.mutex);
        ledger.serials.clear();
        ledger.macs.clear();
        ledger.results.clear();
      }
    }
    totals.serials = ledger.serials.size();
    totals.results = ledger.results.size();
    printf("[ cuts     ] seed %u: %d cuts (%ld unflushed pages dropped), %d integrity checks failed, "
           "%d cuts lost something acknowledged; %s\n",
           seed, totals.cuts, totals.pagesDropped, totals.integrityFailures, totals.cutsWithLoss,
           totals.worst.Describe().c_str());
    if (!syncOff) printf("[ cuts     ] acknowledged: %zu serial numbers, %zu results\n", totals.serials, totals.results);
    return totals;
  }

  TempDir dir{"tkcut-sqlite"};
  CutFs fs{TKTEST_CUTFS, dir.Path("disk"), dir.Path("mnt")};
  std::string db = dir.Path("mnt") + "/store.db";
};

TEST_F(SqlitePowerCut, NothingAcknowledgedIsLostOrHandedOutTwice) {
  Totals totals = RunCuts(PowerCuts(6), false);
  EXPECT_EQ(totals.integrityFailures, 0);
  EXPECT_TRUE(totals.worst.Clean()) << totals.worst.Describe();
  EXPECT_GT(totals.results, 0u);
}

// The control: the same store with its commits never flushed does lose what
// it acknowledged, and the check above sees it.
TEST_F(SqlitePowerCut, ControlWithoutFlushesLosesAcknowledgedResults) {
  Totals totals = RunCuts(PowerCuts(3), true);
  EXPECT_EQ(totals.cuts, PowerCuts(3));
  EXPECT_GT(totals.worst.resultsLost, 0u) << "unflushed commits survived every cut: the test would not see a loss";
}

}  // namespace

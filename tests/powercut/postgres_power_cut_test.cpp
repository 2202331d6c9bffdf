// A PostgreSQL cluster whose data folder is on cutfs, with four test servers
// on one database under 16 stations, through power cuts of the database's
// disk at random moments: PostgreSQL is killed and loses what it had not
// flushed, then starts again (crash recovery). After each cut every serial
// number and MAC address acknowledged is still known and never handed out
// again, every result acknowledged is there, and the database's indexes
// pass PostgreSQL's own check (amcheck).
#include <libpq-fe.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>

#include "support/child_process.h"
#include "support/cut_fs.h"
#include "support/power_cut_load.h"
#include "support/test_postgres.h"

namespace {

// bt_index_check on every B-tree index of the database, with a check that
// every table row has its index entries; "" when all pass.
std::string CheckIndexes(const std::string& db) {
  PGconn* connection = PQconnectdb(db.c_str());
  PQsetNoticeProcessor(connection, [](void*, const char*) {}, nullptr);
  std::string problem;
  if (PQstatus(connection) != CONNECTION_OK) problem = PQerrorMessage(connection);
  const char* steps[] = {
      "CREATE EXTENSION IF NOT EXISTS amcheck",
      "SELECT bt_index_check(c.oid, true) FROM pg_index i JOIN pg_class c ON c.oid = i.indexrelid "
      "JOIN pg_am a ON a.oid = c.relam JOIN pg_namespace n ON n.oid = c.relnamespace "
      "WHERE a.amname = 'btree' AND n.nspname = 'public'",
  };
  for (const char* step : steps) {
    if (!problem.empty()) break;
    PGresult* result = PQexec(connection, step);
    ExecStatusType status = PQresultStatus(result);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) problem = PQerrorMessage(connection);
    PQclear(result);
  }
  PQfinish(connection);
  return problem;
}

TEST(PostgresPowerCut, NothingAcknowledgedIsLostOrHandedOutTwice) {
  if (std::string why = CutFs::Unavailable(TKTEST_CUTFS, true); !why.empty()) GTEST_SKIP() << why;
  TempDir dir("tkcut-postgres");
  chmod(dir.Root().c_str(), 0755);  // PostgreSQL's user reaches the mount inside
  CutFs fs(TKTEST_CUTFS, dir.Path("disk"), dir.Path("mnt"), {.allowOther = true});
  ASSERT_TRUE(fs.Mount()) << fs.Error();
  // Durable commits (PostgreSQL's defaults), with data pages written out
  // often and checkpoints during the load, so that cuts also find data
  // files written and not yet flushed.
  TestPostgres pg({.fsync = true,
                   .settings = {"bgwriter_delay=10ms", "bgwriter_lru_multiplier=10", "checkpoint_timeout=30s",
                                "max_wal_size=32MB"},
                   .dataFolder = fs.Path("pgdata")});
  ASSERT_TRUE(pg.Start()) << pg.Error();
  const std::string db = pg.NewDatabase();
  ASSERT_FALSE(db.empty()) << pg.Error();
  ChildProcess servers[4];
  std::vector<int> ports;
  for (int s = 0; s < 4; ++s) {
    const std::string out = dir.Path("server" + std::to_string(s) + ".out");
    ports.push_back(StartTestServer(&servers[s], std::string(TKTEST_BIN_DIR) + "/testserver/tktest-server", db, out));
    ASSERT_GT(ports.back(), 0) << ReadFileText(out);
  }
  // The cluster as installed, with the store's schema, is on the disk.
  ASSERT_TRUE(fs.Command("sync")) << fs.Error();

  const int cuts = PowerCuts(3);
  std::random_device seeder;
  const unsigned seed = seeder();
  std::mt19937 random(seed);
  PowerCutLedger ledger;
  size_t lost = 0, indexFailures = 0;
  long pagesDropped = 0, entriesUndone = 0;
  int done = 0;
  for (int cut = 0; cut < cuts; ++cut) {
    {
      StationLoad load(ports, 16, &ledger);
      const size_t before = ledger.Results();
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (ledger.Results() < before + 16 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      ASSERT_GE(ledger.Results(), before + 16) << "the servers did not serve again after cut " << cut - 1;
      std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 500000)(random)));
      ASSERT_TRUE(fs.Cut(cut % 2 == 1)) << fs.Error();
      pg.Stop(true);
    }
    pagesDropped += fs.Counter("pages_dropped");
    entriesUndone += fs.Counter("entries_undone");
    EXPECT_TRUE(fs.Unmount());
    ASSERT_TRUE(fs.Mount()) << fs.Error();
    ASSERT_TRUE(pg.Start()) << "PostgreSQL did not recover after cut " << cut << ":\n" << pg.Log();
    ++done;
    PowerCutCheck check = CheckStore(db, ledger);
    EXPECT_TRUE(check.Clean()) << "after cut " << cut << ": " << check.Describe();
    lost += check.serialsLost + check.macsLost + check.resultsLost + check.serialsTwice + check.macsTwice;
    std::string indexes = CheckIndexes(db);
    indexFailures += !indexes.empty();
    EXPECT_EQ(indexes, "") << "after cut " << cut;
  }
  std::lock_guard<std::mutex> lock(ledger.mutex);
  printf("[ cuts     ] seed %u: %d cuts; %zu serial numbers, %zu MACs, %zu results acknowledged; "
         "%zu lost or twice; %zu index checks failed; the cuts dropped %ld unflushed pages and undid %ld entries\n",
         seed, done, ledger.serials.size(), ledger.macs.size(), ledger.results.size(), lost, indexFailures,
         pagesDropped, entriesUndone);
  for (ChildProcess& server : servers) server.Stop(5000);
}

}  // namespace

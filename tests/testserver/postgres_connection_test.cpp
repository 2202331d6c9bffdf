// The test server's PostgreSQL connections against a real PostgreSQL: what
// selects PostgreSQL, transactions, and a database server that goes away.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/test_postgres.h"
#include "testserver/backends/store_backends.h"
#include "testserver/postgres/postgres_connection.h"

namespace {

TEST(PostgresConnection, WhatSelectsPostgres) {
  struct Case {
    const char* db;
    bool postgres;
  } cases[] = {
      {"postgresql://tktest@127.0.0.1:5432/factory", true},
      {"postgres://db1/factory", true},
      {"host=db1 dbname=factory", true},
      {"dbname=factory", true},
      {"tktest-server.db", false},
      {"/var/lib/tktest/server.db", false},
      {"./x=y.db", false},
      {"Results=old.db", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsPostgresConnectionString(c.db), c.postgres) << c.db;
}

class PostgresConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pg.Ok()) << pg.Error();
    db = pg.NewDatabase();
    ASSERT_FALSE(db.empty()) << pg.Error();
    PgPool setup(db, 1);
    ASSERT_TRUE(setup.WithConnection([](PgConnection& c) {
      return c.Exec("CREATE TABLE t(value BIGINT PRIMARY KEY)").ok();
    }));
  }
  // Inserts value in a transaction of its own.
  static bool Insert(PgPool& pool, int64_t value) {
    return pool.Transaction([&](PgConnection& c) {
      PgResult r = c.Exec("INSERT INTO t VALUES($1)", {value});
      if (r.ok()) return PgOutcome::kCommit;
      return r.lost() || r.retry() ? PgOutcome::kRetry : PgOutcome::kFailed;
    });
  }
  static int64_t Count(PgPool& pool) {
    int64_t count = -1;
    pool.WithConnection([&](PgConnection& c) {
      PgResult r = c.Exec("SELECT count(*) FROM t");
      if (r.ok()) count = r.Int(0, 0);
      return r.ok();
    });
    return count;
  }
  TestPostgres& pg = TestPostgres::Shared();
  std::string db;
};

TEST_F(PostgresConnectionTest, CommitsRefusalsAndWrongConnectionStrings) {
  PgPool pool(db, 4);
  std::string error;
  EXPECT_TRUE(pool.Check(&error)) << error;
  EXPECT_TRUE(Insert(pool, 1));
  EXPECT_FALSE(Insert(pool, 1));  // a refused statement is a failure, nothing committed
  EXPECT_EQ(Count(pool), 1);
  // A body that ignores a failed statement cannot commit: PostgreSQL turns
  // COMMIT of a failed transaction into ROLLBACK, and that is a failure.
  EXPECT_FALSE(pool.Transaction([](PgConnection& c) {
    c.Exec("INSERT INTO t VALUES(2)");
    c.Exec("INSERT INTO t VALUES(1)");
    return PgOutcome::kCommit;
  }));
  EXPECT_EQ(Count(pool), 1);

  PgPool nowhere("postgresql://tktest@127.0.0.1:1/none", 1);
  EXPECT_FALSE(nowhere.Check(&error));
  EXPECT_NE(error.find("127.0.0.1"), std::string::npos) << error;
  EXPECT_FALSE(Insert(nowhere, 5));
}

TEST_F(PostgresConnectionTest, SerializationFailuresAreRetried) {
  // Eight threads increment one counter under SERIALIZABLE: conflicts are
  // certain, and every increment must land exactly once.
  PgPool pool(db, 8);
  ASSERT_TRUE(Insert(pool, 0));
  constexpr int kThreads = 8, kEach = 25;
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        bool ok = pool.Transaction(
            [](PgConnection& c) {
              PgResult read = c.Exec("SELECT value FROM t");
              if (!read.ok()) return read.retry() || read.lost() ? PgOutcome::kRetry : PgOutcome::kFailed;
              PgResult write = c.Exec("UPDATE t SET value = $1", {read.Int(0, 0) + 1});
              if (!write.ok()) return write.retry() || write.lost() ? PgOutcome::kRetry : PgOutcome::kFailed;
              return PgOutcome::kCommit;
            },
            "ISOLATION LEVEL SERIALIZABLE");
        if (!ok) ++failed;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failed, 0);
  int64_t value = -1;
  pool.WithConnection([&](PgConnection& c) {
    PgResult r = c.Exec("SELECT value FROM t");
    value = r.Int(0, 0);
    return r.ok();
  });
  EXPECT_EQ(value, kThreads * kEach);
}

// The database server stops: requests fail (quickly, and nothing reports
// success); once it is back, the same pool serves again by itself, with
// connections that had been idle through the restart.
TEST_F(PostgresConnectionTest, SurvivesARestartOfTheDatabaseServer) {
  for (bool immediate : {false, true}) {
    SCOPED_TRACE(immediate ? "immediate shutdown" : "fast shutdown");
    PgPool pool(db, 4);
    ASSERT_TRUE(Insert(pool, immediate ? 100 : 200));
    ASSERT_TRUE(pg.Stop(immediate));
    EXPECT_FALSE(Insert(pool, 3));
    EXPECT_EQ(Count(pool), -1);
    ASSERT_TRUE(pg.Start()) << pg.Error();
    EXPECT_TRUE(Insert(pool, immediate ? 101 : 201));
    EXPECT_TRUE(Insert(pool, immediate ? 102 : 202));
  }
  PgPool pool(db, 1);
  EXPECT_EQ(Count(pool), 6);
}

}  // namespace

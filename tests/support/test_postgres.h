// A real PostgreSQL server for tests: a new cluster (initdb) in a temporary
// folder, listening on a free loopback port and on a socket in that folder.
//
//   TestPostgres& pg = TestPostgres::Shared();   // started on first use
//   ASSERT_TRUE(pg.Ok()) << pg.Error();
//   std::string db = pg.NewDatabase();            // a libpq connection string
//   ...
//   pg.Restart();                                 // the database server goes away and comes back
//
// When the test runs as root (CI does), the cluster belongs to the
// unprivileged "postgres" user (or "nobody"), since PostgreSQL refuses to run
// as root. The server dies with the test program: it gets SIGQUIT (immediate
// shutdown, which takes its backends along) when the program ends in any way,
// even by a crash or SIGKILL; a normal exit stops it cleanly and removes its
// folder. Start, Stop and Restart are called from the main thread: the
// death signal is tied to the thread that started the server.
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

class TestPostgres {
 public:
  struct Options {
    // fsync off: a crash of a PostgreSQL process loses nothing committed
    // (the log is in the operating system's cache); only a crash of the
    // machine would. Benchmarks turn it on.
    bool fsync = false;
    std::vector<std::string> settings = {};  // more "name=value" server settings
    // Where the cluster's data lives (created, for the server's user);
    // empty: "data" in the server's temporary folder.
    std::string dataFolder = {};
  };

  // The server of this test program, started with default options on first use.
  static TestPostgres& Shared();

  explicit TestPostgres(Options options);
  TestPostgres() : TestPostgres(Options{}) {}
  ~TestPostgres();
  TestPostgres(const TestPostgres&) = delete;
  TestPostgres& operator=(const TestPostgres&) = delete;

  // initdb (once) and start; true when it accepts connections.
  bool Start();
  // Stops the server: "fast" (clients are disconnected, a clean shutdown)
  // or "immediate" (every process quits at once, as in a crash; the next
  // start recovers from the log). True when it has ended.
  bool Stop(bool immediate = false);
  // Stop and Start on the same port and data.
  bool Restart(bool immediate = false);

  bool Ok() const { return running_; }
  const std::string& Error() const { return error_; }
  int Port() const { return port_; }
  const std::string& Folder() const { return folder_; }
  // The connection string of a database, by TCP on the loopback port.
  std::string ConnectionString(const std::string& database) const;
  // A new, empty database with a name of its own; its connection string,
  // or "" (with Error set) when it could not be created.
  std::string NewDatabase();
  // The server's log (for failure messages).
  std::string Log() const;

 private:
  bool InitCluster();
  std::string DataFolder() const;
  bool WaitReady(int timeoutMs);
  pid_t Spawn(const std::vector<std::string>& argv, bool dieWithParent);

  Options options_;
  std::string folder_;
  std::string bin_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  bool switchUser_ = false;
  bool initialised_ = false;
  bool running_ = false;
  pid_t postmaster_ = -1;
  int port_ = 0;
  int databases_ = 0;
  std::string error_;
};

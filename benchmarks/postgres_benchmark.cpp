// Benchmark: the test server on PostgreSQL beside SQLite. Serial numbers
// per second and runs ingested per second (a 32-row "test" line and a
// 43-point "cal" line each) with 1 and 16 stations on one server and 64
// stations over 4 servers, beside bare commits of each database with the
// same durability settings, in the same run. scripts/benchmark-postgres.sh
// starts a PostgreSQL of its own and runs this.
//   tktest-postgres-benchmark CONNINFO SQLITE_DIR [COUNT] [ROUNDS] [ONLY]
// ONLY: run only the measures whose name contains this text.
// CONNINFO: libpq keyword=value pairs without dbname, for a role that may
// create databases (each measure gets a new one, as SQLite gets a new file).
#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "benchmarks/bare_sqlite_commits.h"
#include "testserver/connections/server.h"

namespace {

// Seconds elapsed since `start` on the steady clock, so wall-clock changes cannot distort a
// measured interval.
double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A station on a socket of its own.
class Station {
 public:
  ~Station() {
    if (fd_ >= 0) close(fd_);
  }
  // Opens a TCP connection to the loopback address on `port`, then logs in with an ID line; it
  // succeeds only if the connection is made and the server answers exactly "200".
  bool Connect(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    // TCP_NODELAY sends each short request line at once instead of holding it back to combine with
    // the next one, which would add delay to every request/reply round trip.
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
           Ask("ID TKTestQ5 0.65 TKTJ:00001702 PW:3C61E92F") == "200";
  }
  // Sends one CRLF-terminated line and reads until a newline arrives, returning the reply up to
  // its first '\r'. A short send, a closed connection or a receive error gives "", which every
  // caller counts as a failure.
  std::string Ask(const std::string& line) {
    std::string data = line + "\r\n";
    if (send(fd_, data.data(), data.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(data.size())) return "";
    std::string reply;
    char buffer[256];
    while (reply.find('\n') == std::string::npos) {
      ssize_t n = recv(fd_, buffer, sizeof(buffer), 0);
      if (n <= 0) return "";
      reply.append(buffer, static_cast<size_t>(n));
    }
    return reply.substr(0, reply.find('\r'));
  }

 private:
  // -1 until Connect runs; the destructor closes only a descriptor that was actually opened.
  int fd_ = -1;
};

// Zero-padded 16-digit lowercase hex, e.g. 1 gives "0000000000000001"; the 24-byte buffer leaves
// room for the 16 digits and the terminator.
std::string Hex16(uint64_t value) {
  char text[24];
  snprintf(text, sizeof(text), "%016llx", static_cast<unsigned long long>(value));
  return text;
}

// A whole good run's lines as the station sends them.
std::string TestLine(uint64_t device) {
  // 32 rows joined by ';' inside braces; the value is row*37%101, e.g. row 3 gives 111%101 = 10,
  // so rows differ without needing random numbers.
  std::string line = "test 0x" + Hex16(device) + " {";
  for (int row = 0; row < 32; ++row) {
    if (row > 0) line += ";";
    line += "Step " + std::to_string(row) + " : Passed : value " + std::to_string(row * 37 % 101) + " within limits";
  }
  return line + "}";
}

std::string CalLine(uint64_t device) {
  std::string line = "cal 0x" + Hex16(device) + " {";
  // 43 points where point 41 is the meter-name entry. Each other value is std::to_string with six
  // decimals plus "00000", e.g. point 2 gives "Point 2:1.00200000000".
  for (int point = 0; point < 43; ++point) {
    if (point > 0) line += ";";
    if (point == 41) line += "Meter Name: HP34401A";
    else line += "Point " + std::to_string(point) + ":" + std::to_string(1.0 + point * 0.001) + "00000";
  }
  return line + "}";
}

// `stations` stations spread over the servers, `total` requests (or runs)
// together; what each does is `work`. Returns requests (runs) per second.
double Load(const std::vector<int>& ports, int stations, int total, bool runs) {
  // All stations connect and log in before the clock starts, so connect and login time is not part
  // of the rate. A single failed connection ends the measure with rate 0.
  std::vector<std::unique_ptr<Station>> links;
  for (int s = 0; s < stations; ++s) {
    links.push_back(std::make_unique<Station>());
    // Stations go round-robin over the ports, e.g. 64 stations on 4 servers put 16 on each.
    if (!links.back()->Connect(ports[static_cast<size_t>(s) % ports.size()])) return 0;
  }
  // Integer division, at least 1 per station: a total of 2000 over 64 stations gives 31 each, so
  // 1984 requests are made, and the rate below is computed from that real number.
  int each = std::max(1, total / stations);
  std::atomic<int> failed{0};
  // A shared counter gives every run its own device number across all threads.
  std::atomic<uint64_t> nextDevice{1};
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int s = 0; s < stations; ++s) {
    threads.emplace_back([&, s] {
      Station& link = *links[static_cast<size_t>(s)];
      for (int i = 0; i < each; ++i) {
        if (!runs) {
          // A serial request counts as good only when the reply starts with "200 ".
          if (link.Ask("serial").rfind("200 ", 0) != 0) ++failed;
          continue;
        }
        uint64_t device = nextDevice++;
        // The cal line goes first; if it fails, the || skips the test line, and the run counts as
        // a single failure either way.
        if (link.Ask(CalLine(device)) != "200" || link.Ask(TestLine(device)) != "200") ++failed;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  double elapsed = Seconds(start);
  if (failed != 0) fprintf(stderr, "failed requests: %d\n", failed.load());
  // Failed requests still count toward the rate; they are only reported on stderr.
  return stations * each / elapsed;
}

// Servers on one store, a load, the servers stopped.
double ServersLoad(const std::string& db, int servers, int stations, int total, bool runs) {
  // Each server gets port 0 and its real port is read back after Start. When `running` goes out of
  // scope, on success or on a failed Start, every TestServer created so far is destroyed.
  std::vector<std::unique_ptr<TestServer>> running;
  std::vector<int> ports;
  for (int s = 0; s < servers; ++s) {
    ServerOptions options;
    options.port = 0;
    options.db = db;
    // Every station of the benchmark comes from 127.0.0.1.
    options.maxPerAddress = std::max(options.maxPerAddress, stations);
    // All servers share one `db`, so with several servers the load competes for one database.
    running.push_back(std::make_unique<TestServer>(options));
    std::string error;
    if (running.back()->Start(&error) != 0) {
      fprintf(stderr, "%s\n", error.c_str());
      return 0;
    }
    ports.push_back(running.back()->port());
  }
  return Load(ports, stations, total, runs);
}


// Single-row insert transactions from `clients` connections at once.
double BarePostgres(const std::string& conninfo, int clients, int count) {
  PGconn* setup = PQconnectdb(conninfo.c_str());
  // A separate setup connection creates the table before the client connections open, so no client
  // ever inserts into a missing table.
  PQclear(PQexec(setup, "CREATE TABLE IF NOT EXISTS t(value BIGINT PRIMARY KEY, station TEXT, time BIGINT)"));
  PQfinish(setup);
  // A shared counter hands out unique primary keys across all clients, so no insert fails on a
  // duplicate key.
  std::atomic<int> next{1};
  std::atomic<int> failed{0};
  std::vector<PGconn*> connections;
  for (int c = 0; c < clients; ++c) connections.push_back(PQconnectdb(conninfo.c_str()));
  int each = std::max(1, count / clients);
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      for (int i = 0; i < each; ++i) {
        // Each INSERT is sent with no explicit transaction, so PostgreSQL commits each one on its
        // own and each insert is a separate commit.
        std::string value = std::to_string(next++);
        const char* params[] = {value.c_str()};
        PGresult* r = PQexecParams(connections[static_cast<size_t>(c)], "INSERT INTO t VALUES($1, 'x', 0)", 1,
                                   nullptr, params, nullptr, nullptr, 0);
        if (PQresultStatus(r) != PGRES_COMMAND_OK) ++failed;
        PQclear(r);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // The clock stops after join and before the connections are closed, so closing time is left out;
  // as in Load, 64 clients at a count of 2000 do 1984 inserts.
  double rate = clients * each / Seconds(start);
  for (PGconn* c : connections) PQfinish(c);
  if (failed != 0) fprintf(stderr, "bare PostgreSQL: %d failed\n", failed.load());
  return rate;
}

std::string NewDatabase(const std::string& conninfo, int* counter) {
  // The name joins the process id and a running counter, e.g. "tkbench_4321_3", so successive
  // measures and concurrent benchmark processes never share a database.
  std::string name = "tkbench_" + std::to_string(getpid()) + "_" + std::to_string(++*counter);
  PGconn* admin = PQconnectdb((conninfo + " dbname=postgres").c_str());
  // CREATE DATABASE has to run while connected to a different database, here "postgres"; the
  // result is not checked.
  PQclear(PQexec(admin, ("CREATE DATABASE " + name).c_str()));
  PQfinish(admin);
  return conninfo + " dbname=" + name;
}

void DropDatabase(const std::string& conninfo, const std::string& db) {
  PGconn* admin = PQconnectdb((conninfo + " dbname=postgres").c_str());
  // The name is whatever follows the last '=', which is the dbname that NewDatabase appended last.
  std::string name = db.substr(db.rfind('=') + 1);
  // WITH (FORCE) ends any sessions still open on the database so that the drop is not refused.
  PQclear(PQexec(admin, ("DROP DATABASE IF EXISTS " + name + " WITH (FORCE)").c_str()));
  PQfinish(admin);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: tktest-postgres-benchmark CONNINFO SQLITE_DIR [COUNT] [ROUNDS]\n");
    return 2;
  }
  std::string conninfo = argv[1];
  std::string dir = argv[2];
  int count = argc > 3 ? atoi(argv[3]) : 2000;
  int rounds = argc > 4 ? atoi(argv[4]) : 3;
  if (count <= 0) count = 2000;
  if (rounds <= 0) rounds = 3;
  std::string only = argc > 5 ? argv[5] : "";
  // Runs are heavier than serials, so runCount is a quarter of the count but at least 64, so that
  // each of the 64 stations gets at least one run; e.g. a count of 2000 gives 500 runs, and 100
  // gives 64.
  int runCount = std::max(64, count / 4);
  int databases = 0;

  // A named measure that sets up its own store, loads it, removes the store and returns a rate per
  // second.
  struct Measure {
    std::string name;
    std::function<double()> run;
  };
  std::string sqliteFile = dir + "/tkbench-" + std::to_string(getpid()) + ".db";
  // SQLite in WAL mode leaves -wal and -shm files beside the database, so all three are removed so
  // the next measure starts from an empty file.
  auto removeSqlite = [&] {
    for (const char* suffix : {"", "-wal", "-shm"}) unlink((sqliteFile + suffix).c_str());
  };
  // Each call makes a closure that keeps `stations` and `runs` by value and the shared settings by
  // reference, and picks the run or the serial total.
  auto sqlite = [&](int stations, bool runs) {
    return [&, stations, runs] {
      double rate = ServersLoad(sqliteFile, 1, stations, runs ? runCount : count, runs);
      removeSqlite();
      return rate;
    };
  };
  // Unlike SQLite, every PostgreSQL measure creates a new database and drops it afterwards.
  auto postgres = [&](int servers, int stations, bool runs) {
    return [&, servers, stations, runs] {
      std::string db = NewDatabase(conninfo, &databases);
      double rate = ServersLoad(db, servers, stations, runs ? runCount : count, runs);
      DropDatabase(conninfo, db);
      return rate;
    };
  };
  auto barePostgres = [&](int clients) {
    return [&, clients] {
      std::string db = NewDatabase(conninfo, &databases);
      double rate = BarePostgres(db, clients, count);
      DropDatabase(conninfo, db);
      return rate;
    };
  };
  std::vector<Measure> measures = {
      {"SQLite bare commits", [&] {
         double rate = BareSqliteCommits(sqliteFile, count);
         removeSqlite();
         return rate;
       }},
      {"SQLite serials,  1 station", sqlite(1, false)},
      {"SQLite serials, 16 stations", sqlite(16, false)},
      {"SQLite serials, 64 stations", sqlite(64, false)},
      {"SQLite runs,  1 station", sqlite(1, true)},
      {"SQLite runs, 16 stations", sqlite(16, true)},
      {"SQLite runs, 64 stations", sqlite(64, true)},
      {"PostgreSQL bare commits,  1 client", barePostgres(1)},
      {"PostgreSQL bare commits, 64 clients", barePostgres(64)},
      {"PostgreSQL serials,  1 station", postgres(1, 1, false)},
      {"PostgreSQL serials, 16 stations", postgres(1, 16, false)},
      {"PostgreSQL serials, 64 st./4 servers", postgres(4, 64, false)},
      {"PostgreSQL runs,  1 station", postgres(1, 1, true)},
      {"PostgreSQL runs, 16 stations", postgres(1, 16, true)},
      {"PostgreSQL runs, 64 st./4 servers", postgres(4, 64, true)},
  };
  // The measures take turns, round after round: a shared disk's speed
  // drifts, and this way every measure sees the same drift.
  if (!only.empty()) {
    // Substring match on the measure name; if nothing matches, the program exits with 2 before any
    // measure runs.
    std::vector<Measure> chosen;
    for (Measure& measure : measures)
      if (measure.name.find(only) != std::string::npos) chosen.push_back(measure);
    measures = chosen;
    if (measures.empty()) {
      fprintf(stderr, "no measure matches %s\n", only.c_str());
      return 2;
    }
  }
  // Rates are stored per measure name, one entry per round, in the same order the rounds ran.
  std::map<std::string, std::vector<double>> rates;
  for (int round = 0; round < rounds; ++round) {
    for (Measure& measure : measures) {
      rates[measure.name].push_back(measure.run());
      fprintf(stderr, ".");
    }
  }
  fprintf(stderr, "\n");
  // Takes the element at size/2 of the sorted rates, which is the upper middle for an even number
  // of rounds, e.g. index 2 of 4.
  auto median = [&](const std::string& name) {
    std::vector<double> sorted = rates[name];
    std::sort(sorted.begin(), sorted.end());
    return sorted[sorted.size() / 2];
  };
  printf("SQLite in %s (WAL, synchronous FULL); PostgreSQL: %s\n", dir.c_str(), conninfo.c_str());
  printf("%d rounds; %d serial numbers, %d runs (32-row test + 43-point cal line) per measure\n", rounds, count,
         runCount);
  for (Measure& measure : measures) {
    std::vector<double> sorted = rates[measure.name];
    std::sort(sorted.begin(), sorted.end());
    printf("%-38s median %7.0f/s  (min %.0f, max %.0f)\n", measure.name.c_str(), median(measure.name),
           sorted.front(), sorted.back());
  }
  // The comparison below asks for measures by name, and a filter may have dropped them; looking up
  // a missing one would sort an empty vector and index into it.
  if (!only.empty()) return 0;
  // The four-server PostgreSQL result is compared with the best SQLite median over 1, 16 and 64
  // stations, not with a single fixed station count.
  double bestSqliteSerials = std::max({median("SQLite serials,  1 station"), median("SQLite serials, 16 stations"),
                                       median("SQLite serials, 64 stations")});
  double bestSqliteRuns = std::max({median("SQLite runs,  1 station"), median("SQLite runs, 16 stations"),
                                    median("SQLite runs, 64 stations")});
  printf("64 stations over 4 PostgreSQL servers / best single SQLite server: serials %.2fx, runs %.2fx\n",
         median("PostgreSQL serials, 64 st./4 servers") / bestSqliteSerials,
         median("PostgreSQL runs, 64 st./4 servers") / bestSqliteRuns);
  return 0;
}

// tktest-server serve: the stations' server and its dashboard, until SIGTERM
// or Ctrl-C.
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "testserver/commands/command.h"
#include "testserver/connections/server.h"
#include "testserver/dashboard/dashboard_server.h"
#include "testserver/vocabulary/option_text.h"

namespace {

// The dashboard's connections have a budget of their own within the
// descriptor limit: at most a quarter of it, the station port keeping the rest.
void ShareDescriptors(ServerOptions* station, HttpOptions* http) {
  rlimit files{};
  // Nothing changes when the dashboard is off, when the descriptor limit cannot be read, or when
  // there is no limit; in those cases both connection budgets stay as given.
  if (!http->enabled || getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return;
  const long limit = static_cast<long>(files.rlim_cur);
  // The dashboard may use a quarter of the limit, but never less than 4. With a limit of 1024 the
  // quarter is 256, so the default of 128 stays. With a limit of 8 the quarter is max(4, 2) = 4.
  const long quarter = std::max(4L, limit / 4);
  if (http->limits.maxConnections > quarter) http->limits.maxConnections = static_cast<int>(quarter);
  // The library's own threads, its spare connections and the store's files.
  const long dashboard = http->limits.maxConnections + 16 + 4L * http->limits.threads;
  // The station budget is only ever lowered, never raised. It stays at least 1 even when the
  // dashboard's share reaches or passes the whole limit.
  if (station->maxConnections > limit - dashboard) station->maxConnections = static_cast<int>(std::max(1L, limit - dashboard));
}

// Takes both option sets by value so that ShareDescriptors can lower the copies. Returns 1 when a
// server that must run cannot start, and 0 after SIGTERM or SIGINT.
int Serve(ServerOptions options, HttpOptions http) {
  ShareDescriptors(&options, &http);
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  // Blocking the two signals before either server starts keeps them pending for the sigwait below.
  // Otherwise they could end the process at once or be delivered to a worker thread.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // every thread inherits the mask
  TestServer server(options);
  std::string error;
  // A nonzero result means the station server is not running and error holds the reason. The
  // dashboard has not been tried yet.
  if (server.Start(&error) != 0) {
    fprintf(stderr, "tktest-server: %s\n", error.c_str());
    return 1;
  }
  // The port printed is the one actually bound, from server.port(), so a requested port of 0 shows
  // the port that was picked.
  printf("tktest-server listening on %s:%d\n", options.host.c_str(), server.port());
  // The dashboard reads the same store. Its default port may be taken: the
  // stations are served anyway; an address named with --http must work.
  DashboardServer dashboard(server.store());
  if (http.enabled) {
    if (dashboard.Start(http, &error) == 0) {
      // The scheme printed follows whether a certificate file was given.
      printf("tktest-server dashboard on %s://%s:%d/\n", http.tls.certFile.empty() ? "http" : "https",
             http.host.c_str(), dashboard.port());
    } else if (http.given) {
      fprintf(stderr, "tktest-server: %s\n", error.c_str());
      server.Stop();
      return 1;
    } else {
      fprintf(stderr, "tktest-server: no dashboard: %s (choose one with --http HOST:PORT, or --http off)\n",
              error.c_str());
    }
  }
  // Flushes the startup lines so they reach a pipe or log before the process blocks for an
  // indefinite time.
  fflush(stdout);
  int signal = 0;
  // Returns once either blocked signal arrives; which one it was is not used.
  sigwait(&signals, &signal);
  // The dashboard, which reads the station server's store, is stopped before the station server.
  dashboard.Stop();
  server.Stop();
  fprintf(stderr, "tktest-server: stopped\n");
  return 0;
}

}  // namespace

// Registers the serve subcommand. Its callback runs only after CLI11 has parsed the arguments, and
// it writes the process's exit status through exitCode.
void AddServeCommand(CLI::App& app, int* exitCode) {
  struct Options {
    // The flag values live in a shared Options object because add_option binds references to them.
    // The callback runs after this function has returned, and the captured shared_ptr keeps those
    // targets alive.
    std::string listen, db = kDefaultDb, serials, macs, http, httpCert, httpKey;
    std::vector<std::string> stations, httpNames;
    // Each default is read from a default-constructed HttpLimits or ServerOptions, so an unset
    // flag matches what the servers use anyway.
    int httpMaxConnections = HttpLimits().maxConnections;
    int httpMaxPerAddress = HttpLimits().maxPerAddress;
    int httpRequestTimeout = HttpLimits().requestSeconds;
    int idleTimeout = ServerOptions().idleTimeoutSeconds;
    int loginTimeout = ServerOptions().loginTimeoutSeconds;
    int maxConnections = ServerOptions().maxConnections;
    int maxPerAddress = ServerOptions().maxPerAddress;
  };
  auto options = std::make_shared<Options>();
  CLI::App* serve = app.add_subcommand("serve", "serve the stations' line protocol");
  serve->add_option("--listen", options->listen, "HOST:PORT to listen on (default 127.0.0.1:5001; port 0 picks one)");
  serve->add_option("--db", options->db, "the store: a file name (SQLite) or a PostgreSQL connection string");
  // take_all keeps the values of every --station given.
  serve->add_option("--station", options->stations, "ID:PASSWORD of a station, eight hex digits each (repeatable)")
      ->take_all();
  serve->add_option("--http", options->http,
                    "HOST:PORT of the dashboard's pages and JSON API (default 127.0.0.1:8080), or off");
  serve->add_option("--http-cert", options->httpCert, "the dashboard over HTTPS: its certificate (PEM file)");
  serve->add_option("--http-key", options->httpKey, "the private key of --http-cert (PEM file)");
  serve->add_option("--http-name", options->httpNames,
                    "a host name the dashboard answers to besides IP addresses and localhost (repeatable)")
      ->take_all();
  serve->add_option("--http-max-connections", options->httpMaxConnections,
                    "dashboard connections at once, in all (default 128; at most a quarter of the descriptor limit)")
      ->check(CLI::Range(1, 999999999));
  serve->add_option("--http-max-per-address", options->httpMaxPerAddress,
                    "dashboard connections at once from one address (default 16)")
      ->check(CLI::Range(1, 999999999));
  serve->add_option("--http-request-timeout", options->httpRequestTimeout,
                    "a dashboard request must arrive whole within SECONDS, and an idle connection is closed "
                    "after as long (default 10)")
      ->check(CLI::Range(1, 3600));
  serve->add_option("--serials", options->serials, "FIRST-LAST serial numbers to hand out");
  serve->add_option("--macs", options->macs, "FIRST-LAST MAC addresses to hand out (hex)");
  serve->add_option("--idle-timeout", options->idleTimeout, "close a connection quiet for SECONDS (default 900)")
      ->check(CLI::Range(1, 999999999));
  serve->add_option("--login-timeout", options->loginTimeout,
                    "close a connection that has not logged in within SECONDS (default 60)")
      ->check(CLI::Range(1, 999999999));
  serve->add_option("--max-connections", options->maxConnections,
                    "connections served at once, in all (default 256; lowered to the descriptor limit)")
      ->check(CLI::Range(1, 999999999));
  serve->add_option("--max-per-address", options->maxPerAddress,
                    "connections served at once from one address (default 16)")
      ->check(CLI::Range(1, 999999999));
  serve->callback([options, exitCode] {
    ServerOptions server;
    server.db = options->db;
    server.idleTimeoutSeconds = options->idleTimeout;
    server.loginTimeoutSeconds = options->loginTimeout;
    server.maxConnections = options->maxConnections;
    server.maxPerAddress = options->maxPerAddress;
    *exitCode = 2;
    // An empty --listen keeps the host and port that ServerOptions defaults to.
    if (!options->listen.empty() && !ParseListen(options->listen, &server.host, &server.port)) {
      fprintf(stderr, "tktest-server: --listen: expected HOST:PORT, got %s\n", options->listen.c_str());
      return;
    }
    for (const std::string& station : options->stations) {
      uint32_t id = 0, password = 0;
      if (!ParseStation(station, &id, &password)) {
        fprintf(stderr, "tktest-server: --station: expected ID:PASSWORD (8 hex digits each), got %s\n",
                station.c_str());
        return;
      }
      // A station ID given twice keeps the password of its last occurrence.
      server.stations[id] = password;
    }
    // ParseRange is called with false here and with true for --macs below.
    if (!options->serials.empty() && !ParseRange(options->serials, false, &server.serials)) {
      fprintf(stderr, "tktest-server: --serials: expected FIRST-LAST, got %s\n", options->serials.c_str());
      return;
    }
    if (!options->macs.empty() &&
        (!ParseRange(options->macs, true, &server.macs) || server.macs.last > 0xFFFFFFFFFFFFull)) {
      fprintf(stderr, "tktest-server: --macs: expected FIRST-LAST (48-bit hex), got %s\n", options->macs.c_str());
      return;
    }
    HttpOptions http;
    // An empty --http keeps the defaults of HttpOptions.
    if (!options->http.empty() && !ParseHttpOption(options->http, &http)) {
      fprintf(stderr, "tktest-server: --http: expected HOST:PORT or off, got %s\n", options->http.c_str());
      return;
    }
    // Exactly one of the two being empty is an error; both or neither are accepted.
    if (options->httpCert.empty() != options->httpKey.empty()) {
      fprintf(stderr, "tktest-server: --http-cert and --http-key go together\n");
      return;
    }
    // Assigned even when both are empty; an empty certFile is what makes Serve print http rather
    // than https.
    http.tls = {options->httpCert, options->httpKey};
    http.names = options->httpNames;
    http.limits.maxConnections = options->httpMaxConnections;
    http.limits.maxPerAddress = options->httpMaxPerAddress;
    http.limits.requestSeconds = options->httpRequestTimeout;
    *exitCode = Serve(server, http);
  });
}

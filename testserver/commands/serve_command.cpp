// tktest-server serve: the stations' server and its dashboard, until SIGTERM
// or Ctrl-C.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <vector>

#include "testserver/commands/command.h"
#include "testserver/commands/serve_config.h"
#include "testserver/commands/store_lock.h"
#include "testserver/backends/store_backends.h"
#include "testserver/connections/server.h"
#include "testserver/dashboard/dashboard_server.h"
#include "testserver/vocabulary/option_text.h"

namespace {

int Serve(const ServerOptions& options, const HttpOptions& http) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // every thread inherits the mask
  TestServer server(options);
  std::string error;
  if (server.Start(&error) != 0) {
    fprintf(stderr, "tktest-server: %s\n", error.c_str());
    return 1;
  }
  // A restore waits for the stopped server (store_lock.h).
  StoreFileLock lock;
  if (!IsPostgresConnectionString(options.db) && !lock.Take(options.db, false, false, &error)) {
    fprintf(stderr, "tktest-server: %s\n", error.c_str());
    server.Stop();
    return 1;
  }
  printf("tktest-server listening on %s:%d\n", options.host.c_str(), server.port());
  // The dashboard reads the same store. Its default port may be taken: the
  // stations are served anyway; an address named with --http must work.
  DashboardServer dashboard(server.store());
  if (http.enabled) {
    if (dashboard.Start(http.host, http.port, &error) == 0) {
      printf("tktest-server dashboard on http://%s:%d/\n", http.host.c_str(), dashboard.port());
    } else if (http.given) {
      fprintf(stderr, "tktest-server: %s\n", error.c_str());
      server.Stop();
      return 1;
    } else {
      fprintf(stderr, "tktest-server: no dashboard: %s (choose one with --http HOST:PORT, or --http off)\n",
              error.c_str());
    }
  }
  fflush(stdout);
  int signal = 0;
  sigwait(&signals, &signal);
  dashboard.Stop();
  server.Stop();
  fprintf(stderr, "tktest-server: stopped\n");
  return 0;
}

// The settings' checks that the flags and the file share; false after a
// message on stderr.
bool ToServerOptions(const ServeSettings& settings, ServerOptions* server, HttpOptions* http) {
  server->db = settings.db;
  server->idleTimeoutSeconds = settings.idleTimeout;
  server->loginTimeoutSeconds = settings.loginTimeout;
  server->maxConnections = settings.maxConnections;
  server->maxPerAddress = settings.maxPerAddress;
  if (!settings.listen.empty() && !ParseListen(settings.listen, &server->host, &server->port)) {
    fprintf(stderr, "tktest-server: --listen: expected HOST:PORT, got %s\n", settings.listen.c_str());
    return false;
  }
  for (const std::string& station : settings.stations) {
    uint32_t id = 0, password = 0;
    if (!ParseStation(station, &id, &password)) {
      // The password is not echoed: it may be right but for one digit.
      fprintf(stderr, "tktest-server: --station: expected ID:PASSWORD (8 hex digits each), got %s:...\n",
              station.substr(0, station.find(':')).c_str());
      return false;
    }
    server->stations[id] = password;
  }
  if (!settings.serials.empty() && !ParseRange(settings.serials, false, &server->serials)) {
    fprintf(stderr, "tktest-server: --serials: expected FIRST-LAST, got %s\n", settings.serials.c_str());
    return false;
  }
  if (!settings.macs.empty() &&
      (!ParseRange(settings.macs, true, &server->macs) || server->macs.last > 0xFFFFFFFFFFFFull)) {
    fprintf(stderr, "tktest-server: --macs: expected FIRST-LAST (48-bit hex), got %s\n", settings.macs.c_str());
    return false;
  }
  if (!settings.http.empty() && !ParseHttpOption(settings.http, http)) {
    fprintf(stderr, "tktest-server: --http: expected HOST:PORT or off, got %s\n", settings.http.c_str());
    return false;
  }
  return true;
}

// The file's settings under the flags given on the command line.
bool MergeConfig(const std::string& path, const CLI::App& serve, const ServeSettings& flags,
                 ServeSettings* merged) {
  std::string error;
  std::vector<std::string> warnings;
  if (!LoadServeConfig(path, merged, &error, &warnings)) {
    fprintf(stderr, "tktest-server: %s\n", error.c_str());
    return false;
  }
  for (const std::string& warning : warnings) fprintf(stderr, "tktest-server: warning: %s\n", warning.c_str());
  auto given = [&serve](const char* flag) { return serve.get_option(flag)->count() > 0; };
  if (given("--listen")) merged->listen = flags.listen;
  if (given("--db")) merged->db = flags.db;
  if (given("--http")) merged->http = flags.http;
  if (given("--serials")) merged->serials = flags.serials;
  if (given("--macs")) merged->macs = flags.macs;
  if (given("--station")) merged->stations = flags.stations;  // the command line's stations replace the file's
  if (given("--idle-timeout")) merged->idleTimeout = flags.idleTimeout;
  if (given("--login-timeout")) merged->loginTimeout = flags.loginTimeout;
  if (given("--max-connections")) merged->maxConnections = flags.maxConnections;
  if (given("--max-per-address")) merged->maxPerAddress = flags.maxPerAddress;
  return true;
}

}  // namespace

void AddServeCommand(CLI::App& app, int* exitCode) {
  struct Options {
    ServeSettings settings;
    std::string config;
  };
  auto options = std::make_shared<Options>();
  ServeSettings& flags = options->settings;
  CLI::App* serve = app.add_subcommand("serve", "serve the stations' line protocol");
  serve->add_option("--config", options->config,
                    "a TOML file with these settings, each under its flag's name (a flag given here wins)");
  serve->add_option("--listen", flags.listen, "HOST:PORT to listen on (default 127.0.0.1:5001; port 0 picks one)");
  serve->add_option("--db", flags.db, "the store: a file name (SQLite) or a PostgreSQL connection string");
  serve->add_option("--station", flags.stations, "ID:PASSWORD of a station, eight hex digits each (repeatable)")
      ->take_all();
  serve->add_option("--http", flags.http,
                    "HOST:PORT of the dashboard's pages and JSON API (default 127.0.0.1:8080), or off");
  serve->add_option("--serials", flags.serials, "FIRST-LAST serial numbers to hand out");
  serve->add_option("--macs", flags.macs, "FIRST-LAST MAC addresses to hand out (hex)");
  serve->add_option("--idle-timeout", flags.idleTimeout, "close a connection quiet for SECONDS (default 900)")
      ->check(CLI::Range(1, 999999999));
  serve->add_option("--login-timeout", flags.loginTimeout,
                    "close a connection that has not logged in within SECONDS (default 60)")
      ->check(CLI::Range(1, 999999999));
  serve->add_option("--max-connections", flags.maxConnections,
                    "connections served at once, in all (default 256; lowered to the descriptor limit)")
      ->check(CLI::Range(1, 999999999));
  serve->add_option("--max-per-address", flags.maxPerAddress,
                    "connections served at once from one address (default 16)")
      ->check(CLI::Range(1, 999999999));
  serve->callback([options, serve, exitCode] {
    *exitCode = 2;
    ServeSettings settings = options->settings;
    if (!options->config.empty()) {
      settings = ServeSettings();
      if (!MergeConfig(options->config, *serve, options->settings, &settings)) return;
    }
    ServerOptions server;
    HttpOptions http;
    if (!ToServerOptions(settings, &server, &http)) return;
    if (!options->config.empty() && !settings.http.empty()) http.given = true;  // named in the file: must work
    *exitCode = Serve(server, http);
  });

  auto path = std::make_shared<std::string>();
  CLI::App* check = app.add_subcommand("check-config", "check serve's configuration file without starting");
  check->add_option("FILE", *path, "the TOML file")->required();
  check->callback([path, exitCode] {
    ServeSettings settings;
    std::string error;
    std::vector<std::string> warnings;
    if (!LoadServeConfig(*path, &settings, &error, &warnings)) {
      fprintf(stderr, "tktest-server: %s\n", error.c_str());
      *exitCode = 1;
      return;
    }
    for (const std::string& warning : warnings) fprintf(stderr, "tktest-server: warning: %s\n", warning.c_str());
    printf("%s: fine (%zu station%s)\n", path->c_str(), settings.stations.size(),
           settings.stations.size() == 1 ? "" : "s");
    *exitCode = 0;
  });
}

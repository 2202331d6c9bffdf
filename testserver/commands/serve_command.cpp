// tktest-server serve: the stations' server and its dashboard, until SIGTERM
// or Ctrl-C.
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "testserver/commands/command.h"
#include "testserver/commands/serve_config.h"
#include "testserver/commands/store_lock.h"
#include "testserver/backends/store_backends.h"
#include "testserver/connections/server.h"
#include "testserver/dashboard/dashboard_access.h"
#include "testserver/dashboard/dashboard_server.h"
#include "testserver/vocabulary/option_text.h"

namespace {

// The dashboard's connections have a budget of their own within the
// descriptor limit: at most a quarter of it, the station port keeping the rest.
void ShareDescriptors(ServerOptions* station, HttpOptions* http) {
  rlimit files{};
  if (!http->enabled || getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return;
  const long limit = static_cast<long>(files.rlim_cur);
  const long quarter = std::max(4L, limit / 4);
  if (http->limits.maxConnections > quarter) http->limits.maxConnections = static_cast<int>(quarter);
  // The library's own threads, its spare connections and the store's files.
  const long dashboard = http->limits.maxConnections + 16 + 4L * http->limits.threads;
  if (station->maxConnections > limit - dashboard) station->maxConnections = static_cast<int>(std::max(1L, limit - dashboard));
}

// 127.0.0.0/8 and localhost: reachable only from this machine.
bool LoopbackHost(const std::string& host) { return host.rfind("127.", 0) == 0 || host == "localhost"; }

int Serve(ServerOptions options, HttpOptions http, DashboardUsers users) {
  ShareDescriptors(&options, &http);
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
  dashboard.access().SetUsers(std::move(users));
  if (http.enabled) {
    if (dashboard.Start(http, &error) == 0) {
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
bool ToServerOptions(const ServeSettings& settings, ServerOptions* server, HttpOptions* http,
                     DashboardUsers* users) {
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
  if (settings.httpCert.empty() != settings.httpKey.empty()) {
    fprintf(stderr, "tktest-server: --http-cert and --http-key go together\n");
    return false;
  }
  http->tls = {settings.httpCert, settings.httpKey};
  http->names = settings.httpNames;
  http->limits.maxConnections = settings.httpMaxConnections;
  http->limits.maxPerAddress = settings.httpMaxPerAddress;
  http->limits.requestSeconds = settings.httpRequestTimeout;
  std::string error;
  if (!settings.users.empty() && !users->Load(settings.users, &error)) {
    fprintf(stderr, "tktest-server: --users: %s\n", error.c_str());
    return false;
  }
  // Beyond this machine the factory's data are shown only over HTTPS to
  // signed-in users, unless the operator says otherwise.
  if (http->enabled && !LoopbackHost(http->host) && (http->tls.certFile.empty() || users->empty()) &&
      !settings.httpInsecure) {
    fprintf(stderr,
            "tktest-server: the dashboard on %s would be open to the network: give --http-cert, --http-key and "
            "--users, or --http-insecure\n",
            http->host.c_str());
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
  if (given("--http-cert")) merged->httpCert = flags.httpCert;
  if (given("--http-key")) merged->httpKey = flags.httpKey;
  if (given("--users")) merged->users = flags.users;
  if (given("--http-insecure")) merged->httpInsecure = flags.httpInsecure;
  if (given("--http-name")) merged->httpNames = flags.httpNames;
  if (given("--http-max-connections")) merged->httpMaxConnections = flags.httpMaxConnections;
  if (given("--http-max-per-address")) merged->httpMaxPerAddress = flags.httpMaxPerAddress;
  if (given("--http-request-timeout")) merged->httpRequestTimeout = flags.httpRequestTimeout;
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
  serve->add_option("--http-cert", flags.httpCert, "the dashboard over HTTPS: its certificate (PEM file)");
  serve->add_option("--http-key", flags.httpKey, "the private key of --http-cert (PEM file)");
  serve->add_option("--users", flags.users,
                    "the dashboard's users (tktest-server user add): sign-in needed for every page and API call");
  serve->add_flag("--http-insecure", flags.httpInsecure,
                  "serve the dashboard on an address other than loopback without HTTPS and --users");
  serve->add_option("--http-name", flags.httpNames,
                    "a host name the dashboard answers to besides IP addresses and localhost (repeatable)")
      ->take_all();
  serve->add_option("--http-max-connections", flags.httpMaxConnections,
                    "dashboard connections at once, in all (default 128; at most a quarter of the descriptor limit)")
      ->check(CLI::Range(1, 999999999));
  serve->add_option("--http-max-per-address", flags.httpMaxPerAddress,
                    "dashboard connections at once from one address (default 16)")
      ->check(CLI::Range(1, 999999999));
  serve->add_option("--http-request-timeout", flags.httpRequestTimeout,
                    "a dashboard request must arrive whole within SECONDS, and an idle connection is closed "
                    "after as long (default 10)")
      ->check(CLI::Range(1, 3600));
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
    DashboardUsers users;
    if (!ToServerOptions(settings, &server, &http, &users)) return;
    if (!options->config.empty() && !settings.http.empty()) http.given = true;  // named in the file: must work
    *exitCode = Serve(server, http, std::move(users));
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

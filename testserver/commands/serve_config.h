// The settings of `serve`, from its flags and from a TOML file
// (serve --config FILE, tktest-server check-config FILE). Every flag has a
// key of the same name; stations are a table of ID = "PASSWORD", in the
// file or in a file of their own (stations-file) that only the service's
// user can read. A flag given on the command line wins over the file's key.
#pragma once
#include <string>
#include <vector>

#include "testserver/commands/command.h"
#include "testserver/connections/server.h"
#include "testserver/dashboard/dashboard_server.h"

struct ServeSettings {
  std::string listen, db = kDefaultDb, serials, macs, http, httpCert, httpKey, users;
  std::vector<std::string> stations;  // "ID:PASSWORD"
  std::vector<std::string> httpNames;
  bool httpInsecure = false;
  int httpMaxConnections = HttpLimits().maxConnections;
  int httpMaxPerAddress = HttpLimits().maxPerAddress;
  int httpRequestTimeout = HttpLimits().requestSeconds;
  int idleTimeout = ServerOptions().idleTimeoutSeconds;
  int loginTimeout = ServerOptions().loginTimeoutSeconds;
  int maxConnections = ServerOptions().maxConnections;
  int maxPerAddress = ServerOptions().maxPerAddress;
};

// The keys a file may hold: the flags' names, and stations-file.
const std::vector<std::string>& ServeConfigKeys();

// Reads the file's keys into *settings (keys it does not name stay as they
// are). False with *error "FILE:LINE: reason" for a file that cannot be
// read or parsed, an unknown key, a value of the wrong type, a bad value,
// a station named twice, or a stations file that cannot be read. A
// stations file that others may read adds a line to *warnings.
bool LoadServeConfig(const std::string& path, ServeSettings* settings, std::string* error,
                     std::vector<std::string>* warnings);

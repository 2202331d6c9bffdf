// serve's configuration file: bad files refused with their line, a good
// one read whole, flags winning over keys, and check-config saying the same
// as serve.
#include <sys/stat.h>
#include <sys/wait.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "support/child_process.h"
#include "support/command_output.h"
#include "testserver/commands/serve_config.h"

namespace {

// The built server binary; every test here runs it as a separate process, so exit codes and
// printed text are checked as an operator sees them.
std::string Program() { return std::string(TKTEST_BIN_DIR) + "/testserver/tktest-server"; }

// Arguments are appended unquoted, so callers wrap each path in single quotes themselves; the exit
// status comes back through exitCode.
std::string Command(const std::string& arguments, int* exitCode) {
  return CommandOutput(Program() + " " + arguments, exitCode);
}

// Each case writes server.toml and expects three things. LoadServeConfig fails with an error
// starting "FILE:LINE:" and containing the reason. check-config exits 1 and serve exits 2, and
// both print that same error text.
TEST(ServeConfig, BadFilesAreRefusedWithTheirLine) {
  TempDir dir;
  const std::string stations = dir.Path("stations.toml");
  WriteFileText(stations, "[stations]\n00001702 = \"3C61E92F\"\n\n00001702 = \"00000001\"\n");
  struct Case {
    const char* what;
    std::string text;
    // Matched as a prefix of the error. reason is matched anywhere in it, and an empty reason, as
    // in the "not TOML" case, matches any error, so only the location is checked there.
    std::string where;  // "FILE:LINE:"
    std::string reason;
  };
  const std::string file = dir.Path("server.toml");
  const Case cases[] = {
      {"unknown key", "listen = \"127.0.0.1:5001\"\nlisen = \"127.0.0.1:5002\"\n", file + ":2:", "unknown key \"lisen\""},
      {"wrong type", "db = \"x.db\"\n\nidle-timeout = \"900\"\n", file + ":3:",
       "idle-timeout: expected an integer, got a string"},
      {"wrong type, table", "http = 8080\n", file + ":1:", "http: expected a string, got an integer"},
      {"bad range", "# comment\nmax-connections = 0\n", file + ":2:", "max-connections: 0 is out of range"},
      {"bad range, too big", "login-timeout = 5000000000\n", file + ":1:", "out of range"},
      {"bad value", "serials = \"470010002-\"\n", file + ":1:", "serials: expected FIRST-LAST"},
      {"bad address", "listen = \"localhost\"\n", file + ":1:", "listen: expected HOST:PORT"},
      {"bad MAC range", "macs = \"0A7CE3002001-1FFFFFFFFFFFF\"\n", file + ":1:", "48-bit"},
      {"duplicate station", "[stations]\n00001702 = \"3C61E92F\"\n0000abcd = \"00000001\"\n0000ABCD = \"00000002\"\n",
       file + ":4:", "station 0000ABCD is named twice (first at " + file + ":3)"},
      {"bad password", "[stations]\n00001702 = \"3C61E92\"\n", file + ":2:", "eight hex digits each"},
      {"password not a string", "[stations]\n00001702 = 0x3C61E92F\n", file + ":2:", "expected a string password"},
      {"unreadable password file", "db = \"x.db\"\nstations-file = \"" + dir.Path("missing.toml") + "\"\n",
       file + ":2:", "stations-file: " + dir.Path("missing.toml") + ": cannot read"},
      {"duplicate in the password file", "stations-file = \"" + stations + "\"\n", file + ":1:",
       "stations-file: " + stations + ":4:"},
      {"not TOML", "listen = \n", file + ":1:", ""},
      {"dashboard's time out of range", "http-request-timeout = 3601\n", file + ":1:",
       "http-request-timeout: 3601 is out of range 1 to 3600"},
      {"switch not a boolean", "http-insecure = \"yes\"\n", file + ":1:", "http-insecure: expected true or false"},
      {"host names not an array", "http-name = \"tk.example\"\n", file + ":1:",
       "http-name: expected an array of host names, got a string"},
      {"host name not a string", "\nhttp-name = [\"tk.example\", 7]\n", file + ":2:", "got an integer in it"},
  };
  for (const Case& c : cases) {
    WriteFileText(file, c.text);
    ServeSettings settings;
    std::string error;
    std::vector<std::string> warnings;
    EXPECT_FALSE(LoadServeConfig(file, &settings, &error, &warnings)) << c.what;
    // rfind at position 0 returns 0 only when the error begins with c.where.
    EXPECT_EQ(error.rfind(c.where, 0), 0u) << c.what << ": " << error;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.what << ": " << error;
    // check-config says the same, and serve does not start.
    int code = -1;
    // The error text from LoadServeConfig must appear verbatim in check-config's output, so both
    // paths report one message.
    std::string out = Command("check-config '" + file + "'", &code);
    EXPECT_EQ(code, 1) << c.what;
    EXPECT_NE(out.find(error), std::string::npos) << c.what << ": " << out;
    // --listen with port 0 and --http off are given so that a wrongly accepted file could not bind
    // a fixed port or start a dashboard; the only failure expected is the configuration.
    out = Command("serve --config '" + file + "' --listen 127.0.0.1:0 --http off --db '" + dir.Path("s.db") + "'",
                  &code);
    // serve refuses a bad file with exit code 2, apart from check-config's 1.
    EXPECT_EQ(code, 2) << c.what << ": " << out;
    EXPECT_NE(out.find(error), std::string::npos) << c.what << ": " << out;
  }
}

// A full file with a station in [stations] and another in stations-file must load with both
// stations, and its keys must match serve's flags one to one.
TEST(ServeConfig, GoodFileIsReadWholeWithStationsApart) {
  TempDir dir;
  const std::string stations = dir.Path("stations.toml");
  WriteFileText(stations, "[stations]\n00001702 = \"3C61E92F\"\n");
  // Mode 0640 leaves others without read access, so no warning is expected; 0644 later gives
  // others read access and must produce exactly one warning.
  chmod(stations.c_str(), 0640);
  const std::string file = dir.Path("server.toml");
  WriteFileText(file,
                "listen = \"0.0.0.0:5001\"\ndb = \"/var/lib/tktest-server/tktest-server.db\"\nhttp = \"off\"\n"
                "serials = \"470010002-480010000\"\nmacs = \"0A7CE3002001-0A7CE3FFFFFF\"\nidle-timeout = 600\n"
                "login-timeout = 30\nmax-connections = 100\nmax-per-address = 8\nstations-file = \"" +
                    stations + "\"\n[stations]\n00002000 = \"00000001\"\n");
  ServeSettings settings;
  std::string error;
  std::vector<std::string> warnings;
  ASSERT_TRUE(LoadServeConfig(file, &settings, &error, &warnings)) << error;
  EXPECT_TRUE(warnings.empty());
  EXPECT_EQ(settings.listen, "0.0.0.0:5001");
  EXPECT_EQ(settings.db, "/var/lib/tktest-server/tktest-server.db");
  EXPECT_EQ(settings.http, "off");
  EXPECT_EQ(settings.serials, "470010002-480010000");
  EXPECT_EQ(settings.macs, "0A7CE3002001-0A7CE3FFFFFF");
  EXPECT_EQ(settings.idleTimeout, 600);
  EXPECT_EQ(settings.loginTimeout, 30);
  EXPECT_EQ(settings.maxConnections, 100);
  EXPECT_EQ(settings.maxPerAddress, 8);
  // Sorted because the test does not depend on the order in which the table and the password file
  // contribute stations.
  std::sort(settings.stations.begin(), settings.stations.end());
  // Each entry is "ID:PASSWORD", one from stations.toml and one from the inline table.
  EXPECT_EQ(settings.stations, (std::vector<std::string>{"00001702:3C61E92F", "00002000:00000001"}));
  // A password file every user can read is named in a warning.
  chmod(stations.c_str(), 0644);
  ASSERT_TRUE(LoadServeConfig(file, &settings, &error, &warnings)) << error;
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("can be read by every user"), std::string::npos);
  int code = -1;
  std::string out = Command("check-config '" + file + "'", &code);
  EXPECT_EQ(code, 0) << out;
  // The count covers both sources: one station from stations-file plus one from [stations].
  EXPECT_NE(out.find("fine (2 stations)"), std::string::npos) << out;
  // Every key is a flag of serve, and every flag of serve has its key.
  std::string help = Command("serve --help", &code);
  // stations and stations-file are skipped in the first loop: they are the two keys expected to
  // have no "--" flag in the help.
  const std::vector<std::string>& keys = ServeConfigKeys();
  for (const std::string& key : keys)
    if (key != "stations" && key != "stations-file") EXPECT_NE(help.find("--" + key), std::string::npos) << key;
  // Scans every "--" in the help text. The flag name runs to the next space, comma, '=' or
  // newline, so "--listen=HOST:PORT" yields "listen". Searching from at + 2 steps past the dashes
  // just found.
  for (size_t at = help.find("--"); at != std::string::npos; at = help.find("--", at + 2)) {
    size_t end = help.find_first_of(" ,=\n", at);
    std::string flag = help.substr(at + 2, end == std::string::npos ? std::string::npos : end - at - 2);
    // help, config and station are flags allowed to have no key of their own.
    if (flag == "help" || flag == "config" || flag == "station") continue;
    EXPECT_NE(std::find(keys.begin(), keys.end(), flag), keys.end()) << "--" << flag << " has no key";
  }
}

// The dashboard keys, including http-insecure as a boolean and http-name as an array kept in file
// order, land in their ServeSettings fields.
TEST(ServeConfig, DashboardKeysAreRead) {
  TempDir dir;
  const std::string file = dir.Path("server.toml");
  WriteFileText(file,
                "http = \"0.0.0.0:8443\"\nhttp-cert = \"/etc/tk/cert.pem\"\nhttp-key = \"/etc/tk/key.pem\"\n"
                "users = \"/etc/tk/users\"\nhttp-insecure = true\nhttp-name = [\"tk.example\", \"tk\"]\n"
                "http-max-connections = 64\nhttp-max-per-address = 4\nhttp-request-timeout = 20\n");
  ServeSettings settings;
  std::string error;
  std::vector<std::string> warnings;
  ASSERT_TRUE(LoadServeConfig(file, &settings, &error, &warnings)) << error;
  EXPECT_EQ(settings.httpCert, "/etc/tk/cert.pem");
  EXPECT_EQ(settings.httpKey, "/etc/tk/key.pem");
  EXPECT_EQ(settings.users, "/etc/tk/users");
  EXPECT_TRUE(settings.httpInsecure);
  EXPECT_EQ(settings.httpNames, (std::vector<std::string>{"tk.example", "tk"}));
  EXPECT_EQ(settings.httpMaxConnections, 64);
  EXPECT_EQ(settings.httpMaxPerAddress, 4);
  EXPECT_EQ(settings.httpRequestTimeout, 20);
}

// The file names a port known to be free and file.db. The flags name port 0 and flag.db, so the
// listening line and which database file exists show which side won.
TEST(ServeConfig, FlagsWinOverTheFile) {
  TempDir dir;
  const std::string file = dir.Path("server.toml");
  int blocked = UnusedPort();
  WriteFileText(file, "listen = \"127.0.0.1:" + std::to_string(blocked) + "\"\ndb = \"" + dir.Path("file.db") +
                          "\"\nhttp = \"off\"\n[stations]\n00001702 = \"3C61E92F\"\n");
  ChildProcess server;
  ASSERT_TRUE(server.Start({.argv = {Program(), "serve", "--config", file, "--listen", "127.0.0.1:0", "--db",
                                     dir.Path("flag.db")},
                            .outPath = dir.Path("out")}));
  std::string line = WaitForLine(dir.Path("out"), "listening on", 20000, &server);
  ASSERT_FALSE(line.empty()) << ReadFileText(dir.Path("out"));
  // If the file's listen had won, the line would end in ":<blocked>".
  EXPECT_EQ(line.find(":" + std::to_string(blocked)), std::string::npos) << line;
  struct stat info;
  // flag.db existing and file.db absent shows --db replaced the file's db, not both opened.
  EXPECT_EQ(stat(dir.Path("flag.db").c_str(), &info), 0);
  EXPECT_NE(stat(dir.Path("file.db").c_str(), &info), 0);
  // http = "off" from the file still holds: no dashboard line.
  EXPECT_TRUE(server.Stop(10000));
  EXPECT_EQ(ReadFileText(dir.Path("out")).find("dashboard on"), std::string::npos);
}

}  // namespace

// serve's TOML configuration file (serve_config.h).
#include "testserver/commands/serve_config.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <toml++/toml.h>

#include "testserver/dashboard/dashboard_server.h"
#include "testserver/vocabulary/option_text.h"

namespace {

// The bound of serve's numeric flags (their CLI::Range).
constexpr int64_t kMaxCount = 999999999;

// Each key and the setting it fills; stations-file has no field of its own
// (its stations join the file's).
struct StringKey {
  // A member pointer into ServeSettings. The null entry for stations-file is how Key recognises
  // that key.
  const char* name;
  std::string ServeSettings::*field;
};
const StringKey kStringKeys[] = {{"listen", &ServeSettings::listen},       {"db", &ServeSettings::db},
                                 {"http", &ServeSettings::http},           {"serials", &ServeSettings::serials},
                                 {"macs", &ServeSettings::macs},           {"http-cert", &ServeSettings::httpCert},
                                 {"http-key", &ServeSettings::httpKey},    {"users", &ServeSettings::users},
                                 {"stations-file", nullptr}};
// The range of an integer key is 1 to max, both inclusive.
struct IntegerKey {
  const char* name;
  int ServeSettings::*field;
  int64_t max;
};
const IntegerKey kIntegerKeys[] = {{"idle-timeout", &ServeSettings::idleTimeout, kMaxCount},
                                   {"login-timeout", &ServeSettings::loginTimeout, kMaxCount},
                                   {"max-connections", &ServeSettings::maxConnections, kMaxCount},
                                   {"max-per-address", &ServeSettings::maxPerAddress, kMaxCount},
                                   {"http-max-connections", &ServeSettings::httpMaxConnections, kMaxCount},
                                   {"http-max-per-address", &ServeSettings::httpMaxPerAddress, kMaxCount},
                                   {"http-request-timeout", &ServeSettings::httpRequestTimeout, 3600}};

// A table's keys in the order of the file (toml++ keeps them sorted), so
// that the first of two clashing entries is the one written first.
std::vector<std::pair<const toml::key*, const toml::node*>> InFileOrder(const toml::table& table) {
  // The pointers refer into the table, so the entries are valid only while that table lives.
  std::vector<std::pair<const toml::key*, const toml::node*>> entries;
  for (auto&& [key, node] : table) entries.emplace_back(&key, &node);
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const toml::source_position& x = a.first->source().begin;
    const toml::source_position& y = b.first->source().begin;
    return x.line != y.line ? x.line < y.line : x.column < y.column;
  });
  return entries;
}

// One Loader serves a whole load, the main file and any stations file together. seen_ therefore
// spans both, so a station named in each is reported as a duplicate.
class Loader {
 public:
  Loader(ServeSettings* settings, std::string* error, std::vector<std::string>* warnings)
      : settings_(settings), error_(error), warnings_(warnings) {}

  // Reads the file whole, parses it, and handles its top-level keys in file order, stopping at the
  // first error. With stationsOnly set, every key other than stations is refused.
  bool File(const std::string& path, bool stationsOnly) {
    std::ifstream in(path, std::ios::binary);
    // errno still holds the reason the open failed.
    if (!in) return Fail(path + ": cannot read: " + strerror(errno));
    std::stringstream text;
    text << in.rdbuf();
    // bad() after the copy catches a read that failed partway through, as opposed to an unopenable
    // file.
    if (in.bad()) return Fail(path + ": cannot read: " + strerror(errno));
    toml::table root;
    try {
      // The path is given as the source name; parse errors arrive as toml::parse_error exceptions.
      root = toml::parse(text.str(), path);
    } catch (const toml::parse_error& e) {
      // The error message points at the line where the parse error begins.
      return Fail(At(path, e.source().begin.line) + std::string(e.description()));
    }
    for (const auto& [key, value] : InFileOrder(root)) {
      const toml::node& node = *value;
      std::string name(key->str());
      int line = static_cast<int>(key->source().begin.line);
      // A stations table is accepted in the main file and in a stations file alike.
      if (name == "stations") {
        if (!Stations(path, node, line)) return false;
      } else if (stationsOnly) {
        return Fail(At(path, line) + "unknown key \"" + name + "\" (a stations file holds only [stations])");
      } else if (!Key(path, name, node, line)) {
        return false;
      }
    }
    return true;
  }

 private:
  static std::string At(const std::string& path, int64_t line) { return path + ":" + std::to_string(line) + ": "; }
  bool Fail(const std::string& message) {
    *error_ = message;
    return false;
  }

  // Tries the integer keys, then the string keys, then the two keys of other types, and fails on
  // any other name. Because all names are distinct, this order decides nothing.
  bool Key(const std::string& path, const std::string& name, const toml::node& node, int line) {
    for (const IntegerKey& key : kIntegerKeys) {
      if (name != key.name) continue;
      const auto* value = node.as_integer();
      if (!value) return Fail(At(path, line) + name + ": expected an integer, got " + TypeName(node));
      int64_t n = value->get();
      // Example: http-request-timeout = 3601 fails with "3601 is out of range 1 to 3600". A value
      // of 0 is refused for every key.
      if (n < 1 || n > key.max)
        return Fail(At(path, line) + name + ": " + std::to_string(n) + " is out of range 1 to " +
                    std::to_string(key.max));
      // The cast cannot lose digits, since every max is at most 999999999.
      settings_->*key.field = static_cast<int>(n);
      return true;
    }
    for (const StringKey& key : kStringKeys) {
      if (name != key.name) continue;
      const auto* value = node.as_string();
      if (!value) return Fail(At(path, line) + name + ": expected a string, got " + TypeName(node));
      std::string text = value->get();
      // Validates with the same parsers the flags use, so a file can hold no value that the flag
      // would refuse.
      std::string bad = Check(name, text);
      if (!bad.empty()) return Fail(At(path, line) + name + ": " + bad + ", got \"" + text + "\"");
      // stations-file: the named file is read at this point, with only its stations table allowed,
      // and its stations join the loaded settings.
      if (key.field == nullptr) {
        struct stat info;
        // A file readable by others only adds a warning and is still loaded. When stat fails no
        // warning is added, and File below reports the read error.
        if (stat(text.c_str(), &info) == 0 && (info.st_mode & S_IROTH) != 0)
          warnings_->push_back(At(path, line) + "stations-file " + text +
                               " can be read by every user: chmod 640 it, owned by the service's user");
        // A stations file cannot name a further stations-file, because stationsOnly refuses every
        // key except stations.
        if (!File(text, true)) {
          // The stations file's own error, found from the key that names it.
          return Fail(At(path, line) + "stations-file: " + *error_);
        }
        return true;
      }
      settings_->*key.field = text;
      return true;
    }
    if (name == "http-insecure") {
      const auto* value = node.as_boolean();
      if (!value) return Fail(At(path, line) + name + ": expected true or false, got " + TypeName(node));
      settings_->httpInsecure = value->get();
      return true;
    }
    if (name == "http-name") {
      // An array of host names, as the flag is repeated.
      const auto* array = node.as_array();
      if (!array) return Fail(At(path, line) + name + ": expected an array of host names, got " + TypeName(node));
      std::vector<std::string> names;
      for (const toml::node& entry : *array) {
        const auto* text = entry.as_string();
        // An empty string counts as a wrong entry, just like a non-string.
        if (!text || text->get().empty())
          return Fail(At(path, line) + name + ": expected an array of host names, got " + TypeName(entry) +
                      " in it");
        names.push_back(text->get());
      }
      // The file's array replaces any host names already set; it does not add to them.
      settings_->httpNames = names;
      return true;
    }
    return Fail(At(path, line) + "unknown key \"" + name + "\"");
  }

  // Why a string key's value is wrong; empty when it is fine.
  static std::string Check(const std::string& name, const std::string& text) {
    // host, port, range and the HttpOptions below are scratch outputs: only whether the parse
    // succeeds matters here.
    std::string host;
    int port = 0;
    Range range;
    if (name == "listen" && !ParseListen(text, &host, &port)) return "expected HOST:PORT";
    if (name == "db" && text.empty()) return "expected a file name or a PostgreSQL connection string";
    if (name == "stations-file" && text.empty()) return "expected a file name";
    if (name == "http") {
      HttpOptions http;
      if (!ParseHttpOption(text, &http)) return "expected HOST:PORT or off";
    }
    if (name == "serials" && !ParseRange(text, false, &range)) return "expected FIRST-LAST";
    if (name == "macs" && (!ParseRange(text, true, &range) || range.last > 0xFFFFFFFFFFFFull))
      return "expected FIRST-LAST (48-bit hex)";
    return {};
  }

  static std::string TypeName(const toml::node& node) {
    switch (node.type()) {
      case toml::node_type::string: return "a string";
      case toml::node_type::integer: return "an integer";
      case toml::node_type::floating_point: return "a number with a fraction";
      case toml::node_type::boolean: return "a boolean";
      case toml::node_type::table: return "a table";
      case toml::node_type::array: return "an array";
      // Every other node type is reported as a date or time.
      default: return "a date or time";
    }
  }

  // Every entry must be ID = "PASSWORD". Each is stored in the same "ID:PASSWORD" text the
  // --station flag takes.
  bool Stations(const std::string& path, const toml::node& node, int line) {
    const auto* table = node.as_table();
    if (!table) return Fail(At(path, line) + "stations: expected a table of ID = \"PASSWORD\", got " + TypeName(node));
    for (const auto& [key, entry] : InFileOrder(*table)) {
      const toml::node& value = *entry;
      std::string id(key->str());
      int at = static_cast<int>(key->source().begin.line);
      const auto* password = value.as_string();
      if (!password)
        return Fail(At(path, at) + "stations: station " + id + ": expected a string password, got " +
                    TypeName(value));
      uint32_t parsedId = 0, parsedPassword = 0;
      // Joining the key and the value lets ParseStation apply the flag's own rules, and the same
      // text is what gets stored.
      std::string pair = id + ":" + password->get();
      if (!ParseStation(pair, &parsedId, &parsedPassword))
        return Fail(At(path, at) + "stations: station \"" + id +
                    "\": expected ID = \"PASSWORD\", eight hex digits each");
      // IDs are compared after parsing, not as text. The first occurrence's location is remembered
      // as "path:line: ".
      auto [seen, fresh] = seen_.emplace(parsedId, At(path, at));
      if (!fresh) return Fail(At(path, at) + "stations: station " + id + " is named twice (first at " +
                              seen->second.substr(0, seen->second.size() - 2) + ")");
      settings_->stations.push_back(pair);
    }
    return true;
  }

  ServeSettings* settings_;
  std::string* error_;
  std::vector<std::string>* warnings_;
  std::map<uint32_t, std::string> seen_;
};

}  // namespace

// Built once, on the first call: the string and integer key names in table order, then the three
// keys handled on their own.
const std::vector<std::string>& ServeConfigKeys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> all;
    for (const StringKey& key : kStringKeys) all.push_back(key.name);
    for (const IntegerKey& key : kIntegerKeys) all.push_back(key.name);
    all.insert(all.end(), {"http-insecure", "http-name", "stations"});
    return all;
  }();
  return keys;
}

bool LoadServeConfig(const std::string& path, ServeSettings* settings, std::string* error,
                     std::vector<std::string>* warnings) {
  // The load works on a copy, so on failure *settings is left untouched. The copy's stations are
  // cleared, so the file's stations replace earlier ones rather than adding to them.
  ServeSettings loaded = *settings;
  loaded.stations.clear();
  Loader loader(&loaded, error, warnings);
  if (!loader.File(path, false)) return false;
  *settings = loaded;
  return true;
}

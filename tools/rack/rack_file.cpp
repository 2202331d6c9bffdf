/*
 * Reads a rack file into a RackFile, checking it key by key with toml++ and stopping at the first
 * problem with a "PATH:LINE: what" message built by Checker. Relative paths are resolved from the
 * rack file's folder through Resolve. A last pass compares each fixture's name, folder, device
 * endpoint and meter port through SameKey, so that no two fixtures share one. LoadRackFile only
 * bounds and reads the file before handing its text to ParseRackFile. StationSettingNames is the
 * one list of setting names: the parser accepts only these, and the station processes strip them
 * from the inherited environment.
 */
#include "utf8_path.h"
#include "rack_file.h"

// With exceptions off, toml::parse returns a parse_result that is tested with `if (!parsed)`
// instead of throwing.
#define TOML_EXCEPTIONS 0
#define TOML_HEADER_ONLY 1
#include <toml++/toml.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// The station's defaults of the settings that name a fixture's hardware:
// two fixtures left on the same default share the device or the meter.
constexpr const char* kDefaultUsbEndpoint = "127.0.0.1:5020";
#ifdef _WIN32
constexpr const char* kDefaultMeterPort = "COM1";
#else
constexpr const char* kDefaultMeterPort = "/dev/ttyS0";
#endif
// Every fixture has a key of its own on the keyboard (1-9, a-z).
constexpr size_t kMaxFixtures = 35;
// Compared with the name's size in bytes, so a name of 14 three-byte UTF-8 characters is 42 bytes
// and is refused.
constexpr size_t kMaxNameLength = 40;
// 1 << 20 bytes is 1 MiB; LoadRackFile refuses a larger file before reading any of it.
constexpr uintmax_t kMaxFileBytes = 1 << 20;

// The 1-based source line that toml++ records while parsing, so every message points into the rack
// file itself.
int LineOf(const toml::node& node) { return int(node.source().begin.line); }
int LineOf(const toml::key& key) { return int(key.source().begin.line); }

// Fail always returns false, so each check can end with `return check.Fail(...)`; only the first
// failure is kept, because parsing stops there.
class Checker {
 public:
  Checker(const std::string& path, std::string* error) : path_(path), error_(error) {}
  bool Fail(int line, const std::string& what) {
    *error_ = path_ + ":" + std::to_string(line) + ": " + what;
    return false;
  }

 private:
  // Refers to the caller's string, so a Checker must not outlive the path it was given.
  const std::string& path_;
  std::string* error_;
};

// True for any byte below 0x20 (tab and newline included) or for DEL; the bytes of multi-byte
// UTF-8 characters are 0x80 or above and pass.
bool HasControl(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return (unsigned char)c < 0x20 || c == 0x7F; });
}

// A path from the rack file, made absolute from the rack file's folder and
// normalised (symbolic links resolved as far as the path exists).
std::string Resolve(const std::string& base, const std::string& path) {
  std::error_code ec;
  fs::path p = PathFromUtf8(path);
  if (p.is_relative()) p = PathFromUtf8(base) / p;
  // weakly_canonical resolves the part of the path that exists, so a folder not yet made still
  // resolves; if it fails, the path is only normalised lexically, so "a/./b/../c" becomes "a/c".
  fs::path canonical = fs::weakly_canonical(p, ec);
  if (ec) canonical = p.lexically_normal();
  // Example of the trimming below: "/srv/bay1/" becomes "/srv/bay1", while "/" and "C:\" keep
  // their separator, the latter because the character before it is ':'.
  std::string text = Utf8FromPath(canonical);
  // "bay1/" and "bay1" are one folder.
  while (text.size() > 1 && (text.back() == '/' || text.back() == '\\') && text[text.size() - 2] != ':') text.pop_back();
  return text;
}

// How two values of one kind are compared for sharing: paths as resolved
// (and without case on Windows), other values without case, "localhost" as
// the loopback address it names.
std::string SameKey(std::string value, bool path) {
#ifdef _WIN32
  (void)path;
  // Windows compares paths without case too, so "C:\Bay1" and "c:\bay1" are one folder and "COM1"
  // matches "com1".
  std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return char(std::tolower(c)); });
#else
  if (!path) std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return char(std::tolower(c)); });
#endif
  if (!path && value.rfind("localhost:", 0) == 0) value = "127.0.0.1:" + value.substr(10);
  return value;
}

}  // namespace

// Built once, on the first call; the parser's check of setting names and the station environment
// filters both read this same list.
const std::vector<std::string>& StationSettingNames() {
  static const std::vector<std::string> names = {
      "TKM_USB_ENDPOINT",       "TKM_TCP_PORT",         "TKTEST_SERVER",    "TKTEST_COM1",
      "TKM_CONNECT_TIMEOUT_MS", "TKM_REPLY_TIMEOUT_MS", "TKM_RECONNECT_MS", "TKM_MAX_SCAN_RATE",
      "TKTEST_SLEEP_LOG",       "TKTEST_RECORD_DIR",    "TKTEST_SERVER_TIMEOUT_MS"};
  return names;
}

// On failure *rack may already hold part of the file, because it is filled while the checks run.
bool ParseRackFile(std::string_view text, const std::string& path, RackFile* rack, std::string* error) {
  Checker check(path, error);
  // The path is passed to toml++ for its source positions; a syntax error reports the line where
  // the parser stopped.
  toml::parse_result parsed = toml::parse(text, path);
  if (!parsed) {
    const toml::parse_error& e = parsed.error();
    return check.Fail(int(e.source().begin.line), std::string(e.description()));
  }
  const toml::table& root = parsed.table();
  std::error_code ec;
  fs::path rackPath = PathFromUtf8(path);
  // The folder that relative paths start from: the rack file's parent, or "." for a bare name such
  // as "rack.toml", made absolute against the current directory.
  std::string base = rackPath.has_parent_path() ? Utf8FromPath(rackPath.parent_path()) : ".";
  base = Utf8FromPath(fs::absolute(PathFromUtf8(base), ec));

  *rack = RackFile{};
  const toml::array* fixtures = nullptr;
  // Stays 1 when the file has no fixture key at all, so that error points at the top of the file.
  int fixturesLine = 1;
  // Only station and fixture are accepted at the top level; any other key ends the parse at its
  // own line.
  for (auto&& [key, node] : root) {
    if (key == "station") {
      const toml::value<std::string>* station = node.as_string();
      if (station == nullptr || station->get().empty() || HasControl(station->get()))
        return check.Fail(LineOf(node), "station must be the path of the station program");
      rack->station = Resolve(base, station->get());
    } else if (key == "fixture") {
      // as_array gives null for a value that is not an array, and is_array_of_tables refuses an
      // array of plain values, so every element below is a table.
      fixtures = node.as_array();
      fixturesLine = LineOf(key);
      if (fixtures == nullptr || !fixtures->is_array_of_tables())
        return check.Fail(LineOf(key), "fixture must be [[fixture]] tables");
    } else {
      return check.Fail(LineOf(key), "unknown key '" + std::string(key.str()) + "' (known: station, fixture)");
    }
  }
  if (fixtures == nullptr || fixtures->empty()) return check.Fail(fixturesLine, "no [[fixture]] in the rack file");
  // Example: with 36 fixtures the message names the line of the 36th, which is the element at
  // index 35.
  if (fixtures->size() > kMaxFixtures)
    return check.Fail(LineOf(*fixtures->get(kMaxFixtures)),
                      "more than " + std::to_string(kMaxFixtures) + " fixtures in one rack");

  const std::vector<std::string>& known = StationSettingNames();
  for (const toml::node& node : *fixtures) {
    // The dereference relies on the earlier check that the array holds only tables.
    const toml::table& table = *node.as_table();
    RackFixture fixture;
    fixture.line = LineOf(table);
    bool hasName = false, hasFolder = false;
    for (auto&& [key, value] : table) {
      if (key == "name") {
        const toml::value<std::string>* name = value.as_string();
        if (name == nullptr || name->get().empty() || name->get().size() > kMaxNameLength ||
            HasControl(name->get()) || name->get().find(':') != std::string::npos)
          return check.Fail(LineOf(value), "name must be a text of 1 to " + std::to_string(kMaxNameLength) +
                                               " characters without ':' or control characters");
        fixture.name = name->get();
        hasName = true;
      } else if (key == "folder") {
        const toml::value<std::string>* folder = value.as_string();
        if (folder == nullptr || folder->get().empty() || HasControl(folder->get()))
          return check.Fail(LineOf(value), "folder must be the path of the fixture's working folder");
        fixture.folder = Resolve(base, folder->get());
        hasFolder = true;
      } else if (key == "settings") {
        const toml::table* settings = value.as_table();
        if (settings == nullptr) return check.Fail(LineOf(key), "settings must be a table ([fixture.settings])");
        for (auto&& [name, setting] : *settings) {
          std::string settingName(name.str());
          if (std::find(known.begin(), known.end(), settingName) == known.end())
            return check.Fail(LineOf(name), "unknown station setting '" + settingName + "'");
          std::string text;
          // Example: TKM_TCP_PORT = 5021 becomes the text "5021"; booleans, floats, arrays and
          // tables are refused.
          if (const toml::value<std::string>* s = setting.as_string()) {
            text = s->get();
          } else if (const toml::value<int64_t>* n = setting.as_integer()) {
            text = std::to_string(n->get());
          } else {
            return check.Fail(LineOf(setting), settingName + " must be a text or a whole number");
          }
          if (text.find('\0') != std::string::npos || HasControl(text))
            return check.Fail(LineOf(setting), settingName + " holds a control character");
          // TOML itself refuses a repeated key, so each setting name appears at most once per
          // fixture.
          fixture.settings[settingName] = text;
        }
      } else {
        return check.Fail(LineOf(key), "unknown key '" + std::string(key.str()) + "' (known: name, folder, settings)");
      }
    }
    // Name and folder are required; settings may be left out, which leaves every setting at the
    // station's default.
    if (!hasName) return check.Fail(fixture.line, "the fixture has no name");
    if (!hasFolder) return check.Fail(fixture.line, "fixture '" + fixture.name + "' has no folder");
    rack->fixtures.push_back(std::move(fixture));
  }

  // No two fixtures may share what belongs to one fixture.
  struct Shared {
    const char* what;
    const char* setting;  // the setting that gives it, or null
    bool path;
    std::string (*value)(const RackFixture&);
  };
  const Shared shared[] = {
      {"name", nullptr, false, [](const RackFixture& f) { return f.name; }},
      {"folder", nullptr, true, [](const RackFixture& f) { return f.folder; }},
      {"device endpoint", "TKM_USB_ENDPOINT", false,
       [](const RackFixture& f) {
         auto it = f.settings.find("TKM_USB_ENDPOINT");
         return it == f.settings.end() || it->second.empty() ? std::string(kDefaultUsbEndpoint) : it->second;
       }},
      {"meter port", "TKTEST_COM1", true,
       [](const RackFixture& f) {
         auto it = f.settings.find("TKTEST_COM1");
         if (it == f.settings.end() || it->second.empty()) return std::string(kDefaultMeterPort);
#ifdef _WIN32
         // Kept as written here; SameKey then lowers its case, so "com3" and "COM3" collide.
         return it->second;
#else
         // On POSIX the port is a device path taken from the fixture's folder, so symbolic links
         // to one device resolve to the same key.
         return Resolve(f.folder, it->second);
#endif
       }},
  };
  for (const Shared& kind : shared) {
    // Maps the compared key to the first fixture that holds it; the message shows kind.value as
    // written, not the lowered or resolved key.
    std::map<std::string, const RackFixture*> seen;
    for (const RackFixture& fixture : rack->fixtures) {
      // emplace keeps the first fixture, so the error names the later fixture and points back to
      // the earlier one's line.
      auto [it, inserted] = seen.emplace(SameKey(kind.value(fixture), kind.path), &fixture);
      if (!inserted)
        return check.Fail(fixture.line, "fixture '" + fixture.name + "' has the same " + kind.what + " (" +
                                            (kind.setting != nullptr ? std::string(kind.setting) + " = " : "") +
                                            kind.value(fixture) + ") as fixture '" + it->second->name +
                                            "' (line " + std::to_string(it->second->line) + ")");
    }
  }
  return true;
}

bool LoadRackFile(const std::string& path, RackFile* rack, std::string* error) {
  std::error_code ec;
  fs::path p = PathFromUtf8(path);
  // Folders and missing paths are rejected before anything is opened.
  if (!fs::is_regular_file(p, ec)) {
    *error = path + ": not a readable file";
    return false;
  }
  uintmax_t size = fs::file_size(p, ec);
  if (ec || size > kMaxFileBytes) {
    *error = path + ": larger than 1 MiB";
    return false;
  }
  // Read in binary, so the parser gets the bytes unchanged; a failed read leaves the stream in a
  // failed state, which is tested below.
  std::ifstream in(p, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in) {
    *error = path + ": cannot be read";
    return false;
  }
  return ParseRackFile(text.str(), path, rack, error);
}

// tktest-rack: several fixtures on one station PC, one station program per
// fixture (see rack.h and the README's "A rack of fixtures").
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "utf8_path.h"
#include "rack.h"
#include "rack_file.h"

namespace fs = std::filesystem;

namespace {

const char* const kUsage =
    "usage: tktest-rack [--once] RACKFILE\n"
    "  Runs the station program once per fixture of RACKFILE when asked (a\n"
    "  fixture's key, or Enter for all) and shows every fixture live.\n"
    "  --once  start every fixture once, wait, print one line per fixture;\n"
    "          exit 0 when all passed, 1 when any failed.\n"
    "  --timing  each summary line also gives the run's wall time and the\n"
    "          station's processor time (scripts/benchmark-rack.sh).\n"
    "  Ctrl-C or SIGTERM stops every running station (a flash page it is\n"
    "  writing is finished first); a second one kills them.\n";

// The station program beside the rack program.
std::string DefaultStation() {
#ifdef _WIN32
  // GetModuleFileNameW returns MAX_PATH when it truncates, so both 0 and MAX_PATH fall back to the
  // bare file name.
  wchar_t path[MAX_PATH];
  DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return "tktest.exe";
  return Utf8FromPath(fs::path(path).parent_path() / "tktest.exe");
#else
  std::error_code ec;
  // /proc/self/exe exists on Linux; when it cannot be read, the bare name "tktest" is used
  // instead.
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return "tktest";
  return Utf8FromPath(self.parent_path() / "tktest");
#endif
}

// A regular file counts as runnable on Windows. Elsewhere the execute permission is checked too,
// with the path's bytes passed as they are.
bool Runnable(const std::string& path) {
  std::error_code ec;
  if (!fs::is_regular_file(PathFromUtf8(path), ec)) return false;
#ifdef _WIN32
  return true;
#else
  return access(path.c_str(), X_OK) == 0;
#endif
}

}  // namespace

// Options and the rack file may come in any order. A usage or load error exits with 2 and --help
// exits with 0; otherwise the result of the rack's run is returned.
int main(int argc, char** argv) {
  bool once = false, timing = false;
  std::string path;
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    if (argument == "--once") {
      once = true;
    } else if (argument == "--timing") {
      timing = true;
    } else if (argument == "--help" || argument == "-h") {
      fputs(kUsage, stdout);
      return 0;
    } else if (argument.size() > 1 && argument[0] == '-') {
      fprintf(stderr, "tktest-rack: unknown option %s\n%s", argument.c_str(), kUsage);
      return 2;
    } else if (path.empty()) {
      path = argument;
    } else {
      fprintf(stderr, "tktest-rack: one rack file only\n%s", kUsage);
      return 2;
    }
  }
  if (path.empty()) {
    fputs(kUsage, stderr);
    return 2;
  }
  RackFile file;
  std::string error;
  if (!LoadRackFile(path, &file, &error)) {
    fprintf(stderr, "tktest-rack: %s\n", error.c_str());
    return 2;
  }
  // A station path in the rack file wins over the program that sits beside the rack program.
  std::string station = file.station.empty() ? DefaultStation() : file.station;
  if (!Runnable(station)) {
    // The hint is shown only when the default path was used, since it tells the user how to name a
    // different one.
    fprintf(stderr, "tktest-rack: no station program at %s%s\n", station.c_str(),
            file.station.empty() ? " (set station = \"PATH\" in the rack file)" : "");
    return 2;
  }
  Rack rack(std::move(file), station, timing);
  return once ? rack.RunOnce() : rack.RunInteractive();
}

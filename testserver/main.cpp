// tktest-server: serve stations, list devices, show one device.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "testserver/server.h"
#include "testserver/terminal_text.h"

namespace {

int Usage() {
  fprintf(stderr,
          "usage: tktest-server serve [--listen HOST:PORT] [--db FILE] [--station ID:PASSWORD ...]\n"
          "                           [--serials FIRST-LAST] [--macs FIRST-LAST] [--idle-timeout SECONDS]\n"
          "                           [--max-connections N] [--max-per-address N]\n"
          "       tktest-server devices [--db FILE] [--json]\n"
          "       tktest-server show ID [--db FILE] [--json]\n");
  return 2;
}

std::string Hex(uint64_t value, int digits) {
  char text[32];
  snprintf(text, sizeof(text), "%0*llX", digits, static_cast<unsigned long long>(value));
  return text;
}

// Device text goes out terminal-safe, JSON strings as valid UTF-8.
std::string JsonText(const std::string& text) { return JsonString(text); }

// A positive whole number of at most 9 digits.
bool ParseCount(const char* text, int* value) {
  char* end = nullptr;
  long parsed = strtol(text, &end, 10);
  if (end == text || *end != '\0' || parsed < 1 || parsed > 999999999) return false;
  *value = static_cast<int>(parsed);
  return true;
}

int Serve(ServerOptions options) {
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
  printf("tktest-server listening on %s:%d\n", options.host.c_str(), server.port());
  fflush(stdout);
  int signal = 0;
  sigwait(&signals, &signal);
  server.Stop();
  fprintf(stderr, "tktest-server: stopped\n");
  return 0;
}

}  // namespace

// The serial number this server handed out to the device, or "-" for a
// device that came with its own (0 in JSON).
static std::string SerialText(uint64_t serial) {
  return serial == 0 ? "-" : std::to_string(static_cast<unsigned long long>(serial));
}

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::string command = argv[1];
  ServerOptions options;
  bool json = false;
  std::string showId;
  int i = 2;
  if (command == "show") {
    if (argc < 3) return Usage();
    showId = argv[2];
    i = 3;
  }
  for (; i < argc; ++i) {
    std::string option = argv[i];
    bool hasValue = i + 1 < argc;
    if (option == "--db" && hasValue) {
      options.db = argv[++i];
    } else if (option == "--json") {
      json = true;
    } else if (command == "serve" && option == "--listen" && hasValue) {
      if (!ParseListen(argv[++i], &options.host, &options.port)) return Usage();
    } else if (command == "serve" && option == "--station" && hasValue) {
      uint32_t id = 0, password = 0;
      if (!ParseStation(argv[++i], &id, &password)) return Usage();
      options.stations[id] = password;
    } else if (command == "serve" && option == "--serials" && hasValue) {
      if (!ParseRange(argv[++i], false, &options.serials)) return Usage();
    } else if (command == "serve" && option == "--idle-timeout" && hasValue) {
      if (!ParseCount(argv[++i], &options.idleTimeoutSeconds)) return Usage();
    } else if (command == "serve" && option == "--max-connections" && hasValue) {
      if (!ParseCount(argv[++i], &options.maxConnections)) return Usage();
    } else if (command == "serve" && option == "--max-per-address" && hasValue) {
      if (!ParseCount(argv[++i], &options.maxPerAddress)) return Usage();
    } else if (command == "serve" && option == "--macs" && hasValue) {
      if (!ParseRange(argv[++i], true, &options.macs) || options.macs.last > 0xFFFFFFFFFFFFull) return Usage();
    } else {
      return Usage();
    }
  }
  if (command == "serve") return Serve(options);
  if (command != "devices" && command != "show") return Usage();
  FILE* probe = fopen(options.db.c_str(), "rb");
  if (probe == nullptr) {
    fprintf(stderr, "tktest-server: no database %s\n", options.db.c_str());
    return 1;
  }
  fclose(probe);
  std::string why;
  std::unique_ptr<Store> opened = OpenStore(options.db, &why);
  if (!opened) {
    fprintf(stderr, "tktest-server: cannot open database %s: %s\n", options.db.c_str(), why.c_str());
    return 1;
  }
  Store& store = *opened;
  // A store that cannot be read is an error, never an empty answer.
  auto unreadable = [&]() {
    fprintf(stderr, "tktest-server: cannot read the store %s\n", options.db.c_str());
    return 1;
  };
  if (command == "devices") {
    std::vector<DeviceSummary> summaries;
    if (store.ListDevices(&summaries) != kStoreOk) return unreadable();
    std::vector<uint64_t> devices;
    for (const DeviceSummary& summary : summaries) devices.push_back(summary.id);
    std::vector<DeviceInfo> infos(devices.size());
    for (size_t k = 0; k < devices.size(); ++k)
      if (!store.Device(devices[k], &infos[k])) return unreadable();
    if (json) printf("[");
    for (size_t k = 0; k < devices.size(); ++k) {
      const DeviceInfo& info = infos[k];
      std::string mac = info.macs.empty() ? "" : Hex(info.macs.back(), 12);
      if (json)
        printf("%s{\"id\":\"0x%s\",\"serial\":%llu,\"mac\":%s,\"results\":%zu,\"calPoints\":%zu}", k ? "," : "",
               Hex(info.id, 16).c_str(), static_cast<unsigned long long>(info.serial),
               mac.empty() ? "null" : JsonText(mac).c_str(), info.results.size(), info.calPoints.size());
      else
        printf("0x%s serial %s mac %s results %zu cal %zu\n", Hex(info.id, 16).c_str(),
               SerialText(info.serial).c_str(), mac.empty() ? "-" : mac.c_str(), info.results.size(),
               info.calPoints.size());
    }
    if (json) printf("]\n");
    return 0;
  }
  Range parsed{};
  if (!ParseRange(showId + "-" + showId, false, &parsed)) return Usage();
  DeviceInfo info;
  DeviceHistory history;
  int found = store.GetDevice(parsed.first, &history);
  if (found == kStoreNotFound) {
    fprintf(stderr, "tktest-server: unknown device %s\n", showId.c_str());
    return 1;
  }
  if (found != kStoreOk || !store.Device(parsed.first, &info)) return unreadable();
  if (json) {
    printf("{\"id\":\"0x%s\",\"serial\":%llu,\"macs\":[", Hex(info.id, 16).c_str(),
           static_cast<unsigned long long>(info.serial));
    for (size_t k = 0; k < info.macs.size(); ++k) printf("%s\"%s\"", k ? "," : "", Hex(info.macs[k], 12).c_str());
    printf("],\"results\":[");
    for (size_t k = 0; k < info.results.size(); ++k) printf("%s%s", k ? "," : "", JsonText(info.results[k]).c_str());
    printf("],\"calPoints\":[");
    for (size_t k = 0; k < info.calPoints.size(); ++k)
      printf("%s%s", k ? "," : "", JsonText(info.calPoints[k]).c_str());
    printf("]}\n");
  } else {
    printf("device 0x%s\nserial %s\n", Hex(info.id, 16).c_str(), SerialText(info.serial).c_str());
    for (uint64_t mac : info.macs) printf("mac %s\n", Hex(mac, 12).c_str());
    for (const std::string& result : info.results) printf("result %s\n", TerminalSafe(result).c_str());
    for (const std::string& point : info.calPoints) printf("cal %s\n", TerminalSafe(point).c_str());
  }
  return 0;
}

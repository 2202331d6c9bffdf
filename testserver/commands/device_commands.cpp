// tktest-server devices / show: the devices the store knows, and one
// device's serial number, MAC addresses, result lines and calibration
// points. Their output is that of the first release.
#include <nlohmann/json.hpp>

#include <cstdio>

#include "testserver/commands/command.h"
#include "testserver/vocabulary/text_safety.h"

namespace {

using Json = nlohmann::ordered_json;

// Twelve upper-case hex digits with zero padding, for example 0x1A2B gives "000000001A2B"; a
// 64-bit value needs at most 16 digits, so the 24-byte buffer always holds the text.
std::string MacText(uint64_t mac) {
  char text[24];
  snprintf(text, sizeof text, "%012llX", static_cast<unsigned long long>(mac));
  return text;
}

// The serial number this server handed out to the device, or "-" for a
// device that came with its own (0 in JSON).
std::string SerialText(uint64_t serial) { return serial == 0 ? "-" : std::to_string(serial); }

// Exit code 1 when the store cannot be opened or read, 0 otherwise, including a store with no
// devices.
int ListDevices(const std::string& db, bool json) {
  std::unique_ptr<Store> store = OpenExistingStore(db);
  if (!store) return 1;
  std::vector<DeviceSummary> devices;
  if (store->ListDevices(&devices) != kStoreOk) return ReadFailed(*store, "the devices", db);
  // JSON output is one array on a single line, with entries joined by commas and a newline only
  // after the closing bracket; an empty list prints "[]".
  if (json) fputs("[", stdout);
  for (size_t k = 0; k < devices.size(); ++k) {
    const DeviceSummary& device = devices[k];
    // The summary carries only a flag, so the serial shown is the device id when this server
    // handed it out, and 0 otherwise.
    uint64_t serial = device.serialHandedOut ? device.id : 0;
    if (json) {
      Json entry;
      entry["id"] = DeviceHex(device.id);
      entry["serial"] = serial;
      // A device with no MAC gets JSON null, or "-" in the text form.
      entry["mac"] = device.lastMac ? Json(MacText(*device.lastMac)) : Json(nullptr);
      entry["results"] = device.runs;
      entry["calPoints"] = device.calPoints;
      printf("%s%s", k ? "," : "", entry.dump().c_str());
    } else {
      printf("%s serial %s mac %s results %lld cal %lld\n", DeviceHex(device.id).c_str(), SerialText(serial).c_str(),
             device.lastMac ? MacText(*device.lastMac).c_str() : "-", static_cast<long long>(device.runs),
             static_cast<long long>(device.calPoints));
    }
  }
  if (json) fputs("]\n", stdout);
  return 0;
}

// A bad identifier returns 2 before the store is opened; an unknown device or a read failure
// returns 1.
int ShowDevice(const std::string& db, const std::string& idText, bool json) {
  uint64_t id = 0;
  if (!ParseDeviceId(idText, &id)) {
    fprintf(stderr, "tktest-server: show: not a device identifier: %s\n", TerminalSafe(idText).c_str());
    return 2;
  }
  std::unique_ptr<Store> store = OpenExistingStore(db);
  if (!store) return 1;
  DeviceInfo info;
  int code = store->ReadDevice(id, &info);
  // Not found is reported apart from other read failures and quotes the user's own text rather
  // than the parsed number.
  if (code == kStoreNotFound) {
    fprintf(stderr, "tktest-server: unknown device %s\n", TerminalSafe(idText).c_str());
    return 1;
  }
  if (code != kStoreOk) return ReadFailed(*store, "device " + TerminalSafe(idText), db);
  if (json) {
    Json out;
    out["id"] = DeviceHex(info.id);
    out["serial"] = info.serial;
    out["macs"] = Json::array();
    for (uint64_t mac : info.macs) out["macs"].push_back(MacText(mac));
    out["results"] = Json::array();
    // Strings go through ValidUtf8 before nlohmann's dump, which throws on invalid UTF-8; the text
    // form below uses TerminalSafe instead.
    for (const std::string& result : info.results) out["results"].push_back(ValidUtf8(result));
    out["calPoints"] = Json::array();
    for (const std::string& point : info.calPoints) out["calPoints"].push_back(ValidUtf8(point));
    printf("%s\n", out.dump().c_str());
    return 0;
  }
  printf("device %s\nserial %s\n", DeviceHex(info.id).c_str(), SerialText(info.serial).c_str());
  for (uint64_t mac : info.macs) printf("mac %s\n", MacText(mac).c_str());
  for (const std::string& result : info.results) printf("result %s\n", TerminalSafe(result).c_str());
  for (const std::string& point : info.calPoints) printf("cal %s\n", TerminalSafe(point).c_str());
  return 0;
}

}  // namespace

void AddDeviceCommands(CLI::App& app, int* exitCode) {
  // Both subcommands use this struct, but each gets its own instance; devices never reads id.
  struct Options {
    std::string db = kDefaultDb, id;
    bool json = false;
  };
  auto devices = std::make_shared<Options>();
  CLI::App* list = app.add_subcommand("devices", "list the devices the store knows");
  list->add_option("--db", devices->db, "the store");
  list->add_flag("--json", devices->json, "JSON instead of text");
  list->callback([devices, exitCode] { *exitCode = ListDevices(devices->db, devices->json); });

  auto show = std::make_shared<Options>();
  CLI::App* one = app.add_subcommand("show", "one device: serial number, MACs, result lines, calibration points");
  // ID is positional and required; ParseDeviceId decides what forms it accepts.
  one->add_option("ID", show->id, "the device's serial number (decimal or 0x hex; 0: runs before a serial number)")
      ->required();
  one->add_option("--db", show->db, "the store");
  one->add_flag("--json", show->json, "JSON instead of text");
  one->callback([show, exitCode] { *exitCode = ShowDevice(show->db, show->id, show->json); });
}

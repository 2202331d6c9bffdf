// The store's conveniences, on its queries.
#include "testserver/store/store.h"

#include <cstdio>

#include "testserver/store/line_parser.h"
#include "testserver/vocabulary/hex_text.h"
#include "testserver/vocabulary/time_text.h"

namespace {

// Builds the older device view and plain identifier lists out of the store's queries. Body strips
// a raw line back to its braced text, and falls back to the whole raw line when the frame does not
// parse.
std::string Body(const std::string& raw) {
  std::string kind, body;
  uint64_t device = 0;
  return SplitResultLine(raw, &kind, &device, &body) ? body : raw;
}

}  // namespace

int Store::ReadDevice(uint64_t id, DeviceInfo* info) {
  *info = DeviceInfo{};
  info->id = id;
  DeviceHistory history;
  if (int code = GetDevice(id, &history); code != kStoreOk) return code;
  // The serial handed out equals the device id, so it is copied from id.
  info->serial = history.serialHandedOut ? id : 0;
  for (const MacRecord& mac : history.macs) info->macs.push_back(mac.value);
  for (const StoredRun& run : history.runs)
    info->results.push_back(FormatTime(run.summary.time, false) + " " + StationCode(run.summary.station) + " " +
                            run.summary.kind + " {" + Body(run.raw) + "}");
  for (const CalSet& set : history.calSets) {
    std::string body = Body(set.raw);
    // Each set's body is cut at every ";", giving one calPoints entry per piece; an empty body
    // adds none.
    if (body.empty()) continue;
    size_t start = 0;
    for (;;) {
      size_t end = body.find(';', start);
      info->calPoints.push_back(body.substr(start, end == std::string::npos ? std::string::npos : end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  return kStoreOk;
}

std::vector<uint64_t> Store::Devices() {
  std::vector<DeviceSummary> devices;
  std::vector<uint64_t> ids;
  // A failed read gives an empty list, the same as a store with no devices.
  if (ListDevices(&devices) != kStoreOk) return ids;
  for (const DeviceSummary& device : devices) ids.push_back(device.id);
  return ids;
}

std::vector<uint64_t> Store::AllSerials() {
  std::vector<uint64_t> serials;
  // The result code is not looked at, so a failed read also yields an empty list.
  ListSerials(&serials);
  return serials;
}

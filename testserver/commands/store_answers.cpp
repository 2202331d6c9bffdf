// Digests of a store's answers (store_answers.h): each answer's fields
// written out in order and hashed (FNV-1a, 64 bits).
#include "testserver/commands/store_answers.h"

#include <cstring>

namespace {

// Hashes a sequence of fields with 64-bit FNV-1a and counts the answers fed to it. The name labels
// the resulting AnswerDigest.
class Digest {
 public:
  explicit Digest(std::string name) { value_.name = std::move(name); }
  // Each field is followed by the byte 0x1F, so the fields "ab","c" and "a","bc" hash differently.
  Digest& operator<<(const std::string& text) {
    for (unsigned char c : text) Mix(c);
    Mix(0x1F);
    return *this;
  }
  // Integers are hashed as their decimal text, so the same number hashes alike whether passed as
  // int64_t or as uint64_t.
  Digest& operator<<(int64_t value) { return *this << std::to_string(value); }
  Digest& operator<<(uint64_t value) { return *this << std::to_string(value); }
  // A double is hashed through its bit pattern. Values such as 0.0 and -0.0 therefore hash
  // differently, although they compare equal.
  Digest& operator<<(double value) {
    uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return *this << bits;
  }
  // Counts answers, not fields; callers call it once per device, run, row or group.
  void Item() { ++value_.items; }
  AnswerDigest Done() { return value_; }

 private:
  // The public hash is updated after every byte so Done needs no final step. A digest that was
  // never fed anything keeps AnswerDigest's hash of 0, not the FNV offset basis.
  void Mix(unsigned char c) { hash_ = (hash_ ^ c) * 1099511628211ull, value_.hash = hash_; }
  uint64_t hash_ = 14695981039346656037ull;
  AnswerDigest value_;
};

// Every stored field of a run summary, in a fixed order, widened where needed so the integer
// overloads apply.
void AddRun(Digest& d, const RunSummary& run) {
  d << run.id << run.device << uint64_t{run.station} << run.time << run.kind << int64_t{run.passed}
    << int64_t{run.unparsed} << run.verdict << int64_t{run.stepCount} << run.calSetId << int64_t{run.uploaded}
    << run.recordId;
}

void AddCalSet(Digest& d, const CalSet& set) {
  d << set.id << set.device << uint64_t{set.station} << set.time << int64_t{set.unparsed} << set.runId
    << int64_t{set.uploaded} << set.raw;
  // The calibration points follow their set, in the set's own order.
  for (const CalPointRow& p : set.points)
    d << int64_t{p.index} << p.name << int64_t{p.hasValue} << p.value << p.text;
}

// One group of yield figures counts as one answer.
void AddFigures(Digest& d, const YieldFigures& f) {
  d << f.group << f.runs << f.failedRuns << f.devices << f.firstPassDevices << f.finalPassDevices;
  d.Item();
}

}  // namespace

// Produces ten digests, always in this order: devices, device histories, runs, steps export,
// calibration export, the four yield groupings, and serial numbers. On a failed query, *digests
// holds only those finished before it.
bool DigestAnswers(Store& store, std::vector<AnswerDigest>* digests, std::string* error) {
  digests->clear();
  auto failed = [&](const char* what) {
    *error = std::string("cannot read ") + what + ": " + store.LastError();
    return false;
  };
  std::vector<DeviceSummary> devices;
  if (store.ListDevices(&devices) != kStoreOk) return failed("the devices");
  Digest list("devices"), histories("device histories");
  for (const DeviceSummary& device : devices) {
    // The optional last MAC is hashed as its value plus 1, so an absent MAC (0) differs from a MAC
    // of 0 (1).
    list << device.id << int64_t{device.serialHandedOut} << (device.lastMac ? *device.lastMac + 1 : 0) << device.runs
         << device.calPoints;
    list.Item();
    DeviceHistory history;
    if (store.GetDevice(device.id, &history) != kStoreOk) return failed("a device");
    // Each device's history covers its serial hand-out, its MACs, every run with its raw text, and
    // its calibration sets.
    histories << history.id << int64_t{history.serialHandedOut} << uint64_t{history.serialStation}
              << history.serialTime;
    for (const MacRecord& mac : history.macs) histories << mac.value << uint64_t{mac.station} << mac.time;
    for (const StoredRun& run : history.runs) {
      AddRun(histories, run.summary);
      histories << run.raw;
    }
    for (const CalSet& set : history.calSets) AddCalSet(histories, set);
    histories.Item();
  }
  digests->push_back(list.Done());
  digests->push_back(histories.Done());

  std::vector<RunSummary> runs;
  if (store.ListRuns(RunFilter{}, &runs) != kStoreOk) return failed("the runs");
  Digest runList("runs");
  for (const RunSummary& run : runs) {
    AddRun(runList, run);
    runList.Item();
  }
  digests->push_back(runList.Done());

  Digest steps("steps export");
  // Each exported row is fed as it arrives; returning true asks for the next row.
  if (store.ExportSteps(RunFilter{}, [&](const StepExportRow& row) {
        steps << row.runId << row.device << uint64_t{row.station} << row.time << row.kind
              << int64_t{row.step.index} << row.step.name << row.step.level << row.step.details;
        steps.Item();
        return true;
      }) != kStoreOk)
    return failed("the steps export");
  digests->push_back(steps.Done());

  Digest points("calibration export");
  if (store.ExportCalPoints(RunFilter{}, [&](const CalPointExportRow& row) {
        points << row.setId << row.runId << row.device << uint64_t{row.station} << row.time
               << int64_t{row.point.index} << row.point.name << int64_t{row.point.hasValue} << row.point.value
               << row.point.text;
        points.Item();
        return true;
      }) != kStoreOk)
    return failed("the calibration export");
  digests->push_back(points.Done());

  const std::pair<const char*, YieldGrouping> groupings[] = {{"yield", YieldGrouping::kNone},
                                                             {"yield by day", YieldGrouping::kDay},
                                                             {"yield by station", YieldGrouping::kStation},
                                                             {"yield by step", YieldGrouping::kStep}};
  for (const auto& [name, grouping] : groupings) {
    YieldQuery query;
    query.by = grouping;
    // Asks for up to 1000 top failures per step, so the lists are compared well beyond their first
    // entries.
    query.topFailures = 1000;
    YieldReport report;
    if (store.Yield(query, &report) != kStoreOk) return failed(name);
    Digest d(name);
    AddFigures(d, report.total);
    for (const YieldFigures& group : report.groups) AddFigures(d, group);
    for (const StepYield& step : report.steps) {
      d << step.name << step.runs << step.failures;
      for (const FailureCount& f : step.topFailures) d << f.level << f.details << f.count;
      d.Item();
    }
    digests->push_back(d.Done());
  }

  std::vector<uint64_t> serials;
  if (store.ListSerials(&serials) != kStoreOk) return failed("the serial numbers");
  Digest serialList("serial numbers");
  for (uint64_t serial : serials) {
    serialList << serial;
    serialList.Item();
  }
  digests->push_back(serialList.Done());
  return true;
}

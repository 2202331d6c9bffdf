// Certificates from a device's history: its sets (oldest first) and the rows
// of the run each set belongs to.
#include "testserver/dashboard/certificate.h"

#include <cmath>
#include <cstdio>

#include "testserver/dashboard/calibration_constants.h"

namespace {

// Returns the first step whose name matches exactly. Later steps with the same name are not
// considered.
std::optional<CertificateRow> FindRow(const RunDetail& run, const std::string& name) {
  for (const StepRow& step : run.steps)
    if (step.name == name) return CertificateRow{step.name, step.level, step.details};
  return std::nullopt;
}

}  // namespace

int MakeCertificate(DashboardQueries& data, const std::string& key, int64_t setId, Certificate* certificate) {
  DeviceHistory device;
  std::vector<RunDetail> runs;
  int code = data.Device(key, &device, &runs);
  if (code != kStoreOk) return code;
  const CalSet* set = nullptr;
  const CalSet* previous = nullptr;
  // calSets are oldest first, so `previous` ends at the set just before the match and supplies the
  // as-found values. The first set has no previous set.
  for (const CalSet& candidate : device.calSets) {
    if (candidate.id == setId) {
      set = &candidate;
      break;
    }
    previous = &candidate;
  }
  // An unknown set leaves *certificate untouched and reports kStoreNotFound.
  if (set == nullptr) return kStoreNotFound;
  Certificate& c = *certificate;
  // The certificate is reset so that nothing from an earlier use of the same object remains.
  c = Certificate{};
  char number[32];
  // The identifier is zero-padded to 8 digits: set 42 becomes "TKC-00000042". Longer identifiers
  // keep all their digits.
  snprintf(number, sizeof number, "TKC-%08lld", static_cast<long long>(set->id));
  c.number = number;
  c.device = device.id;
  for (const MacRecord& mac : device.macs) c.macs.push_back(mac.value);
  c.set = *set;
  for (const RunDetail& run : runs) {
    // A runId of 0 links to no run. When no run matches, `run` stays empty and the procedure,
    // temperature and accuracy rows stay absent.
    if (set->runId == 0 || run.summary.id != set->runId) continue;
    c.run = run.summary;
    if (auto version = FindRow(run, "TKtestQ5 Version")) c.programVersion = version->details;
    c.procedure = FindRow(run, "Calibrate");
    c.temperature = FindRow(run, "Temperature Sensor");
    for (const StepRow& step : run.steps)
      if (step.name == "Test AIn Accuracy") c.accuracy.push_back({step.name, step.level, step.details});
  }
  if (previous != nullptr) {
    c.asFoundSet = previous->id;
    c.asFoundTime = previous->time;
  }
  // `passed` starts true and only a "Fail" verdict clears it. "-" and "Not fitted" leave it
  // unchanged, and a set with no constants passes.
  c.passed = true;
  for (const CalPointRow& point : set->points) {
    // The reference meter's name and serial travel as calibration points, but they go into the
    // certificate header and are not listed as constants.
    if (point.name == "Meter Name") {
      c.meterName = point.text;
      continue;
    }
    if (point.name == "Meter Serial") {
      c.meterSerial = point.text;
      continue;
    }
    CertificateConstant constant;
    constant.name = point.name;
    constant.hasValue = point.hasValue;
    constant.value = point.value;
    constant.text = point.text;
    int row = CalRowByName(point.name);
    constant.verdict = "-";
    if (row >= 0) {
      constant.known = true;
      constant.nominal = kCalConstants[row].nominal;
      ToleranceLimits(row, &constant.lower, &constant.upper);
      bool highResolution = row >= kCalFirstHrConstant && row <= kCalLastHrConstant;
      if (highResolution && point.hasValue && point.value == 0.0) {
        constant.verdict = "Not fitted";  // a standard Q5 has no HR inputs and sends 0
      } else {
        // A point without a value or with a non-finite value fails. Both band limits are
        // inclusive.
        bool within = point.hasValue && std::isfinite(point.value) && point.value >= constant.lower &&
                      point.value <= constant.upper;
        constant.verdict = within ? "Pass" : "Fail";
        if (!within) c.passed = false;
      }
    }
    // There is no break, so if the previous set holds the name more than once, its last numeric
    // value becomes the as-found value.
    if (previous != nullptr)
      for (const CalPointRow& old : previous->points)
        if (old.name == point.name && old.hasValue) constant.asFound = old.value;
    c.constants.push_back(constant);
  }
  return kStoreOk;
}

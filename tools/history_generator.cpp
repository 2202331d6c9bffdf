// History generator: devices, their runs and calibration sets.
#include "tools/history_generator.h"

#include <cstdio>
#include <random>
#include <vector>

#include "testserver/dashboard/calibration_constants.h"
#include "testserver/store/ingest.h"

// Row order of every test line: a run writes rows 0 through its last row in this order. The names
// also key truth's per-step counts and failure tallies.
const char* const kHistoryStepNames[32] = {
    "TKtestQ5 Version", "Open Tavrick", "Firmware Version", "Hardware Version", "Read Config File",
    "Connect to TKTest Server", "Read Test Jig Info", "Self Diagnostic", "Check SD Card", "Load Recovery Image",
    "Recovery Version", "Serial Number", "Ethernet MAC", "Check Calibration", "Vs and Current", "Vmux",
    "System Time", "Startup DAQ Settings", "Device Name", "Temperature Sensor", "DIO Jig Test", "DAC Test",
    "WiFi Test", "Ethernet test", "AIn Noise (16b counts)", "Calibrate", "Reset", "Test AIn Accuracy",
    "Save Manufacturing Info", "Report Calibraion", "Update Calibration Log", "Report Test Results"};

const HistoryFailure kHistoryFailures[5] = {
    {13, "Fatal", "Cal Failed: HS 1.00V Center 3.102e+04", 0.010},
    {14, "Fatal", "Vs 4.12 V out of range", 0.020},
    {20, "Error", "Line 7 stuck low; Line 8 : ok", 0.030},
    {22, "Error", "No association", 0.020},
    {27, "Warning", "Range 1 error 0.012%", 0.015},
};

namespace {

constexpr int kCalibrateRow = 29;  // "Report Calibraion": the cal line goes out here

// Details of a passing row. Row 11 carries the serial in decimal, while the line's id gives it in
// hex.
std::string DetailsOf(int row, uint64_t serial) {
  switch (row) {
    case 1: return "Q5-Pro";
    case 11: return std::to_string(serial);
    case 15: return "Vm+ 12.01 V; Vm- -12.02 V : ok";  // ";" and " : " inside details
    case 28: return "Data written";
    case 29: return "Sent 43 cal points. ";
    case 30: return "Data written";
    case 31: return "";
    default: return "ok";
  }
}

class Generator {
 public:
  Generator(Store& store, const HistoryOptions& options, HistoryTruth* truth)
      : store_(store), options_(options), truth_(truth), random_(options.seed) {}

  // Resets truth, then writes each device's runs. It returns the first store code that is not
  // kStoreOk, or else the result of the final flush.
  int Run() {
    *truth_ = HistoryTruth{};
    const TimeUs day = 86400LL * 1000000;
    for (int k = 0; k < options_.devices; ++k) {
      uint64_t serial = options_.firstSerial + static_cast<uint64_t>(k);
      // The value the store hands out from this range replaces the counted serial.
      if (options_.allocateSerials) {
        uint64_t value = 0;
        Range range{serial, serial + 1000000000ull};
        int code = store_.AllocateSerial(range, Station(0), options_.start, &value);
        if (code != kStoreOk) return code;
        serial = value;
      }
      // Devices come evenly over the days, during the shifts (06:00-22:00).
      int dayIndex = static_cast<int>(static_cast<int64_t>(k) * options_.days / options_.devices);
      // 6 h plus a draw below 16 h keeps the first run between 06:00 and 22:00 after the day's
      // start.
      TimeUs time = options_.start + dayIndex * day + 6 * 3600LL * 1000000 + Uniform(16 * 3600LL * 1000000);
      ++truth_->devices;
      bool passed = false;
      // A new station is drawn for each attempt. After a first failure the device is retested with
      // chance 0.8, after a second with 0.5. The third failure always stops, since Unit() >= 0.0,
      // so a device gets at most three runs.
      for (int attempt = 0;; ++attempt) {
        int station = static_cast<int>(Uniform(options_.stations));
        passed = OneRun(serial, station, time, dayIndex);
        if (attempt == 0 && passed) ++truth_->firstPassDevices;
        if (passed) break;
        double retest = attempt == 0 ? 0.8 : attempt == 1 ? 0.5 : 0.0;
        if (Unit() >= retest) break;
        time += 3600LL * 1000000 + Uniform(2 * 3600LL * 1000000);  // retested an hour or more later
      }
      if (passed) ++truth_->finalPassDevices;
      truth_->lastSerial = serial;
      // Only sends once the pending queue reaches options_.batch. The call after the loop sends
      // what is left.
      int code = Flush(false);
      if (code != kStoreOk) return code;
    }
    return Flush(true);
  }

 private:
  uint32_t Station(int index) const { return 0x1701u + static_cast<uint32_t>(index); }
  // n must be positive. The modulo makes this draw slightly uneven.
  int64_t Uniform(int64_t n) { return static_cast<int64_t>(random_() % static_cast<uint64_t>(n)); }
  // The top 53 bits divided by 2^53 give a value in [0, 1).
  double Unit() { return static_cast<double>(random_() >> 11) / 9007199254740992.0; }

  // One run: the cal line (when the run reaches "Report Calibraion") and the
  // test line, as the station sends them. True when it passed.
  bool OneRun(uint64_t serial, int station, TimeUs time, int dayIndex) {
    const HistoryFailure* failure = nullptr;
    double draw = Unit(), sum = 0;
    for (const HistoryFailure& candidate : kHistoryFailures) {
      sum += candidate.probability;
      if (draw < sum) {
        failure = &candidate;
        break;
      }
    }
    // A fatal failure cuts the test line at its row and skips the cal line.
    bool fatal = failure != nullptr && std::string(failure->level) == "Fatal";
    int lastRow = fatal ? failure->row : 31;
    char id[24];
    // Zero-padded 16 hex digits: serial 255 gives 00000000000000ff.
    snprintf(id, sizeof id, "%016llx", static_cast<unsigned long long>(serial));
    if (!fatal) {
      std::string line = std::string("cal 0x") + id + " {";
      // Only the highest-numbered station drifts, and only when there is more than one station.
      bool drifting = station == options_.stations - 1 && options_.stations > 1;
      for (int k = 0; k < kCalConstantCount; ++k) {
        // Scattered around nominal (0.1 %); the drifting station's values
        // move by 0.05 % a day.
        double scatter = (Unit() - 0.5) * 0.002 + (drifting ? 0.0005 * dayIndex : 0.0);
        char point[96];
        snprintf(point, sizeof point, "%s:%.09f;", kCalConstants[k].name, kCalConstants[k].nominal * (1.0 + scatter));
        line += point;
      }
      line += "Meter Name: HEWLETT-PACKARD,34401A,0,11-5-2;Meter Serial: CAL 2024-03}";
      Queue(line, station, time);
      ++truth_->calSets;
    }
    std::string line = std::string("test 0x") + id + " {";
    for (int row = 0; row <= lastRow; ++row) {
      bool failing = failure != nullptr && failure->row == row;
      line += std::string(row ? ";" : "") + kHistoryStepNames[row] + " : " + (failing ? failure->level : "Passed") +
              " : " + (failing ? failure->details : DetailsOf(row, serial));
      ++truth_->stepRuns[kHistoryStepNames[row]];
      if (failing) ++truth_->stepFailures[kHistoryStepNames[row]];
    }
    line += "}";
    // The test line is stamped one second after the cal line. The first and last times in truth
    // follow the test lines only.
    Queue(line, station, time + 1000000);
    ++truth_->runs;
    if (failure != nullptr) ++truth_->failedRuns;
    // Zero means no run has been recorded yet.
    if (truth_->first == 0 || time + 1000000 < truth_->first) truth_->first = time + 1000000;
    if (time + 1000000 > truth_->last) truth_->last = time + 1000000;
    (void)kCalibrateRow;
    return failure == nullptr;
  }

  void Queue(const std::string& line, int station, TimeUs time) {
    IngestRequest request;
    BuildIngest(line, Station(station), time, &request);
    pending_.push_back(std::move(request));
  }

  // Pending requests are dropped after a send even when the store refused them. With a batch size
  // of 1 or less they go one by one and stop at the first refusal; otherwise they go in a single
  // IngestMany.
  int Flush(bool all) {
    if (pending_.empty() || (!all && pending_.size() < options_.batch)) return kStoreOk;
    int code;
    if (options_.batch <= 1) {
      code = kStoreOk;
      for (const IngestRequest& request : pending_) {
        IngestResult result;
        code = store_.Ingest(request, &result);
        if (code != kStoreOk) break;
      }
    } else {
      std::vector<IngestResult> results;
      code = store_.IngestMany(pending_, &results);
    }
    pending_.clear();
    return code;
  }

  Store& store_;
  const HistoryOptions& options_;
  HistoryTruth* truth_;
  // Seeded from options.seed, so the same seed gives the same sequence of draws.
  std::mt19937_64 random_;
  std::vector<IngestRequest> pending_;
};

}  // namespace

int GenerateHistory(Store& store, const HistoryOptions& options, HistoryTruth* truth) {
  Generator generator(store, options, truth);
  return generator.Run();
}

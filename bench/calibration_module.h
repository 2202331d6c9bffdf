// Calibration on the virtual bench: the multimeter wired to the jig's test
// path, the soft reset that makes the device load a new calibration block,
// and the faults the calibration and accuracy steps must meet.
//
// The physics is the analog module's (AnalogModule, one AnalogModel per
// device): its seeded true characteristics near nominal, its jig, its
// settings, and its volts registers that convert raw readings with the
// calibration block the device took from flash (0x3C4000, 41 big-endian
// singles; a blank block, 0xFF first, means the nominal constants) at start
// and at every restart. So a correct calibration makes the device agree with
// the multimeter, and a wrong constant makes it disagree. This module adds:
//   - the multimeter (VirtualMeter): it measures the very voltage the jig
//     applies to AIN8-AIN9 (the test output, through the direct or the
//     attenuated path as line 5 selects), on its own range, with a small
//     noise of its own;
//   - the soft-reset request (61994): the device restarts and reloads;
//   - cal.drift and cal.glitch_* below.
// Should the bench have no analog module, this module installs one itself.
//
// Options (cal.*, meter.*; the device itself: analog.*, jig.*):
//   cal.meter_noise_volts  the meter's own uniform noise, +-volts (2e-6)
//   cal.drift=F            once the device has loaded a block written during
//                          this run, its converters' true slopes are F
//                          (relative) away from what was calibrated
//   cal.glitch_range=R, cal.glitch_reads=N, cal.glitch_volts=V
//                          the first N volts reads of AIN8 on range code R
//                          are off by V (default 0.01 V)
//   meter.*                the multimeter's modes and faults (virtual_meter.h)
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench/analog_module.h"
#include "bench/bench_module.h"

class VirtualMeter;

// The calibration block's bytes in flash (41 constants and zeros).
constexpr uint32_t kBenchCalBlockLength = 512;

class CalibrationModule : public BenchModule {
 public:
  CalibrationModule();
  ~CalibrationModule() override;

  void Install(BenchContext& context) override;
  void OnRestart() override;
  void Stop() override;
  std::vector<std::string> OptionKeys() const override;

  // The device's physics, shared with the analog module (for tests: true
  // characteristics, loaded constants). Lock the device's mutex around calls
  // while the bench runs.
  AnalogModel& Model() { return analog_->Model(); }
  // Constants the device converts with now (after drift, if any).
  std::vector<float> LoadedConstants();

 private:
  void ApplyDrift();
  double MeterVolts();

  BenchContext* context_ = nullptr;
  AnalogModule* analog_ = nullptr;
  std::unique_ptr<AnalogModule> ownAnalog_;  // only when the bench has none
  std::function<double()> testPathVolts_;
  std::unique_ptr<VirtualMeter> meter_;
  std::mutex meterNoiseMutex_;
  uint64_t meterNoiseState_ = 0x9E3779B97F4A7C15ull;
  double meterNoiseVolts_ = 2e-6;
  double drift_ = 0;
  bool blockWrittenThisRun_ = false;
  int glitchRange_ = -1;
  int glitchReads_ = 0;
  double glitchVolts_ = 0.01;
};

// The analog module: serves the analog model (analog_model.h) through the
// virtual device's registers, under the device's lock, and loads the
// calibration block from flash at start and after every restart.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench/analog_model.h"
#include "bench/bench_module.h"


// Registers served: volts 0..31 (AIN n at 2n), raw 50000..50031, settings
// 40000..40031 (range), 41000..41015 (negative channel), 41500..41515
// (resolution), 42000..42031 (settling), DAC volts 1000..1003 and codes
// 51000..51003, test output 30014..30015, internal temperature 60052..60053,
// diagnostic word 60090. Line 5 (register 2500 bit 5, kept current by the
// digital-line module) selects the direct (1) or attenuated (0) test path.
// The calibration block (flash 0x3C4000, 41 big-endian floats; first byte
// 0xFF = blank) is loaded at start and after every restart.
// Sets BenchContext::meterInputVolts to the voltage of the test path.
class AnalogModule : public BenchModule {
 public:
  ~AnalogModule() override;
  void Install(BenchContext& context) override;
  void OnRestart() override;
  void Stop() override;
  std::vector<std::string> OptionKeys() const override;

  // The model; hold the device's mutex while using it.
  AnalogModel& Model() { return *model_; }
  // Reloads the constants from the calibration block in flash (nominal or
  // true constants when it is blank). Call with the device's mutex held.
  void LoadCalibrationFromFlash();

 private:
  void Publish();
  // Line 5, as the digital-line module keeps it in DioState(0), selects the
  // direct or the attenuated test path.
  void SyncTestPath();
  void InstallSettingHooks();
  void InstallConversionHooks();
  void InstallOutputHooks();

  VirtualDevice* device_ = nullptr;
  BenchContext* context_ = nullptr;
  std::unique_ptr<AnalogModel> model_;
};


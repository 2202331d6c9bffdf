// The device's identity and settings registers: hardware identifier, variant
// and status word, versions, flash-chip code, the running serial number and
// MAC address (taken from the identity records in flash at start and at each
// restart), start-up settings, device name and real-time clock.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "bench/bench_module.h"

// Registers served (bench/register_map.h): kRegHardwareId to kRegDiagnostic
// of the identity block, the start-up settings, the device name, the
// clock, and the known-state registers the station writes after opening
// (kRegWatchdog, kRegOpenKnownState, kRegAnalogKnownState, kRegOpenSettled;
// plain stored registers; kRegEthernetEnable belongs to the network module).

class IdentityModule : public BenchModule {
 public:
  void Install(BenchContext& context) override;
  void OnRestart() override;
  std::vector<std::string> OptionKeys() const override;

 private:
  // Running serial number and MAC from the identity records.
  void LoadIdentityFromFlash();
  uint32_t ClockSeconds() const;

  VirtualDevice* device_ = nullptr;
  int64_t clockOffsetMs_ = 0;  // device clock minus program clock (under the device mutex)
};

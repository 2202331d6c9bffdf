// The device's firmware side as the bench models it: the restart register
// and the firmware info blocks in flash.
//
// Registers:
//   61996  restart (u32): the key 0x544B0020 restarts the device (every
//          connection drops; it listens again after device.restart_ms);
//          any other value is refused with kBenchErrRestartKey.
//   60004  firmware version (float): after a restart, the version of the
//          main firmware info block when that block holds a valid header
//          (the device then runs the image that was loaded).
//
// Options:
//   firmware.recovery_version=V  a recovery info block of version V is in
//                                flash at start (default: erased)
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "bench/bench_module.h"

// The device's code for a restart request without the key.
constexpr int kBenchErrRestartKey = 2360;

class FirmwareModule : public BenchModule {
 public:
  void Install(BenchContext& context) override;
  void OnRestart() override;
  std::vector<std::string> OptionKeys() const override;

 private:
  VirtualDevice* device_ = nullptr;
};

// A part of the virtual bench (identity, jig, analog inputs, meter ...).
// Modules own registers through the device's hooks; everything physical
// that several modules share goes through the BenchContext.
//
// Naming rule: a module lives in <subject>_module.h/.cpp as the class
// <Subject>Module, together with the physics model class it drives, if any
// (DioModel); a larger module keeps its model and its options in files of
// their own (analog_model.*, analog_options.*). modules.cpp lists the
// modules.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "bench/bench_config.h"
#include "bench/virtual_device.h"

class AnalogModule;
class CalibrationModule;
class ModbusServer;
class VirtualClock;
class VirtualMeter;

struct BenchContext {
  VirtualDevice& device;
  const BenchConfig& config;
  ModbusServer& server;  // to open or close the Ethernet / WiFi listeners
  // The voltage the jig puts on the multimeter's input (the jig/analog
  // module sets it, the virtual meter reads it).
  std::function<double()> meterInputVolts;
  // The meter's pseudo-terminal slave path and the meter, set by the meter
  // module.
  std::string meterPath;
  const VirtualMeter* meter = nullptr;
  // The virtual clock the bench runs under in tests (null on the real
  // clock); a module that must finish work before a sleeper looks adds a
  // settle hook to it.
  VirtualClock* virtualClock = nullptr;
  // The modules that others (and in-process tests) reach: the analog
  // physics, which the calibration path shares, and the calibration path.
  // Set while the module is installed; hold the device's mutex while using
  // them.
  AnalogModule* analog = nullptr;
  CalibrationModule* calibration = nullptr;
};

class BenchModule {
 public:
  virtual ~BenchModule() = default;
  // Called once when the bench starts, before the listeners accept.
  virtual void Install(BenchContext& context) = 0;
  // Called when the device comes back from a restart (under the device's
  // mutex): reload identity, calibration ... from flash.
  virtual void OnRestart() {}
  // Called when the bench stops, before the module is destroyed.
  virtual void Stop() {}
  // Option keys the module reads, exact or as "prefix.*" (the program
  // reports keys nobody declared). Called on a module that is not
  // installed, so it must not depend on Install.
  virtual std::vector<std::string> OptionKeys() const { return {}; }
};

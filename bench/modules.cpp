// The bench's modules, one line each.
#include <memory>
#include <vector>

#include "bench/analog_module.h"
#include "bench/bench_config.h"
#include "bench/bench_module.h"
#include "bench/calibration_module.h"
#include "bench/dio_module.h"
#include "bench/firmware_module.h"
#include "bench/identity_module.h"
#include "bench/jig_module.h"
#include "bench/network_module.h"

std::vector<std::unique_ptr<BenchModule>> MakeBenchModules(const BenchConfig& config) {
  std::vector<std::unique_ptr<BenchModule>> modules;
  modules.push_back(std::make_unique<IdentityModule>());
  modules.push_back(std::make_unique<JigModule>());
  modules.push_back(std::make_unique<DioModule>());
  modules.push_back(std::make_unique<AnalogModule>());
  // cal.model=1: the calibration path on the analog module's physics: the
  // multimeter on the jig's test path, the soft reset, calibration faults.
  if (config.Flag("cal.model")) modules.push_back(std::make_unique<CalibrationModule>());
  modules.push_back(std::make_unique<NetworkModule>());
  // After identity: a restart into a newly loaded main firmware shows its
  // version.
  modules.push_back(std::make_unique<FirmwareModule>());
  return modules;
}

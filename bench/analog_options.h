// The analog module's options: the device's analog characteristics and
// faults (analog.*) and the jig's analog side, read from the bench's
// options through one key table, which also lists the keys the module
// accepts.
#pragma once
#include <string>
#include <vector>

#include "bench/analog_model.h"
#include "bench/bench_config.h"

// analog.* options (defaults in brackets):
//   analog.seed [1], analog.spread [0.003] (relative slope spread),
//   analog.center_spread [10] (zero-count spread, counts),
//   analog.internal_temp_k [301], analog.vm_plus [12.6], analog.vm_minus [-12.4],
//   analog.diagnostic [0] (60090; 2950 = oscillator failure),
//   analog.noise_scale [1], analog.noise_burst [0] (first N AIN15 readings
//   100x noisier), analog.noise.R.I (exact peak-to-peak counts for range
//   code R and resolution index I), analog.no_balance [0] (test output
//   stuck at 0 V), analog.dac0_shift_v / analog.dac1_shift_v [0],
//   analog.calibrated [0] (without a calibration block in flash, use the
//   device's true constants instead of the nominal ones);
//   test overrides: analog.force_volts.N[.R] (single-ended volts of AIN N,
//   on range code R or on every range), analog.force_raw.N[.R] (raw),
//   analog.force_dac_volts.D.CODE (AIN D while DAC D holds CODE, decimal,
//   any code 0 to 65535),
//   analog.force_tin_k (register 60052).
// The jig's analog side comes from jig.fitted, jig.values, jig.supply_v,
// jig.supply_current_a and jig.external_temp_k.
AnalogOptions ReadAnalogOptions(const BenchConfig& config);
JigAnalog ReadJigAnalog(const BenchConfig& config);

// Every analog.* key: exact, or "prefix.*" for the indexed ones
// (analog.noise.*, analog.force_volts.*, analog.force_raw.*,
// analog.force_dac_volts.*).
std::vector<std::string> AnalogOptionKeys();

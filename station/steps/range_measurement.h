// What the calibration and the accuracy test share for one range: the
// set-up of the device, the jig's gain path and the multimeter, the
// device's two measured inputs, and one multimeter reading.
#pragma once
#include <cstdint>

class Meter;

struct RangeSetup {
  uint16_t rangeCode = 0;  // the device's analog range code
  double span = 0;         // volts
  int half = 0;            // multimeter samples per reading
};

// Puts the device's analog inputs in their known state, the jig's gain path
// on the direct (attenuated 0) or attenuated (1) path and the multimeter on
// range rangeNumber (0 to 3) with meterSamples / 2 samples per reading,
// with the settling waits in between.
RangeSetup PrepareRange(Meter* meter, int handle, int32_t rangeNumber, int32_t attenuated, int32_t meterSamples);

// Configures AIN8 (against AIN9) and AIN2 (against AIN3) on the range with
// the resolution index and settling time.
void ConfigureMeasuredInputs(int handle, uint16_t rangeCode, int32_t resolutionIndex, int32_t settling);

// One multimeter reading into values; false when it timed out or brought
// fewer values than asked for (the driver leaves NaN in their place).
bool TakeMeterReading(Meter* meter, double* values);

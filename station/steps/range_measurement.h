// What the calibration and the accuracy test share for one range: the
// set-up of the device, the jig's gain path and the multimeter, the
// device's two measured inputs, and one multimeter reading.
#pragma once
#include <cstdint>

class Meter;

// Buffers of one range's measurement.
constexpr int kCalMaxMeterSamples = 32;
constexpr int kCalMaxDeviceReads = 1024;

// How one range is measured.
struct RangeMeasurement {
  int32_t useHR;         // 1: the high-resolution conversion is measured too (a Pro)
  int32_t rangeNumber;   // 0 to 3
  int32_t meterSamples;  // multimeter values per point, at most kCalMaxMeterSamples
  int32_t hsReads;       // device reads per point, at most kCalMaxDeviceReads
  int32_t hrReads;       // the same for the high-resolution conversion
  int32_t settling;
  int32_t attenuated;    // 1: the jig's attenuated path
};

// False when a count is negative or beyond the buffers.
bool RangeMeasurementFits(const RangeMeasurement& how);

struct RangeSetup {
  uint16_t rangeCode = 0;  // the device's analog range code
  double span = 0;         // volts
  int half = 0;            // multimeter samples per reading
};

// Puts the device's analog inputs in their known state, the jig's gain path
// on the direct (attenuated 0) or attenuated (1) path and the multimeter on
// the range with meterSamples / 2 samples per reading, with the settling
// waits in between.
RangeSetup PrepareRange(Meter* meter, int handle, const RangeMeasurement& how);

// Configures AIN8 (against AIN9) and AIN2 (against AIN3) on the range with
// the resolution index and settling time.
void ConfigureMeasuredInputs(int handle, uint16_t rangeCode, int32_t resolutionIndex, int32_t settling);

// One multimeter reading into values; false when it timed out or brought
// fewer values than asked for (the driver leaves NaN in their place).
bool TakeMeterReading(Meter* meter, double* values);

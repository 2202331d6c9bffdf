// The calibration step's record, its per-range measurement and the
// program-wide results it leaves for the report steps.
#pragma once
#include <cstdint>

#include "sequencer/result_codes.h"
#include "steps/range_measurement.h"

class Meter;

// Mean (sum / count) and spread (largest - smallest) of raw samples, in
// double. A count of 0 gives a NaN mean and a spread of 0.
double SampleStats(const uint32_t* samples, int32_t count, double* spread);

// Constants of one conversion mode from the multimeter means of the two
// driven points (m0, m1) and the device's mean counts at the positive,
// negative and zero points (h0, h1, h2).
struct RangeConstants {
  double pSlope;
  double nSlope;
  double center;
  double offset;
};
RangeConstants ComputeRangeConstants(double m0, double m1, double h0, double h1, double h2);

// One range of the calibration: how it is measured, the two points the jig
// drives, and what was measured.
struct RangeCalRecord {
  RangeMeasurement how;
  float positivePoint;
  float negativePoint;
  RangeConstants hs;  // the high-speed conversion
  RangeConstants hr;  // the high-resolution conversion
  double meterNoise;  // largest multimeter spread at one point, volts
};

// Measures one range's zero counts and slopes in both conversion modes.
// Returns 0, the device library's codes or kCalRange*
// (sequencer/result_codes.h).
int CalibrateRange(Meter* meter, int handle, RangeCalRecord* record);

// Program-wide, read by the report steps.
constexpr int kMeterTextSize = 64;
constexpr int kResultTextSize = 1024;
extern char MeterName[kMeterTextSize];
extern char MeterSerial[kMeterTextSize];
extern char CalResultText[kResultTextSize];

// The accuracy test's per-range record and measurement, and the summary it
// leaves for the calibration log.
#pragma once
#include <cstdint>

#include "steps/calibrate.h"

// One range of the accuracy test: how it is measured, the seven levels the
// jig drives, and the largest errors found.
struct AccuracyRecord {
  RangeMeasurement how;
  float points[7];
  float maxErrHS;  // fraction of the span
  float maxErrHR;
};

// Results: 0, the device library's codes, kCalRangeRefused and
// kCalRangeMeterTimeout (sequencer/result_codes.h).

// Measures one range at its seven levels; fills maxErrHS and maxErrHR.
int MeasureAccuracyRange(Meter* meter, int handle, AccuracyRecord* record);

extern char AccResultText[kResultTextSize];

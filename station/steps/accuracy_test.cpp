// Test AIn Accuracy: compares the device's calibrated readings of AIN8-AIN9
// with the multimeter on all four ranges, up to three attempts per range.
#include "steps/accuracy_test.h"

#include <cmath>
#include <cstring>

#include "device/register_map.h"
#include "device/registers.h"
#include "instruments/meter.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "sequencer/mode_bits.h"
#include "sequencer/step_endings.h"
#include "steps/calibration_table.h"
#include "steps/range_measurement.h"
#include "steps/steps.h"

char AccResultText[kResultTextSize] = {};

namespace {

struct AccRangeParameters {
  float points[7];
  int32_t attenuated;
  float limit;  // percent of span
};

const AccRangeParameters kRanges[4] = {
    {{7.51f, 7.5f, 7.49f, 0.0f, -7.49f, -7.5f, -7.51f}, 0, 0.01f},
    {{0.751f, 0.75f, 0.249f, 0.0f, -0.249f, -0.75f, -0.751f}, 0, 0.01f},
    {{1.65f, 1.64f, 0.548f, 0.0f, -0.548f, -1.64f, -1.65f}, 1, 0.02f},
    {{0.16522f, 0.165f, 0.0548f, 0.0f, -0.0548f, -0.165f, -0.16522f}, 1, 0.1f},
};

constexpr int kAttempts = 3;

// Mean of `count` float reads of AIN8; 0 or the read's code.
int ReadVoltsMean(int handle, int count, double* mean) {
  double sum = 0;
  for (int i = 0; i < count; ++i) {
    float value = 0;
    const int code = ReadFloatRegister(handle, AinVolts(8), &value);
    if (code != 0) return code;
    sum += value;
  }
  *mean = count > 0 ? sum / count : NAN;
  return 0;
}

}  // namespace

int MeasureAccuracyRange(Meter* meter, int handle, AccuracyRecord* record) {
  const RangeMeasurement& how = record->how;
  if (!RangeMeasurementFits(how)) return kCalRangeRefused;
  const RangeSetup setup = PrepareRange(meter, handle, how);

  record->maxErrHS = 0;
  record->maxErrHR = 0;
  int worst = 0;
  double values[kCalMaxMeterSamples] = {};
  for (int i = 0; i < 7; ++i) {
    WriteFloatRegister(handle, kRegJigTestOutput, record->points[i]);
    SleepMs(500);
    if (!TakeMeterReading(meter, values)) return kCalRangeMeterTimeout;
    ConfigureMeasuredInputs(handle, setup.rangeCode, kResolutionHighSpeed, how.settling);
    double hsMean = 0;
    int code = ReadVoltsMean(handle, how.hsReads, &hsMean);
    if (code != 0) return code;
    ConfigureMeasuredInputs(handle, setup.rangeCode, kResolutionHighRes, how.settling);
    double hrMean = 0;
    code = ReadVoltsMean(handle, how.useHR == 1 ? how.hrReads : 0, &hrMean);
    if (code != 0) return code;
    if (!TakeMeterReading(meter, values + setup.half)) return kCalRangeMeterTimeout;
    double sum = 0;
    for (int k = 0; k < how.meterSamples; ++k) sum += values[k];
    const double meterMean = how.meterSamples > 0 ? sum / how.meterSamples : NAN;
    SleepMs(100);
    const float errHS = static_cast<float>(std::fabs(hsMean - meterMean) / setup.span);
    if (errHS > record->maxErrHS) {
      record->maxErrHS = errHS;
      worst = i;
    }
    const float errHR = static_cast<float>(std::fabs(hrMean - meterMean) / setup.span);
    if (errHR > record->maxErrHR) {
      record->maxErrHR = errHR;
      worst = i;
    }
  }
  ConsolePrint("W%i", worst);
  return 0;
}

namespace {

void PrepareAccuracyRecords(const StepContext* context, AccuracyRecord records[4]) {
  memset(records, 0, 4 * sizeof(AccuracyRecord));
  for (int r = 0; r < 4; ++r) {
    AccuracyRecord& record = records[r];
    record.how.useHR = context->isPro ? 1 : 0;
    record.how.rangeNumber = r;
    record.how.meterSamples = 2;
    record.how.hsReads = 16;
    record.how.hrReads = 4;
    record.how.settling = 100;
    record.how.attenuated = kRanges[r].attenuated;
    memcpy(record.points, kRanges[r].points, sizeof record.points);
  }
}

// The worst errors of one range in percent of its span.
struct RangeErrors {
  float hs = 0;
  float hr = 0;
};

// Judges one attempt at range r: true when the range passed; otherwise the
// step's failure is set.
bool AttemptPassed(StepContext* context, int r, int code, const RangeErrors& errors) {
  const double limit = kRanges[r].limit;
  // A measurement that ended early (a failed device read or a meter
  // reading that timed out) has not measured the range: it is a failed
  // attempt, never a pass with the errors still at 0.
  if (code == kCalRangeMeterTimeout) {
    StepFailed(context, "HP Communication Failure");
  } else if (code != 0) {
    StepCommError(context, code);
  } else if (errors.hs > limit) {
    StepFailedWith(context, "Acc Err: ", "HS %i %0.03f, %0.03f", r, static_cast<double>(errors.hs), limit);
  } else if (errors.hr > limit) {
    StepFailedWith(context, "Acc Err: ", "HR %i %0.03f, %0.03f", r, static_cast<double>(errors.hr), limit);
  } else {
    return true;
  }
  return false;
}

// Measures range r, up to three attempts; *retry keeps the highest attempt
// index that failed. False when every attempt failed.
bool MeasureRange(StepContext* context, Meter* meter, AccuracyRecord* record, int r, RangeErrors* errors,
                  int* retry) {
  for (int a = 0; a < kAttempts; ++a) {
    ConsolePrint(" %i", r);
    const int code = MeasureAccuracyRange(meter, context->handle, record);
    errors->hs = record->maxErrHS * 100.0f;
    errors->hr = record->maxErrHR * 100.0f;
    if (AttemptPassed(context, r, code, *errors)) return true;
    if (a == kAttempts - 1) return false;
    if (a > *retry) *retry = a;
  }
  return false;
}

// "retry hs0,hs1,hs2,hs3[,hr0,hr3]", also kept for the calibration log.
void ReportAccuracy(StepContext* context, int retry, const RangeErrors errors[4]) {
  auto d = [](float value) { return static_cast<double>(value); };
  if (context->isPro) {
    StepPassedWith(context, "", "%i %0.03f,%0.03f,%0.03f,%0.03f,%0.03f,%0.03f", retry, d(errors[0].hs),
                   d(errors[1].hs), d(errors[2].hs), d(errors[3].hs), d(errors[0].hr), d(errors[3].hr));
  } else {
    StepPassedWith(context, "", "%i %0.03f,%0.03f,%0.03f,%0.03f", retry, d(errors[0].hs), d(errors[1].hs),
                   d(errors[2].hs), d(errors[3].hs));
  }
  CopyText(AccResultText, sizeof AccResultText, context->Msg);
}

}  // namespace

int32_t StepTestAinAccuracy(StepContext* context) {
  AccuracyRecord records[4];
  PrepareAccuracyRecords(context, records);
  Meter meter;
  if (meter.Connect() != 0) {
    return StepFailed(context, "HP34401A not found");
  }
  if ((context->mode & kModeJigFitted) != 0) WriteFloatRegister(context->handle, kRegJigTestOutput, 0.0f);
  WriteU16Register(context->handle, kRegAnalogKnownState, 1);
  ConsolePrint("Acc Step:");
  int retry = 0;
  RangeErrors errors[4];
  for (int r = 0; r < 4; ++r) {
    if (!MeasureRange(context, &meter, &records[r], r, &errors[r], &retry)) {
      meter.Disconnect();
      return 0;
    }
  }
  meter.Disconnect();
  ReportAccuracy(context, retry, errors);
  return 0;
}

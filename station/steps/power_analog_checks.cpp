// Power and analog checks: the device's diagnostic word and the jig gain
// test, supply voltage and current, the Vmux rails, the temperature sensors
// and the input noise.
#include <cmath>
#include <cstdlib>

#include "device/feedback.h"
#include "device/register_map.h"
#include "device/registers.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "sequencer/mode_bits.h"
#include "sequencer/step_endings.h"
#include "steps/steps.h"

namespace {

// ---- Self Diagnostic: gain test ----

constexpr uint32_t kBalanceHigh = 0xC01000;
constexpr uint32_t kBalanceLow = 0xBFF000;
constexpr float kBalanceStep = 0.0003f;
// The balance loop is bounded: a good device balances in a few dozen to a
// few hundred passes (Round 2 starts about 0.035 V, some 115 steps, away),
// 1000 passes move the level by 0.3 V and take 20 s. A device that is still
// outside the window then cannot balance and fails the step (level 5).
constexpr int kBalancePassLimit = 1000;
constexpr uint32_t kGainTolerance = 0x80000;

struct GainRow {
  int32_t rangeCode;
  uint32_t expected;
  const char* failure;
};
constexpr GainRow kRound1[3] = {
    {0, 0x891C40, "Gain error, Round 1, 10V, "},
    {1, 0xC03300, "Gain error, Round 1, 1V, "},
    {2, 0xFFFF00, "Gain error, Round 1, 0.1V, "},
};
constexpr GainRow kRound2[3] = {
    {1, 0x891700, "Gain error, Round 2, 1V, "},
    {2, 0xC00B80, "Gain error, Round 2, 0.1V, "},
    {3, 0xFFFF00, "Gain error, Round 2, 0.01V, "},
};

enum class GainResult { kPassed, kFailed, kCommError };

// Steps the test output until AIN8 reads within the window around 0xC00000.
// A failed read ends the test as a communication failure rather than
// judging an undefined value.
GainResult BalanceLoop(StepContext* context, float level, int round) {
  uint32_t raw = 0;
  for (int pass = 0; pass < kBalancePassLimit; ++pass) {
    WriteFloatRegister(context->handle, kRegJigTestOutput, level);
    SleepMs(20);
    int code = ReadU32Register(context->handle, AinRaw(8), &raw);
    if (code != 0) {
      StepCommError(context, code);
      return GainResult::kCommError;
    }
    if (raw > kBalanceHigh) {
      level -= kBalanceStep;
    } else if (raw < kBalanceLow) {
      level += kBalanceStep;
    } else {
      return GainResult::kPassed;
    }
  }
  StepFailedWith(context, "Gain balance failed, ", "Round %i,  %X", round, unsigned(raw));
  return GainResult::kFailed;
}

GainResult CheckGains(StepContext* context, const GainRow (&rows)[3]) {
  for (const GainRow& row : rows) {
    ConfigureAnalogInput(context->handle, 8, row.rangeCode, kResolutionHighSpeed, 9, 100);
    uint32_t raw = 0;
    int code = ReadU32Register(context->handle, AinRaw(8), &raw);
    if (code != 0) {
      StepCommError(context, code);
      return GainResult::kCommError;
    }
    uint32_t difference = raw > row.expected ? raw - row.expected : row.expected - raw;
    if (difference > kGainTolerance) {
      StepFailedWith(context, row.failure, " %X", unsigned(raw));
      return GainResult::kFailed;
    }
  }
  return GainResult::kPassed;
}

// ---- Limits of the supply, rail and temperature checks ----

// A range with both ends included; a reading that is no number (NaN) lies
// outside every range.
struct Limits {
  double lowest;
  double highest;
  bool Holds(double value) const { return value >= lowest && value <= highest; }
};

// Vs and Current: the supply on AIN6, volts. A calibration run needs more
// headroom at the low end.
struct SupplyLimits {
  double lowest;
  double lowestToCalibrate;
  double highest;
};
constexpr SupplyLimits kSupply = {4.2, 4.7, 5.5};

// Vmux: the two rails, volts.
constexpr Limits kVmPlus = {11, 14};
constexpr Limits kVmMinus = {-14, -11};

// Temperature Sensor, kelvin: a calibration run fails outside the strict
// range; other runs warn outside the wide one.
constexpr Limits kTemperatureToCalibrate = {290, 308};
constexpr Limits kTemperatureUsual = {280, 315};

// ---- AIn Noise ----

struct NoiseStage {
  const char* console;
  int32_t rangeCode;
  int32_t resolution;
  int readings;
  double limit;
  const char* format;
};
constexpr NoiseStage kNoiseStages[6] = {
    {" 1", 0, 1, 128, 12, "%.01f,"},  {" 2", 3, 1, 128, 110, "%.01f,"},
    {" 3", 0, kResolutionHighSpeed, 128, 1.2, "%.02f,"},
    {" 4", 3, kResolutionHighSpeed, 128, 18, "%.02f"},
    {" 5", 0, kResolutionHighRes, 16, 0.37, ",%.02f,"},
    {" 6 ", 3, kResolutionHighRes, 16, 8, "%.02f"},
};
constexpr int kNoiseAttempts = 3;

}  // namespace

int32_t StepSelfDiagnostic(StepContext* context) {
  context->EL = kLevelPassed;
  FeedbackOp op;
  MakeReadOp(&op, kRegDiagnostic, 1, kTypeU16);
  int code = FeedbackTransaction(context->handle, 1, &op);
  if (code != 0) return StepCommError(context, code);
  int word = op.u16Values[0];
  if (word == 2950) return StepFailedWith(context, "Main OSC Failure.", " (%i)", word);
  if (word != 0) return StepFailedWith(context, "Diagnostic code:", " %i", word);
  StepPassed(context, "No problems detected.");
  if ((context->mode & kModeJigFitted) == 0) return 0;

  // Round 1: direct path, balanced on the 1 V range.
  ConfigureAnalogInput(context->handle, 8, 1, kResolutionHighSpeed, 9, 100);
  WriteDio5(context->handle, 1);
  GainResult result = BalanceLoop(context, 0.5f, 1);
  if (result == GainResult::kPassed) result = CheckGains(context, kRound1);
  if (result != GainResult::kPassed) return 1;

  // Round 2: attenuated path, balanced on the 0.1 V range.
  ConfigureAnalogInput(context->handle, 8, 2, kResolutionHighSpeed, 9, 100);
  WriteDio5(context->handle, 0);
  result = BalanceLoop(context, 1.12f, 2);
  if (result == GainResult::kPassed) result = CheckGains(context, kRound2);
  if (result != GainResult::kPassed) return 1;

  WriteDio5(context->handle, 1);
  return 0;
}

int32_t StepVsAndCurrent(StepContext* context) {
  context->EL = kLevelPassed;
  if ((context->mode & kModeJigFitted) == 0) {
    return StepFailed(context, "Test Jig Required.");
  }
  float vs = 0;
  float vd = 0;
  int code = ConfigureAnalogInput(context->handle, 6, 0, kResolutionHighSpeed, kSingleEnded, 200);
  if (code == 0) code = ReadFloatRegister(context->handle, AinVolts(6), &vs);
  if (code == 0) code = ConfigureAnalogInput(context->handle, 6, 2, kResolutionHighSpeed, 7, 200);
  if (code == 0) code = ReadFloatRegister(context->handle, AinVolts(6), &vd);
  if (code != 0) return StepCommError(context, code);

  float is = vd / float(context->jigValues[4]);
  // The limits are written so that a reading that is no number (NaN) fails
  // them instead of passing every one.
  const char* failure = nullptr;
  if (!(double(vs) >= kSupply.lowest))
    failure = "Vs too low: ";
  else if (double(vs) < kSupply.lowestToCalibrate && (context->mode & kModeCalibrationRun) != 0)
    failure = "Vs too low to Cal: ";
  else if (double(vs) > kSupply.highest)
    failure = "Vs too high: ";
  if (failure != nullptr) return StepFailedWith(context, failure, "%.03f", double(vs));
  return StepPassedWith(context, "", "Vs: %.03fV, Is: %.03fA", double(vs), double(is));
}

int32_t StepVmux(StepContext* context) {
  context->EL = kLevelPassed;
  float a12 = 0;
  float a13 = 0;
  int code = ConfigureAnalogInput(context->handle, 12, 0, kResolutionHighSpeed, kSingleEnded, 200);
  if (code == 0) code = ConfigureAnalogInput(context->handle, 13, 0, kResolutionHighSpeed, kSingleEnded, 200);
  if (code == 0) code = ReadFloatRegister(context->handle, AinVolts(12), &a12);
  if (code == 0) code = ReadFloatRegister(context->handle, AinVolts(13), &a13);
  if (code != 0) return StepCommError(context, code);

  float vmPlus = float(context->jigValues[0]) * a13;
  float vmMinus = float(context->jigValues[1]) * a12;
  // Inside the limits or failed: a rail that reads as no number (NaN) fails.
  bool inside = kVmPlus.Holds(double(vmPlus)) && kVmMinus.Holds(double(vmMinus));
  return StepEndedWith(context, inside ? kLevelPassed : kLevelFatal, "", "Vm+: %.03fV, Vm-: %.03fV",
                       double(vmPlus), double(vmMinus));
}

int32_t StepTemperatureSensor(StepContext* context) {
  context->EL = kLevelPassed;
  WriteU16Register(context->handle, kRegAnalogKnownState, 1);
  int code = ConfigureAnalogInput(context->handle, 14, 0, kResolutionHighSpeed, kSingleEnded, 1000);
  FeedbackOp op;
  if (code == 0) {
    MakeReadOp(&op, kRegInternalTemperature, 2, kTypeFloat);
    code = FeedbackTransaction(context->handle, 1, &op);
  }
  if (code != 0) return StepCommError(context, code);
  float tin = op.floatValues[0];
  SetStepText(context, "", "Tin: %.02fK", double(tin));

  bool haveTex = false;
  float tex = 0;
  if ((context->mode & kModeJigFitted) != 0) {
    float v = 0;
    code = ConfigureAnalogInput(context->handle, 5, 0, kResolutionHighSpeed, kSingleEnded, 1000);
    if (code == 0) code = ReadFloatRegister(context->handle, AinVolts(5), &v);
    if (code != 0) return StepCommError(context, code);
    // 10 mV per degree Fahrenheit.
    float celsius = (v * 100.0f - 32.0f) * 5.0f / 9.0f;
    tex = float(double(celsius) + 273.15);
    haveTex = true;
    AppendStepText(context, ", Tex: %.02fK", double(tex));
  }

  if ((context->mode & kModeCalibrationRun) != 0) {
    // Without the jig the external sensor is not measured; the strict check
    // then judges the internal sensor alone (the calibration itself needs the
    // jig and is not selected without it).
    // A sensor that reads as no number (NaN) is out of the limits.
    const char* sensor = nullptr;
    float reading = 0;
    if (!kTemperatureToCalibrate.Holds(double(tin))) {
      sensor = "Int";
      reading = tin;
    } else if (haveTex && !kTemperatureToCalibrate.Holds(double(tex))) {
      sensor = "Ext";
      reading = tex;
    }
    if (sensor != nullptr) {
      StepFailedWith(context, sensor, " Temp: %.02fK, %.02f to %.02f required", double(reading),
                     kTemperatureToCalibrate.lowest, kTemperatureToCalibrate.highest);
    }
  } else if (!kTemperatureUsual.Holds(double(tin))) {
    context->EL = kLevelWarning;
  }
  return 0;
}

int32_t StepAinNoise(StepContext* context) {
  ConsolePrint("Noise Step:");
  int stageCount = context->isPro ? 6 : 4;
  for (int attempt = 0; attempt < kNoiseAttempts; ++attempt) {
    bool failed = false;
    SetStepText(context, "Noise: ", "%s", "");
    for (int s = 0; s < stageCount; ++s) {
      const NoiseStage& stage = kNoiseStages[s];
      ConsolePrint("%s", stage.console);
      int code = ConfigureAnalogInput(context->handle, 15, stage.rangeCode, stage.resolution, kSingleEnded, 200);
      if (code != 0) return StepCommError(context, code);
      uint32_t largest = 0;
      uint32_t smallest = 0xFFFFFFFF;
      for (int i = 0; i < stage.readings; ++i) {
        uint32_t raw = 0;
        code = ReadU32Register(context->handle, AinRaw(15), &raw);
        // Every reading is checked: a failed read has no value to judge.
        if (code != 0) return StepCommError(context, code);
        if (raw > largest) largest = raw;
        if (raw < smallest) smallest = raw;
      }
      double noise = (double(largest) - double(smallest)) / 256.0;
      if (noise > stage.limit) failed = true;
      AppendStepText(context, stage.format, noise);
    }
    context->EL = failed ? kLevelFatal : kLevelPassed;
    if (!failed) return 0;
  }
  return 0;
}

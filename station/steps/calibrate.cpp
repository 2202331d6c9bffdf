// Calibrate: measures the 41 calibration constants on the test jig against
// the multimeter and writes them into the device's calibration block.
#include "steps/calibrate.h"

#include <cmath>
#include <cstring>

#include "device/flash.h"
#include "device/register_map.h"
#include "device/registers.h"
#include "instruments/meter.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "sequencer/step_endings.h"
#include "steps/calibration_table.h"
#include "steps/range_measurement.h"
#include "steps/steps.h"

char MeterName[kMeterTextSize] = {};
char MeterSerial[kMeterTextSize] = {};
char CalResultText[kResultTextSize] = {};

namespace {

struct CalRangeParameters {
  const char* console;
  float positivePoint;
  float negativePoint;
  int32_t settling;
  int32_t attenuated;  // 1: line 5 at 0, the jig's attenuated path
  double noiseLimit;   // volts
};

const CalRangeParameters kRanges[4] = {
    {" 1", 8.0f, -8.0f, 100, 0, 0.001},
    {" 2", 0.8f, -0.8f, 200, 0, 0.0005},
    {" 3", 1.76f, -1.76f, 500, 1, 5e-05},
    {" 4", 0.176f, -0.176f, 1000, 1, 5e-05},
};

constexpr int kRawPerCount = 256;

// The two codes each DAC is driven to, about 2 % and 90 % of its 16-bit
// scale, and the span between them.
constexpr uint32_t kDacLowCode = 1310;
constexpr uint32_t kDacHighCode = 58982;
constexpr double kDacCodeSpan = double(kDacHighCode - kDacLowCode);  // 57672

// Reads input register `address` `count` times into samples, waitMs before
// each read. Every read's code counts (kEveryRead), or only the last one's
// (kLastRead: the others are not examined).
enum class ReadCheck { kEveryRead, kLastRead };
int ReadSamples(int handle, int32_t address, int count, uint32_t* samples, ReadCheck check, uint32_t waitMs = 0) {
  int code = 0;
  for (int i = 0; i < count; ++i) {
    if (waitMs != 0) SleepMs(waitMs);
    code = ReadU32Register(handle, address, &samples[i]);
    if (code != 0 && check == ReadCheck::kEveryRead) return code;
  }
  return code;
}

// Reads `rounds` rounds of the inputs addresses[0..inputs-1], one after the
// other, into samples[k][round]; a null samples[k] reads and drops. Returns
// 0 or the first failed read's code.
int ReadSampleRounds(int handle, const int32_t* addresses, uint32_t* const* samples, int inputs, int rounds) {
  for (int round = 0; round < rounds; ++round) {
    for (int k = 0; k < inputs; ++k) {
      uint32_t discard = 0;
      int code = ReadU32Register(handle, addresses[k], samples[k] != nullptr ? &samples[k][round] : &discard);
      if (code != 0) return code;
    }
  }
  return 0;
}

double CountMean(const uint32_t* samples, int count) {
  double spread = 0;
  return SampleStats(samples, count, &spread) / kRawPerCount;
}

// Mean and spread of the multimeter values; a count of 0 gives a NaN mean
// and a spread of 0.
double MeterMean(const double* values, int count, double* spread) {
  double sum = 0;
  double lowest = values[0];
  double highest = values[0];
  for (int i = 0; i < count; ++i) {
    sum += values[i];
    if (values[i] < lowest) lowest = values[i];
    if (values[i] > highest) highest = values[i];
  }
  *spread = count > 0 ? highest - lowest : 0;
  return count > 0 ? sum / count : NAN;
}

}  // namespace

double SampleStats(const uint32_t* samples, int32_t count, double* spread) {
  if (spread != nullptr) *spread = 0;
  if (count <= 0 || samples == nullptr) return NAN;
  double sum = 0;
  double lowest = samples[0];
  double highest = samples[0];
  for (int32_t i = 0; i < count; ++i) {
    const double value = samples[i];
    sum += value;
    if (value < lowest) lowest = value;
    if (value > highest) highest = value;
  }
  if (spread != nullptr) *spread = highest - lowest;
  return sum / count;
}

RangeConstants ComputeRangeConstants(double m0, double m1, double h0, double h1, double h2) {
  RangeConstants result;
  result.pSlope = m0 / (h0 - h2);
  result.center = h2;
  result.nSlope = m1 / (h2 - h1);
  result.offset = result.nSlope * h2;
  return result;
}

int CalibrateRange(Meter* meter, int handle, RangeCalRecord* record) {
  const RangeMeasurement& how = record->how;
  if (!RangeMeasurementFits(how)) return kCalRangeRefused;
  const RangeSetup setup = PrepareRange(meter, handle, how);
  const int half = setup.half;

  static uint32_t samples[kCalMaxDeviceReads];
  double meterValues[kCalMaxMeterSamples] = {};
  double meterMean[3] = {};
  double meterSpread[3] = {};
  double hsMean[3] = {};
  double hrMean[3] = {};
  // The positive and the negative point driven by the jig, then the zero
  // point (AIN2 against AIN3).
  for (int p = 0; p < 3; ++p) {
    const bool driven = p < 2;
    const int32_t address = driven ? AinRaw(8) : AinRaw(2);
    if (driven) {
      WriteFloatRegister(handle, kRegJigTestOutput, p == 0 ? record->positivePoint : record->negativePoint);
      SleepMs(500);
      if (!TakeMeterReading(meter, meterValues)) return kCalRangeMeterTimeout;
      for (int i = 0; i < half; ++i) {
        if (meterValues[i] > 10.0 || meterValues[i] < -10.0) return kCalRangeMeterOutOfRange;
      }
    }
    ConfigureMeasuredInputs(handle, setup.rangeCode, kResolutionHighSpeed, how.settling);
    int code = ReadSamples(handle, address, how.hsReads, samples, ReadCheck::kEveryRead);
    if (code != 0) return code;
    hsMean[p] = CountMean(samples, how.hsReads);
    ConfigureMeasuredInputs(handle, setup.rangeCode, kResolutionHighRes, how.settling);
    const int n = how.useHR == 1 ? how.hrReads : 0;
    code = ReadSamples(handle, address, n, samples, ReadCheck::kEveryRead, 10);
    if (code != 0) return code;
    hrMean[p] = CountMean(samples, n);
    if (driven && !TakeMeterReading(meter, meterValues + half)) return kCalRangeMeterTimeout;
    SleepMs(100);
    // At the zero point the values are still those of the negative point.
    meterMean[p] = MeterMean(meterValues, how.meterSamples, &meterSpread[p]);
  }
  record->hs = ComputeRangeConstants(meterMean[0], meterMean[1], hsMean[0], hsMean[1], hsMean[2]);
  record->hr = ComputeRangeConstants(meterMean[0], meterMean[1], hrMean[0], hrMean[1], hrMean[2]);
  if (how.attenuated == 0 && record->hs.pSlope < 3e-05) return kCalRangeImplausibleSlope;
  if (how.attenuated == 1 && record->hr.pSlope < 3e-07) return kCalRangeImplausibleSlope;
  if (how.rangeNumber == 0 && (record->hr.pSlope > 0.00035 || record->hr.pSlope < 0.00028)) {
    return kCalRangeImplausibleSlope;
  }
  double noise = 0;
  for (double spread : meterSpread) noise = spread > noise ? spread : noise;
  record->meterNoise = noise > 100 ? 0.1 : noise;
  return 0;
}

namespace {

// Current sources: the 10 uA source across jigValues[3] and the 200 uA
// source across jigValues[2].
int MeasureCurrentSources(StepContext* context) {
  const int handle = context->handle;
  static uint32_t samples[128];
  static uint32_t scratch[128];
  int code = ConfigureAnalogInput(handle, 10, 1, kResolutionHighSpeed, kSingleEnded, 5000);
  if (code == 0) code = ConfigureAnalogInput(handle, 4, 1, kResolutionHighSpeed, kSingleEnded, 100);
  if (code != 0) return code;
  if ((code = ReadU32Register(handle, AinRaw(10), &scratch[0])) != 0) return code;
  SleepMs(500);
  if ((code = ReadSamples(handle, AinRaw(10), 16, samples, ReadCheck::kLastRead)) != 0) return code;
  if ((code = ReadU32Register(handle, AinRaw(4), &scratch[0])) != 0) return code;
  if ((code = ReadSamples(handle, AinRaw(4), 128, scratch, ReadCheck::kLastRead)) != 0) return code;
  const double c4 = CalHs(1, kCalPSlope);
  const double c6 = CalHs(1, kCalCenter);
  CalConstants[kCalCurrent10uARow] = static_cast<float>((CountMean(samples, 16) - c6) * c4 / context->jigValues[3]);

  code = ConfigureAnalogInput(handle, 11, 0, kResolutionHighSpeed, kSingleEnded, 2000);
  if (code == 0) code = ConfigureAnalogInput(handle, 4, 0, kResolutionHighSpeed, kSingleEnded, 100);
  if (code != 0) return code;
  if ((code = ReadU32Register(handle, AinRaw(11), &scratch[0])) != 0) return code;
  if ((code = ReadSamples(handle, AinRaw(11), 128, samples, ReadCheck::kLastRead)) != 0) return code;
  if ((code = ReadU32Register(handle, AinRaw(4), &scratch[0])) != 0) return code;
  if ((code = ReadSamples(handle, AinRaw(4), 128, scratch, ReadCheck::kLastRead)) != 0) return code;
  const double c0 = CalHs(0, kCalPSlope);
  const double c2 = CalHs(0, kCalCenter);
  CalConstants[kCalCurrent200uARow] = static_cast<float>((CountMean(samples, 128) - c2) * c0 / context->jigValues[2]);
  return 0;
}

// AIN0 and AIN1, 128 times in turn.
int ReadDacPair(int handle, uint32_t* a, uint32_t* b) {
  const int32_t addresses[2] = {AinRaw(0), AinRaw(1)};
  uint32_t* const samples[2] = {a, b};
  return ReadSampleRounds(handle, addresses, samples, 2, 128);
}

// DACs: slopes and offsets, read back on AIN0 and AIN1 with the +-10 V HS
// conversion.
int MeasureDacs(StepContext* context) {
  const int handle = context->handle;
  static uint32_t a[128];
  static uint32_t b[128];
  int code = ConfigureAnalogInput(handle, 0, 0, kResolutionHighSpeed, kSingleEnded, 200);
  if (code == 0) code = ConfigureAnalogInput(handle, 1, 0, kResolutionHighSpeed, kSingleEnded, 200);
  if (code != 0) return code;
  WriteU32Register(handle, kRegDac0Code, kDacLowCode);
  WriteU32Register(handle, kRegDac1Code, kDacHighCode);
  if ((code = ReadDacPair(handle, a, b)) != 0) return code;
  const double a1 = CountMean(a, 128);
  const double b1 = CountMean(b, 128);
  WriteU32Register(handle, kRegDac0Code, kDacHighCode);
  WriteU32Register(handle, kRegDac1Code, kDacLowCode);
  if ((code = ReadDacPair(handle, a, b)) != 0) return code;
  const double a2 = CountMean(a, 128);
  const double b2 = CountMean(b, 128);
  const double c0 = CalHs(0, kCalPSlope);
  const double c2 = CalHs(0, kCalCenter);
  auto volts = [&](double x) { return (x - c2) * c0; };
  // Codes per volt: the span of codes over the volts between them; the
  // offset: the code at zero volts.
  float& slope0 = CalConstants[kCalDacSlopeRows[0]];
  float& slope1 = CalConstants[kCalDacSlopeRows[1]];
  slope0 = static_cast<float>(kDacCodeSpan / (volts(a2) - volts(a1)));
  CalConstants[kCalDacOffsetRows[0]] = static_cast<float>(kDacLowCode - static_cast<double>(slope0) * volts(a1));
  slope1 = static_cast<float>(kDacCodeSpan / (volts(b1) - volts(b2)));
  CalConstants[kCalDacOffsetRows[1]] = static_cast<float>(kDacLowCode - static_cast<double>(slope1) * volts(b2));
  return 0;
}

// Bias current: through the jig's shunt jigValues[5], with the +-0.01 V HS
// conversion.
int MeasureBias(StepContext* context) {
  const int handle = context->handle;
  static uint32_t p[128];
  static uint32_t q[128];
  static uint32_t r[128];
  int code = ConfigureAnalogInput(handle, 4, 3, kResolutionHighSpeed, kSingleEnded, 5000);
  if (code == 0) code = ConfigureAnalogInput(handle, 2, 3, kResolutionHighSpeed, kSingleEnded, 5000);
  if (code == 0) code = ConfigureAnalogInput(handle, 15, 3, kResolutionHighSpeed, kSingleEnded, 5000);
  if (code != 0) return code;
  // Each round reads AIN4 twice and keeps the second reading.
  const int32_t addresses[4] = {AinRaw(4), AinRaw(4), AinRaw(2), AinRaw(15)};
  uint32_t* const samples[4] = {nullptr, p, q, r};
  if ((code = ReadSampleRounds(handle, addresses, samples, 4, 128)) != 0) return code;
  const double c12 = CalHs(3, kCalPSlope);
  const double c14 = CalHs(3, kCalCenter);
  auto volts = [&](double x) { return (x - c14) * c12; };
  const double c4 = CountMean(p, 128);
  ConsolePrint("\r\nbias:\r\n Binary:%e\r\n", c4);
  ConsolePrint(" Cal S:%e, C:%e\r\n", c12, c14);
  const double v = volts(c4);
  ConsolePrint(" Volts:%e\r\n", v);
  const double w15 = volts(CountMean(r, 128));
  const double w2 = volts(CountMean(q, 128));
  ConsolePrint(" Shunt:%e\r\n", context->jigValues[5]);
  CalConstants[kCalBiasCurrentRow] = static_cast<float>((v - (w2 - w15)) / context->jigValues[5]);
  ConsolePrint(" Bias:%e\r\n", static_cast<double>(CalConstants[kCalBiasCurrentRow]));
  return 0;
}

// The constants of range r from its record.
void StoreRangeConstants(int r, const RangeCalRecord& record) {
  CalHs(r, kCalPSlope) = static_cast<float>(record.hs.pSlope);
  CalHs(r, kCalNSlope) = static_cast<float>(record.hs.nSlope);
  CalHs(r, kCalCenter) = static_cast<float>(record.hs.center);
  CalHs(r, kCalOffset) = static_cast<float>(record.hs.offset);
  CalHr(r, kCalPSlope) = static_cast<float>(record.hr.pSlope);
  CalHr(r, kCalNSlope) = static_cast<float>(record.hr.nSlope);
  CalHr(r, kCalCenter) = static_cast<float>(record.hr.center);
  CalHr(r, kCalOffset) = static_cast<float>(record.hr.offset);
}

// Measures the four ranges into CalConstants. Returns 0, or 1 when the
// step ended (its result set).
int32_t CalibrateRanges(StepContext* context, Meter* meter) {
  RangeCalRecord record;
  memset(&record, 0, sizeof record);
  record.how.useHR = context->isPro ? 1 : 0;
  record.how.meterSamples = 8;
  record.how.hsReads = 256;
  record.how.hrReads = 16;
  for (int r = 0; r < 4; ++r) {
    ConsolePrint(" %i", r + 1);
    record.how.rangeNumber = r;
    record.how.settling = kRanges[r].settling;
    record.how.attenuated = kRanges[r].attenuated;
    record.positivePoint = kRanges[r].positivePoint;
    record.negativePoint = kRanges[r].negativePoint;
    const int result = CalibrateRange(meter, context->handle, &record);
    // A timed-out reading is a meter failure like a value out of range: its
    // values are stale and must not become constants.
    if (result == kCalRangeMeterOutOfRange || result == kCalRangeMeterTimeout) {
      return StepFailed(context, "HP Communication Failure");
    }
    StoreRangeConstants(r, record);
    const double limit = kRanges[r].noiseLimit;
    if (record.meterNoise > limit) {
      return StepFailedWith(context, "HP Noise (mV): ", "%0.03f, %0.03f HS Gain %i", record.meterNoise * 1000,
                            limit * 1000, r);
    }
  }
  return 0;
}

// The current sources, the DACs and the bias current, each after its mark
// on the console. Returns 0 or the first failed exchange's code.
int MeasureSourcesDacsAndBias(StepContext* context) {
  ConsolePrint(" 5");
  int code = MeasureCurrentSources(context);
  if (code != 0) return code;
  ConsolePrint(" 6");
  code = MeasureDacs(context);
  if (code != 0) return code;
  ConsolePrint(" 7");
  return MeasureBias(context);
}

// Judges every constant against its nominal and writes the block.
int32_t JudgeAndWriteConstants(StepContext* context) {
  CalibrationBlock block;
  for (int k = 0; k < kCalRowCount; ++k) {
    if (!CalRowJudged(k, context->isPro)) continue;
    if (CalRowFails(k, CalConstants[k])) {
      return StepFailedWith(context, "Cal Failed: ", "%s %.06e, %.06e, ", CalNominals[k].name,
                            static_cast<double>(CalConstants[k]), CalNominals[k].nominal);
    }
    CalBlockPut(&block, k, CalConstants[k]);
  }
  int code = FlashWriteRange(context->handle, kKeyCalibration, kFlashCalibration, kCalBlockLength, block.bytes);
  if (code != 0) return StepCommError(context, code);
  StepPassed(context, "Cal Constants Written");
  CopyText(CalResultText, sizeof CalResultText, context->Msg);
  return 0;
}

}  // namespace

int32_t StepCalibrate(StepContext* context) {
  Meter meter;
  if (meter.Connect() != 0) {
    return StepFailed(context, "HP34401A not found");
  }
  CopyText(MeterName, sizeof MeterName, meter.Identity());
  CopyText(MeterSerial, sizeof MeterSerial, meter.CalString());

  context->EL = kLevelPassed;
  ConsolePrint("Cal Step:");
  memset(context->Msg, 0, sizeof context->Msg);
  if (CalibrateRanges(context, &meter) != 0) return 1;
  meter.Disconnect();

  int code = MeasureSourcesDacsAndBias(context);
  if (code != 0) return StepCommError(context, code);
  // The temperature constants are not measured: the nominal ones.
  CalConstants[kCalTempSlopeRow] = static_cast<float>(CalNominals[kCalTempSlopeRow].nominal);
  CalConstants[kCalTempOffsetRow] = static_cast<float>(CalNominals[kCalTempOffsetRow].nominal);
  return JudgeAndWriteConstants(context);
}

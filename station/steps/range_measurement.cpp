/*
 * Range set-up that the calibration and accuracy steps share. Check the counts with
 * RangeMeasurementFits before any buffer is sized from them. Then call PrepareRange first: the
 * rangeCode it returns is what ConfigureMeasuredInputs needs, and the sample count it sets on the
 * meter is what TakeMeterReading checks each reading against.
 */
#include "steps/range_measurement.h"

#include "device/register_map.h"
#include "device/registers.h"
#include "instruments/meter.h"
#include "platform/clock.h"
#include "steps/calibration_table.h"

bool RangeMeasurementFits(const RangeMeasurement& how) {
  // Every count must lie between 0 and its buffer bound, checked both ways. For example, hsReads
  // 1024 passes, while 1025 or -1 fails.
  return how.meterSamples >= 0 && how.meterSamples <= kCalMaxMeterSamples && how.hsReads >= 0 &&
         how.hsReads <= kCalMaxDeviceReads && how.hrReads >= 0 && how.hrReads <= kCalMaxDeviceReads;
}

RangeSetup PrepareRange(Meter* meter, int handle, const RangeMeasurement& how) {
  RangeSetup setup;
  WriteU16Register(handle, kRegAnalogKnownState, 1);
  int32_t meterConfig = 0;
  // The range number yields the meter configuration, the device's range code and the span in one
  // lookup.
  GetCALPoint(how.rangeNumber, &meterConfig, &setup.rangeCode, &setup.span);
  // The switch is inverted: attenuated 1 drives DIO5 low, and any other value drives it high.
  WriteDio5(handle, how.attenuated == 1 ? 0 : 1);
  SleepMs(200);
  meter->ConfigureRange(meterConfig);
  SleepMs(200);
  // Integer division: 32 samples give 16 per reading, and an odd count such as 5 gives 2.
  setup.half = how.meterSamples / 2;
  meter->SetNumSamples(setup.half);
  SleepMs(100);
  return setup;
}

void ConfigureMeasuredInputs(int handle, uint16_t rangeCode, int32_t resolutionIndex, int32_t settling) {
  ConfigureAnalogInput(handle, 8, rangeCode, resolutionIndex, 9, settling);
  ConfigureAnalogInput(handle, 2, rangeCode, resolutionIndex, 3, settling);
}

bool TakeMeterReading(Meter* meter, double* values) {
  const int stored = meter->TakeReading(values);
  // The reading counts only if it did not time out and stored at least as many values as the meter
  // takes per read.
  return !meter->LastReadingTimedOut() && stored >= meter->SamplesPerRead();
}

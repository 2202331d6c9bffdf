// "Check Calibration" reads the calibration block back from the device and
// judges it; "Reset" restarts the device so that it loads a new block.
#include "device/flash.h"
#include "device/register_map.h"
#include "device/registers.h"
#include "platform/console.h"
#include "sequencer/mode_bits.h"
#include "sequencer/step_endings.h"
#include "steps/calibration_table.h"
#include "steps/steps.h"

int32_t StepCheckCalibration(StepContext* context) {
  context->EL = kLevelPassed;
  CalibrationBlock block;
  const int code = FlashRead(context->handle, kKeyCalibration, kFlashCalibration, kCalBlockLength, block.bytes);
  // A failed read is reported: judging whatever the buffer holds would call a
  // device good (or blank) that was never read. This is a communication
  // failure, so it is fatal also in a calibration run.
  if (code != 0) return StepCommError(context, code);
  const bool calibrationRun = (context->mode & kModeCalibrationRun) != 0;
  if (CalBlockIsBlank(block)) {
    // Expected before a calibration run calibrates; an error otherwise.
    if (calibrationRun) return StepPassed(context, "Calibration Blank");
    StepFailed(context, "Calibration Blank", kLevelError);
    return 0;
  }
  for (int row = 0; row < kCalRowCount; ++row) {
    const float value = CalBlockGet(block, row);
    if (!CalRowJudged(row, context->isPro) || !CalRowFails(row, value)) continue;
    // A calibration run is about to replace the constants: not a failure.
    StepEndedWith(context, calibrationRun ? kLevelPassed : kLevelFatal, "Cal Failed: ", "%s %.03e",
                  CalNominals[row].name, static_cast<double>(value));
    return 1;
  }
  return StepPassed(context, "Calibration Good");
}

int32_t StepReset(StepContext* context) {
  context->EL = kLevelPassed;
  WriteU32Register(context->handle, kRegSoftReset, 0);  // soft reset; the answer does not matter
  StepPassed(context, "Soft reset issued");
  WriteU16Register(context->handle, kRegAnalogKnownState, 1);
  return 0;
}

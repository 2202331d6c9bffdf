// Device settings steps: "Check SD Card", "System Time", "Startup DAQ
// Settings" and "Device Name".
#include <cstring>

#include "device/feedback.h"
#include "device/register_map.h"
#include "device/registers.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "sequencer/mode_bits.h"
#include "sequencer/step_endings.h"
#include "steps/steps.h"

namespace {

// Status bit for a mounted card, looked at only on a Pro.
constexpr uint32_t kStatusSdMounted = 0x8;

// The name field is 40 bytes, sent as 20 two-byte registers. kNamePieceBound sizes the buffer for
// the formatted name.
constexpr int kNameBytes = 40;
constexpr size_t kNamePieceBound = 50;

}  // namespace

int32_t StepCheckSdCard(StepContext* context) {
  context->EL = kLevelPassed;
  FeedbackOp op;
  MakeReadOp(&op, kRegStatusWord, 2, kTypeU32);
  int code = FeedbackTransaction(context->handle, 1, &op);
  // A failed exchange fails the step before the Pro check, so a non-Pro device still needs a
  // working link.
  if (code != 0) {
    // This step's own wording of a failed exchange.
    return StepFailedWith(context, "Comm error:  ", "%i", code);
  }
  if (!context->isPro) return StepPassed(context, "Pro-Only, Skipping.");
  if (op.u32Values[0] & kStatusSdMounted) return StepPassed(context, "SD Card Mounted.");
  return StepFailed(context, "SD Card could not be mounted.");
}

int32_t StepStartupDaqSettings(StepContext* context) {
  context->EL = kLevelPassed;
  uint32_t indicator = 0;
  int code = ReadU32Register(context->handle, kRegStartupIndicator, &indicator);
  if (code != 0) return StepCommError(context, code);
  if (indicator == 1) return StepPassed(context, "Factory settings detected");
  // Outside factory mode the key is not written. In factory mode it is written without reading the
  // indicator back.
  if (context->mode & kModeFactorySettings) {
    WriteU32Register(context->handle, kRegStartupKey, kFactorySettingsKey);
    return StepPassed(context, "Changed to factory settings");
  }
  StepFailed(context, "non-Factory settings detected", kLevelWarning);
  return 0;
}

int32_t StepDeviceName(StepContext* context) {
  char name[kNamePieceBound] = {};
  context->EL = kLevelPassed;

  FeedbackOp read;
  MakeReadOp(&read, kRegDeviceName, kNameBytes / 2, kTypeRawBytes);
  int code = FeedbackTransaction(context->handle, 1, &read);
  if (code != 0) return StepCommError(context, code);
  const uint8_t* current = read.data;

  CopyText(context->Msg, kMsgTextBound, "Name: ");
  // Serial 123456789 gives suffix 6789, the number the stored name must carry at characters 6..9.
  uint64_t suffix = context->serialNumber % 10000u;
  // Characters 6 to 9 taken as four decimal digits, not tested for being
  // digits (a name that merely happens to give the number is kept).
  int64_t stored = ((static_cast<int64_t>(current[6]) * 10 + current[7]) * 10 + current[8]) * 10 +
                   current[9] - 53328;

  // The device name is kept only when its first byte is neither 0 nor 0xFF and its digits match
  // the suffix. Any other name is replaced.
  if (current[0] != 0 && current[0] != 0xFF && stored == static_cast<int64_t>(suffix)) {
    char kept[kNameBytes + 1] = {};
    std::memcpy(kept, current, kNameBytes);  // stops at the first zero as text
    AppendText(context->Msg, kMsgTextBound, kept);
    return 0;
  }

  // Suffix 42 gives "My_Q5_0042". The buffer is zeroed, so the rest of the 40-byte write is zeros.
  FormatText(name, sizeof name, "My_Q5_%04i", static_cast<int>(suffix));
  AppendText(context->Msg, kMsgTextBound, name);
  FeedbackOp write;
  MakeWriteBytesOp(&write, kRegDeviceName, kNameBytes / 2, reinterpret_cast<const uint8_t*>(name));
  code = FeedbackTransaction(context->handle, 1, &write);
  if (code != 0) return StepCommError(context, code);
  return 0;
}

int32_t StepSystemTime(StepContext* context) {
  context->EL = kLevelPassed;
  uint32_t rtc = 0;
  int code = ReadU32Register(context->handle, kRegClock, &rtc);
  if (code != 0) return StepCommError(context, code);
  if (!context->isPro) return StepPassed(context, "RTC not present; Pro only");

  // The station's clock: calendar seconds of the program's clock, truncated
  // to 32 bits.
  uint32_t now = static_cast<uint32_t>(NowSeconds());
  // The unsigned difference is cast to signed, so rtc 1000 and now 1003 give a delta of -3.
  int32_t delta = static_cast<int32_t>(rtc - now);
  StepPassedWith(context, "Q5: ", "%i, delta: %i", static_cast<int32_t>(rtc), delta);
  // The clock is written only in kModeSetClock.
  if (!(context->mode & kModeSetClock)) return 0;

  WriteU32Register(context->handle, kRegClockSet, now);
  // The final message pairs the delta from before the write with the clock as read back 2 s after
  // it.
  SleepMs(2000);
  uint32_t rtcAfter = 0;
  code = ReadU32Register(context->handle, kRegClock, &rtcAfter);
  if (code != 0) return StepCommError(context, code);
  return StepPassedWith(context, "", "delta: %i . Set to: %i", delta, static_cast<int32_t>(rtcAfter));
}

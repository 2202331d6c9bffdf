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

constexpr uint32_t kStatusSdMounted = 0x8;

constexpr int kNameBytes = 40;
constexpr size_t kNamePieceBound = 50;

}  // namespace

int32_t StepCheckSdCard(StepContext* context) {
  context->EL = kLevelPassed;
  FeedbackOp op;
  MakeReadOp(&op, kRegStatusWord, 2, kTypeU32);
  int code = FeedbackTransaction(context->handle, 1, &op);
  if (code != 0) {
    // This step's own wording of a failed exchange.
    char text[48];
    FormatText(text, sizeof text, "Comm error:  %i", code);
    return StepFailed(context, text);
  }
  if (!context->isPro) {
    CopyText(context->Msg, kMsgTextBound, "Pro-Only, Skipping.");
    return 0;
  }
  if (op.u32Values[0] & kStatusSdMounted) {
    CopyText(context->Msg, kMsgTextBound, "SD Card Mounted.");
    return 0;
  }
  return StepFailed(context, "SD Card could not be mounted.");
}

int32_t StepStartupDaqSettings(StepContext* context) {
  context->EL = kLevelPassed;
  uint32_t indicator = 0;
  int code = ReadU32Register(context->handle, kRegStartupIndicator, &indicator);
  if (code != 0) return StepCommError(context, code);
  if (indicator == 1) {
    CopyText(context->Msg, kMsgTextBound, "Factory settings detected");
    return 0;
  }
  if (context->mode & kModeFactorySettings) {
    WriteU32Register(context->handle, kRegStartupKey, kFactorySettingsKey);
    CopyText(context->Msg, kMsgTextBound, "Changed to factory settings");
    return 0;
  }
  CopyText(context->Msg, kMsgTextBound, "non-Factory settings detected");
  context->EL = kLevelWarning;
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
  uint64_t suffix = context->serialNumber % 10000u;
  // Characters 6 to 9 taken as four decimal digits, not tested for being
  // digits (a name that merely happens to give the number is kept).
  int64_t stored = ((static_cast<int64_t>(current[6]) * 10 + current[7]) * 10 + current[8]) * 10 +
                   current[9] - 53328;

  if (current[0] != 0 && current[0] != 0xFF && stored == static_cast<int64_t>(suffix)) {
    char kept[kNameBytes + 1] = {};
    std::memcpy(kept, current, kNameBytes);  // stops at the first zero as text
    AppendText(context->Msg, kMsgTextBound, kept);
    return 0;
  }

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
  if (!context->isPro) {
    CopyText(context->Msg, kMsgTextBound, "RTC not present; Pro only");
    return 0;
  }

  // The station's clock: calendar seconds of the program's clock, truncated
  // to 32 bits.
  uint32_t now = static_cast<uint32_t>(NowSeconds());
  int32_t delta = static_cast<int32_t>(rtc - now);
  char text[200];
  FormatText(text, sizeof text, "%i, delta: %i", static_cast<int32_t>(rtc), delta);
  CopyText(context->Msg, kMsgTextBound, "Q5: ");
  AppendText(context->Msg, kMsgTextBound, text);
  if (!(context->mode & kModeSetClock)) return 0;

  WriteU32Register(context->handle, kRegClockSet, now);
  SleepMs(2000);
  uint32_t rtcAfter = 0;
  code = ReadU32Register(context->handle, kRegClock, &rtcAfter);
  if (code != 0) return StepCommError(context, code);
  char setText[100];
  FormatText(text, sizeof text, "delta: %i ", delta);
  FormatText(setText, sizeof setText, ". Set to: %i", static_cast<int32_t>(rtcAfter));
  CopyText(context->Msg, kMsgTextBound, text);
  AppendText(context->Msg, kMsgTextBound, setText);
  return 0;
}

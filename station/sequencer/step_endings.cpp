#include "sequencer/step_endings.h"

#include "platform/console.h"

int32_t StepPassed(StepContext* context, const char* text) {
  context->EL = kLevelPassed;
  CopyText(context->Msg, kMsgTextBound, text);
  return 0;
}

int32_t StepFailed(StepContext* context, const char* text, ResultLevel level) {
  context->EL = level;
  CopyText(context->Msg, kMsgTextBound, text);
  return 1;
}

int32_t StepCommError(StepContext* context, int code) {
  char number[32];
  FormatText(number, sizeof number, "(%i)", code);
  context->EL = kLevelFatal;
  CopyText(context->Msg, kMsgTextBound, "Comm Error: ");
  AppendText(context->Msg, kMsgSize, number);
  return 1;
}

/*
 * Sets a step's level in EL and its text in Msg, and returns 0 for passed or 1 otherwise. A fixed
 * text is copied within kMsgTextBound (200). A printf-formatted part is built in a 256-byte local
 * buffer and appended within kMsgSize. The variadic forms open a va_list, hand it to EndWith, and
 * close it before returning.
 */
#include "sequencer/step_endings.h"

#include <cstdarg>
#include <cstdio>

#include "platform/console.h"

namespace {

// Room for one formatted part: a few numbers and their words.
constexpr size_t kPartSize = 256;

void AppendFormatted(StepContext* context, const char* format, va_list args) {
  char part[kPartSize];
  // vsnprintf cuts the part at 255 characters; an encoding error (negative return) leaves it
  // empty.
  int written = vsnprintf(part, sizeof part, format, args);
  if (written < 0) part[0] = '\0';
  AppendText(context->Msg, kMsgSize, part);
}

int32_t EndWith(StepContext* context, ResultLevel level, const char* text, const char* format, va_list args) {
  context->EL = level;
  // Copying within 200 keeps the fixed text at 199 characters at most, which is all a row keeps
  // anyway.
  CopyText(context->Msg, kMsgTextBound, text);
  AppendFormatted(context, format, args);
  return level == kLevelPassed ? 0 : 1;
}

}  // namespace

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
  // For example, code 2358 gives "Comm Error: (2358)" at level Fatal.
  return StepFailedWith(context, "Comm Error: ", "(%i)", code);
}

int32_t StepPassedWith(StepContext* context, const char* text, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int32_t result = EndWith(context, kLevelPassed, text, format, args);
  va_end(args);
  return result;
}

int32_t StepFailedWith(StepContext* context, const char* text, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int32_t result = EndWith(context, kLevelFatal, text, format, args);
  va_end(args);
  return result;
}

int32_t StepEndedWith(StepContext* context, ResultLevel level, const char* text, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int32_t result = EndWith(context, level, text, format, args);
  va_end(args);
  return result;
}

void SetStepText(StepContext* context, const char* text, const char* format, ...) {
  // EL is left as it was, so the step must still set a level before it ends.
  CopyText(context->Msg, kMsgTextBound, text);
  va_list args;
  va_start(args, format);
  AppendFormatted(context, format, args);
  va_end(args);
}

void AppendStepText(StepContext* context, const char* format, ...) {
  va_list args;
  va_start(args, format);
  AppendFormatted(context, format, args);
  va_end(args);
}

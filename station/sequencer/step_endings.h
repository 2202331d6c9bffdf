// The ways a step ends. Every step leaves its level in EL and its text in
// Msg; these set both and return what the step returns (0 passed, 1 ended
// early on a failure).
//
// Fixed texts are copied into Msg within kMsgTextBound; the "text plus
// number" forms append their printf-formatted part within kMsgSize.
#pragma once
#include "sequencer/step_context.h"

// Level 2 and the text. Returns 0.
int32_t StepPassed(StepContext* context, const char* text);
// The level (5 unless given) and the text. Returns 1.
int32_t StepFailed(StepContext* context, const char* text, ResultLevel level = kLevelFatal);
// A failed exchange with the device: level 5 and "Comm Error: (code)".
// Returns 1.
int32_t StepCommError(StepContext* context, int code);

// Text plus number: Msg = text followed by the formatted values, for
// example StepFailedWith(context, "Vs too low: ", "%.03f", vs).
// Level 2; returns 0.
int32_t StepPassedWith(StepContext* context, const char* text, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// Level 5; returns 1.
int32_t StepFailedWith(StepContext* context, const char* text, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// The given level; returns 0 when it is 2 (passed), else 1.
int32_t StepEndedWith(StepContext* context, ResultLevel level, const char* text, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Msg alone, for a text that a step builds in parts before it judges:
// Msg = text followed by the formatted values; EL is left as it is.
void SetStepText(StepContext* context, const char* text, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// Appends the formatted values to Msg.
void AppendStepText(StepContext* context, const char* format, ...) __attribute__((format(printf, 2, 3)));

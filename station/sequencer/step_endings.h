// The ways a step ends. Every step leaves its level in EL and its text in
// Msg; these set both and return what the step returns.
#pragma once
#include "sequencer/step_context.h"

// Level 2 and the text. Returns 0.
int32_t StepPassed(StepContext* context, const char* text);
// The level (5 unless given) and the text. Returns 1.
int32_t StepFailed(StepContext* context, const char* text, ResultLevel level = kLevelFatal);
// A failed exchange with the device: level 5 and "Comm Error: (code)".
// Returns 1.
int32_t StepCommError(StepContext* context, int code);

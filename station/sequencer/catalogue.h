// The built-in step catalogues and the selection of steps by the mode word.
#pragma once
#include <cstdint>

#include "sequencer/step_context.h"

using TestListFunction = int (*)(StepContext*, StepEntry*, const char**);

struct EntryPoint {
  const char* name;
  TestListFunction function;
};

constexpr uint32_t kSelectAll = 0x40000000;  // the row needs all its mode bits

struct CatalogueEntry {
  const char* name;
  StepFunction function;
  uint32_t selectionMask;
  uint32_t exclusionMask;
};

// Terminated by a row whose function is null. The sequencer takes its step
// list from the first entry point.
extern const EntryPoint kEntryPoints[];
extern const CatalogueEntry kFullCatalogue[];
extern const CatalogueEntry kShortCatalogue[];

// Copies the rows of a catalogue (terminated by a null function) that the
// mode word selects into steps, at most kMaxSteps of them; returns how many.
int SelectCatalogueRows(const CatalogueEntry* catalogue, uint32_t mode, StepEntry* steps);

// Fills steps (50 rows), stepCount and finalStepIndex from context->mode and
// points *versionOut at the version text. Returns 0.
int GetTestList(StepContext* context, StepEntry* steps, const char** versionOut);

// The step "TKtestQ5 Version".
int32_t StepTKtestQ5Version(StepContext* context);

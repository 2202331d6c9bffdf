// The run record: one JSON file per run in the records folder, written when
// the run has ended, with everything the console report shows and what the
// server was (or was not) told.
#pragma once
#include <cstddef>

#include "record/run_observer.h"

class Sequencer;

// Room for the largest record: 50 rows whose names and details are all
// escaped characters, plus the request lines at their buffer sizes, each
// escaped and (when not valid UTF-8) also in base64; about 300 KiB.
constexpr size_t kRunRecordCapacity = 512 * 1024;

// Builds the record of the run into buffer[capacity] (terminated). Returns
// its length, or 0 when it did not fit.
size_t BuildRunRecord(const Sequencer& sequencer, const RunObservation& run, char* buffer, size_t capacity);

// Writes the record of the run that just ended into the records folder as
// RUNID.json (see record/record_file.h); nothing when records are off. On a
// failure one line goes to standard error (the console report is left as it
// is). Returns 0 or an errno value.
int WriteRunRecord(const Sequencer& sequencer);

// UTC time in ms as "2026-12-12T18:45:27.123Z" into out[capacity].
void FormatUtcMs(int64_t ms, char* out, size_t capacity);

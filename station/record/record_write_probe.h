// The test probe of WriteFileWhole (record_file.h), shared by the file's
// POSIX and Windows sides.
#pragma once

// Calls the probe set by SetRecordWriteProbe, if any, with *step, and counts
// the step.
void CallRecordWriteProbe(int* step);

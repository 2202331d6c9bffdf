// The records folder and the whole-or-nothing write of one record file.
#pragma once
#include <cstddef>

// The folder the station keeps its run records in: TKTEST_RECORD_DIR when
// set, else "records" under the working directory. Returns false (and an
// empty text) when TKTEST_RECORD_DIR is "off".
bool RecordDirectory(char* out, size_t capacity);

// Writes length bytes as the file name in the folder dir (created when
// missing, one level), whole or not at all: the bytes go to a temporary
// file ".NAME.tmp" in the same folder, which is flushed to disk and renamed
// to NAME, and then the folder itself is flushed. A process killed on the way
// leaves either no NAME or the whole of it; at worst a temporary file whose
// name starts with "." and ends in ".tmp", which nothing takes for a record
// and which a later write removes once it is an hour old.
// Returns 0, or the errno value of the call that failed.
int WriteFileWhole(const char* dir, const char* name, const char* data, size_t length);

// For tests: a function called before each step of WriteFileWhole (opening,
// each write of at most 4096 bytes, the flushes, the rename), with the
// step's number counting from 0. Null (the default) calls nothing.
using RecordWriteProbe = void (*)(int step);
void SetRecordWriteProbe(RecordWriteProbe probe);

// What the records folder is, and the test probe of the record write: the
// same on every system (record_file.cpp and windows/record_file.cpp write).
#include <cstdlib>
#include <cstring>

#include "platform/console.h"
#include "record/record_file.h"
#include "record/record_write_probe.h"

namespace {

RecordWriteProbe g_probe = nullptr;

}  // namespace

void CallRecordWriteProbe(int* step) {
  if (g_probe != nullptr) g_probe(*step);
  ++*step;
}

void SetRecordWriteProbe(RecordWriteProbe probe) { g_probe = probe; }

bool RecordDirectory(char* out, size_t capacity) {
  const char* dir = getenv("TKTEST_RECORD_DIR");
  if (dir != nullptr && strcmp(dir, "off") == 0) {
    if (capacity > 0) out[0] = 0;
    return false;
  }
  CopyText(out, capacity, dir != nullptr && dir[0] != 0 ? dir : "records");
  return true;
}

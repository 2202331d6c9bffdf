// Image discovery and loading steps: "Load Recovery Image", "Load web pages"
// and "Recovery Version".
#include "firmware/image_steps.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "device/flash.h"
#include "firmware/file_search.h"
#include "firmware/image_file.h"
#include "firmware/upgrade.h"
#include "platform/console.h"
#include "platform/regular_file.h"
#include "sequencer/step_endings.h"
#include "steps/steps.h"

int32_t StepLoadRecoveryImage(StepContext* context) {
  context->EL = kLevelPassed;
  char path[kFoundPathSize];
  FindFileWithPrefix("Q5recovery_", path);
  // With no file the engine cannot open the empty path: code 1.
  int code = UpgradeFromFile(context->handle, path);
  if (code != 0) return StepCommError(context, code);
  return StepPassedWith(context, "", "Recovery Image %0.04f Loaded", RecoveryVersionFromName(path));
}

int32_t StepLoadWebPages(StepContext* context) {
  context->EL = kLevelPassed;
  char path[kFoundPathSize];
  FindFileWithPrefix("PackedWebPages", path);
  FILE* file = nullptr;
  uint64_t fileSize = 0;
  FileOpenStatus opened = OpenRegularFile(path, &file, &fileSize);
  if (opened == FileOpenStatus::kNotRegular) ConsolePrint("%s: not a regular file\r\n", path);
  if (opened != FileOpenStatus::kOpened) {
    // A station without web pages is not failed for it.
    StepPassed(context, "No webpage file found.");
    return 1;
  }
  // A file whose write would run past the 2 MB region into the main
  // firmware is refused before anything is erased or read.
  if (!WebPagesFit(fileSize)) {
    std::fclose(file);
    return StepFailedWith(context, "Webpage file too large: ", "%llu bytes",
                          static_cast<unsigned long long>(fileSize));
  }
  const long size = long(fileSize);
  // Zero-filled beyond the file: the write's last 1 to 4 bytes are zeros.
  std::vector<uint8_t> buffer(size_t(size) + 16, 0);
  size_t got = std::fread(buffer.data(), 1, size_t(size), file);
  std::fclose(file);
  if (got != size_t(size)) {
    return StepFailed(context, "Cannot read webpage file.");
  }
  // An erase failure ends the step: writing over a page that was not erased
  // would report success for flash that holds the wrong bytes.
  for (uint32_t page = 0; page < kWebPagesPages; ++page) {
    int code = FlashErasePage(context->handle, kKeyWebPages, kFlashWebPages + page * kFlashPageSize);
    if (code != 0) return StepCommError(context, code);
  }
  int code = FlashWrite(context->handle, kKeyWebPages, kFlashWebPages,
                        uint32_t(WebPagesWriteLength(uint64_t(size))), buffer.data());
  if (code != 0) return StepCommError(context, code);
  return StepPassedWith(context, "", "Loaded %li bytes", size);
}

int32_t StepRecoveryVersion(StepContext* context) {
  context->EL = kLevelPassed;
  uint8_t block[kImageHeaderSize];
  // A failed read is reported as such rather than judged as the block's
  // content.
  int code = FlashRead(context->handle, kKeyRecoveryInfo, kFlashRecoveryInfo, sizeof block, block);
  if (code != 0) {
    StepCommError(context, code);
    return 0;
  }
  // Erased flash (all ones) reads as not-a-number and fails the check.
  float version = ReadBigFloat(block + 8);
  if (!RecoveryVersionPasses(version)) {
    StepFailedWith(context, "", "%.04f, %.04f Required", double(version), double(kRequiredRecoveryVersion));
    return 0;
  }
  return StepPassedWith(context, "", "%.04f", double(version));
}

/*
 * Writes an image file into the device's flash as a state machine that does one stage per call.
 * UpgradeFromFile resets the shared UpgradeState, reads the file and calls UpgradeStep until it
 * reports done or a nonzero code. The stages run in a fixed order: read the device's versions,
 * check the file and choose its target, erase the image pages one per call, erase the info page,
 * write the image pages one per call, then write the header to the info page. A main firmware
 * image then restarts the device and waits, while a recovery image goes straight to the final
 * check. The image and header pointers kept in the state point into the file's buffer, so they are
 * cleared before UpgradeFromFile returns.
 */
#include "firmware/upgrade.h"

#include <cstring>

#include "device/feedback.h"
#include "device/flash.h"
#include "device/register_map.h"
#include "device/registers.h"
#include "platform/clock.h"
#include "platform/console.h"

UpgradeState& CurrentUpgrade() {
  static UpgradeState state;
  return state;
}

namespace {

// The device's bootstrap version decides the wait after the restart.
int CheckDevice(int handle, UpgradeState& s) {
  FeedbackOp ops[2];
  MakeReadOp(&ops[0], kRegFirmwareVersion, 2, kTypeFloat);
  MakeReadOp(&ops[1], kRegBootstrapVersion, 2, kTypeFloat);
  int code = FeedbackTransaction(handle, 2, ops);
  if (code != 0) return code;
  // A float read lands as its bit pattern where the op's views point.
  uint32_t bits = ops[1].u32Values[0];
  std::memcpy(&s.bootstrapVersion, &bits, sizeof bits);
  // A bootstrap version of 0.89 or later waits 14 s after the restart, and older ones wait 40 s. A
  // recovery target later sets this to 0 in SelectTarget, which runs after this step.
  s.waitSeconds = s.bootstrapVersion >= 0.89f ? 14 : 40;
  s.stage = UpgradeStage::kCheckFile;
  return 0;
}

// Where the product's image goes; false for a product we do not know.
bool SelectTarget(uint32_t productId, UpgradeState& s) {
  // The first matching main product wins: 120 pages are erased and the device is restarted
  // afterwards.
  for (uint32_t main : kMainFirmwareProducts) {
    if (productId != main) continue;
    s.pagesToErase = 120;
    s.restart = true;
    s.imageKey = kKeyMainImage;
    s.imageAddress = kFlashMainImage;
    s.infoKey = kKeyMainInfo;
    s.infoAddress = kFlashMainInfo;
    return true;
  }
  if (productId != kRecoveryProduct) return false;
  s.pagesToErase = 32;
  s.restart = false;
  s.waitSeconds = 0;
  s.imageKey = kKeyRecoveryImage;
  s.imageAddress = kFlashRecoveryImage;
  s.infoKey = kKeyRecoveryInfo;
  s.infoAddress = kFlashRecoveryInfo;
  return true;
}

int CheckFile(ImageFile* image, uint32_t productId, UpgradeState& s) {
  // This only marks the file when no earlier status is set, so a read error is kept, and the
  // status set here is already in place when ParseImageHeader runs.
  if (image->status == 0 && image->size < kImageHeaderSize) image->status = kImageTooShort;
  int code = ParseImageHeader(image, &s.header);
  if (code != 0) return code;
  s.image = image->data + kImageHeaderSize;
  s.headerBytes = image->data;
  // This rounds down, so a length of 2.5 pages gives 2 pages written, and the bytes of the partial
  // page are not written.
  s.imagePages = s.header.imageLength / kFlashPageSize;
  if (!SelectTarget(productId, s)) return kUnknownProduct;
  // Refused before anything is erased: an image with no whole page, one
  // beyond the erased region, or one claiming more bytes than the file has.
  code = CheckImageForRegion(image, &s.header, s.pagesToErase);
  if (code != 0) {
    image->status = code;
    return code;
  }
  s.stage = UpgradeStage::kErase;
  return 0;
}

int ErasePage(int handle, UpgradeState& s) {
  // Page n of the target is at imageAddress + n pages, with eraseCount starting at 0 from the
  // reset state. A failing erase returns its code, and UpgradeFromFile stops there.
  int code = FlashErasePage(handle, s.imageKey, s.imageAddress + kFlashPageSize * s.eraseCount);
  if (code != 0) return code;
  // The stage moves on only after pagesToErase pages are done, so each erase call handles one
  // page.
  if (++s.eraseCount == s.pagesToErase) s.stage = UpgradeStage::kEraseInfo;
  return 0;
}

int EraseInfo(int handle, UpgradeState& s) {
  int code = FlashErasePage(handle, s.infoKey, s.infoAddress);
  if (code != 0) return code;
  s.stage = UpgradeStage::kWrite;
  return 0;
}

int WritePage(int handle, UpgradeState& s) {
  // The same page offset is used in flash and in the image data after the header.
  int code = FlashWrite(handle, s.imageKey, s.imageAddress + kFlashPageSize * s.writeCount, kFlashPageSize,
                        s.image + size_t(kFlashPageSize) * s.writeCount);
  if (code != 0) return code;
  // This uses ==, so it relies on CheckFile having refused images with no whole page (imagePages
  // of at least 1).
  if (++s.writeCount == s.imagePages) s.stage = UpgradeStage::kWriteInfo;
  return 0;
}

int WriteInfo(int handle, UpgradeState& s) {
  // The header goes to the info page last, after every image page has been written.
  int code = FlashWrite(handle, s.infoKey, s.infoAddress, kImageHeaderSize, s.headerBytes);
  if (code != 0) return code;
  s.stage = s.restart ? UpgradeStage::kRestart : UpgradeStage::kFinalCheck;
  return 0;
}

int Restart(int handle, UpgradeState& s) {
  int code = WriteU32Register(handle, kRegRestart, kRestartKey);
  if (code != 0) return code;
  s.restartTime = NowSeconds();
  s.stage = UpgradeStage::kWait;
  return 0;
}

void WaitForRestart(UpgradeState& s) {
  // Each call while the wait lasts sleeps 100 ms and returns 0, so the loop in UpgradeFromFile
  // polls the clock here.
  if (NowSeconds() - s.restartTime >= s.waitSeconds) {
    s.stage = UpgradeStage::kFinalCheck;
  } else {
    SleepMs(100);
  }
}

}  // namespace

// Dispatches on the shared stage. Only the final check falls out of the switch and sets *done, and
// every other stage returns its own code.
int UpgradeStep(int handle, ImageFile* image, uint32_t productId, bool* done) {
  UpgradeState& s = CurrentUpgrade();
  switch (s.stage) {
    case UpgradeStage::kCheckDevice:
      return CheckDevice(handle, s);
    case UpgradeStage::kCheckFile:
      return CheckFile(image, productId, s);
    case UpgradeStage::kErase:
      return ErasePage(handle, s);
    case UpgradeStage::kEraseInfo:
      return EraseInfo(handle, s);
    case UpgradeStage::kWrite:
      return WritePage(handle, s);
    case UpgradeStage::kWriteInfo:
      return WriteInfo(handle, s);
    case UpgradeStage::kRestart:
      return Restart(handle, s);
    case UpgradeStage::kWait:
      WaitForRestart(s);
      return 0;
    case UpgradeStage::kFinalCheck:
      break;
  }
  *done = true;
  return 0;
}

int UpgradeFromFile(int handle, const char* path) {
  UpgradeState& s = CurrentUpgrade();
  // The state is reset so that the stage, eraseCount and writeCount start from the beginning for
  // this file.
  s = UpgradeState{};
  ImageFile image;  // its buffer is released on every return
  ReadImageFile(path, &image);
  ImageHeader header;
  // The header is parsed here only to obtain productId, and its result is ignored. CheckFile
  // parses it again and returns any error.
  ParseImageHeader(&image, &header);
  bool done = false;
  for (;;) {
    int code = UpgradeStep(handle, &image, header.productId, &done);
    if (code != 0) {
      ConsolePrint("\r\nError: %i\r\n", code);
      // The pointers into the image's buffer are cleared because that buffer is released on
      // return.
      s.image = s.headerBytes = nullptr;
      return code;
    }
    if (done) break;
  }
  s.image = s.headerBytes = nullptr;
  return 0;
}

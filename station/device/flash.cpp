#include "device/flash.h"

#include <cstring>
#include <vector>

#include "device/feedback.h"
#include "device/register_map.h"
#include "platform/stop_signal_hold.h"

namespace {

constexpr uint32_t kBlock = 32;

int ReadSetUp(int handle, uint32_t key, uint32_t address) {
  FeedbackOp ops[4];
  MakeWriteOp(&ops[0], kRegFlashKey, 2, kTypeU32, key);
  MakeWriteOp(&ops[1], kRegFlashReadPointer, 2, kTypeU32, address);
  MakeReadOp(&ops[2], kRegFlashKey, 2, kTypeU32);
  MakeReadOp(&ops[3], kRegFlashReadPointer, 2, kTypeU32);
  return FeedbackTransaction(handle, 4, ops);
}

// The blocks of one pass over the read; 2358 from a block is handed back so
// the caller can start over.
int ReadBlocks(int handle, uint32_t address, uint32_t blocks, uint8_t* destination) {
  FeedbackOp ops[2];
  for (uint32_t i = 0; i < blocks; ++i) {
    MakeWriteOp(&ops[0], kRegFlashReadPointer, 2, kTypeU32, address + kBlock * i);
    MakeReadOp(&ops[1], kRegFlashReadWindow, 16, kTypeRawBytes);
    int code = FeedbackTransaction(handle, 2, ops);
    if (code != 0) return code;
    memcpy(destination + kBlock * i, ops[1].data, kBlock);
  }
  return 0;
}

}  // namespace

int FlashRead(int handle, uint32_t key, uint32_t address, uint32_t length, uint8_t* destination) {
  uint32_t blocks = length / kBlock;
  if (blocks > 0 && destination == nullptr) return kFlashBadRange;
  // The device answers a block read with 2358 while its flash is busy: start
  // the whole read again (set-up included), but not for ever: after
  // kFlashReadRestarts restarts a device stuck busy gives 2358 back. A code
  // from the set-up itself, 2358 included, ends the read at once.
  int code = kFlashBusyCode;
  for (int attempt = 0; attempt <= kFlashReadRestarts; ++attempt) {
    code = ReadSetUp(handle, key, address);
    if (code != 0) return code;
    code = ReadBlocks(handle, address, blocks, destination);
    if (code != kFlashBusyCode) return code;
  }
  return code;
}

int FlashWrite(int handle, uint32_t key, uint32_t address, uint32_t length, const uint8_t* source) {
  if (length % 2 != 0) return kFlashBadRange;
  if (length > 0 && source == nullptr) return kFlashBadRange;
  FeedbackOp ops[2];
  uint8_t bytes[4 + kBlock];
  for (uint32_t done = 0; done < length; done += kBlock) {
    uint32_t chunk = length - done < kBlock ? length - done : kBlock;
    uint32_t flashAddress = address + done;
    bytes[0] = static_cast<uint8_t>(flashAddress >> 24);
    bytes[1] = static_cast<uint8_t>(flashAddress >> 16);
    bytes[2] = static_cast<uint8_t>(flashAddress >> 8);
    bytes[3] = static_cast<uint8_t>(flashAddress);
    memcpy(bytes + 4, source + done, chunk);
    MakeWriteOp(&ops[0], kRegFlashKey, 2, kTypeU32, key);
    MakeWriteBytesOp(&ops[1], kRegFlashWrite, static_cast<int32_t>(2 + chunk / 2), bytes);
    int code = FeedbackTransaction(handle, 2, ops);
    if (code != 0) return code;
  }
  return 0;
}

int FlashErasePage(int handle, uint32_t key, uint32_t pageAddress) {
  FeedbackOp ops[2];
  MakeWriteOp(&ops[0], kRegFlashKey, 2, kTypeU32, key);
  MakeWriteOp(&ops[1], kRegFlashErase, 2, kTypeU32, pageAddress);
  return FeedbackTransaction(handle, 2, ops);
}

int FlashWriteRange(int handle, uint32_t key, uint32_t address, uint32_t length, const uint8_t* source) {
  uint32_t page = address & 0xFFF000u;
  uint32_t offset = address & 0xFFFu;
  // The last byte (offset + length - 1) must stay in this page; a length of
  // 0 at offset 0 wraps and is refused the same way.
  if (((offset + length - 1) & 0xFFF000u) != 0) return kFlashBadRange;
  if (length > kFlashPageSize || source == nullptr) return kFlashBadRange;
  std::vector<uint8_t> copy(kFlashPageSize);
  int code = FlashRead(handle, key, page, kFlashPageSize, copy.data());
  if (code != 0) return code;
  bool erase = false;
  bool write = false;
  for (uint32_t i = 0; i < length; ++i) {
    uint8_t oldByte = copy[offset + i];
    uint8_t newByte = source[i];
    if ((newByte & ~oldByte) != 0) erase = true;
    if ((~newByte & oldByte) != 0) write = true;
    copy[offset + i] = newByte;
  }
  if (!erase && !write) return 0;
  // From the erase to the last chunk the page holds neither the old nor the
  // new bytes: a stop signal waits until the page is whole again.
  StopSignalHold hold;
  if (erase) {
    code = FlashErasePage(handle, key, page);
    if (code != 0) return code;
  }
  return FlashWrite(handle, key, page, kFlashPageSize, copy.data());
}

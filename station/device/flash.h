// The device's internal flash: 4 MB, 4096-byte pages, erased bytes read 0xFF.
#pragma once
#include "device/flash_map.h"
#include "sequencer/result_codes.h"
#include <cstdint>


// FlashRead starts over on flash busy (kFlashBusyCode) at most this many
// times, then returns kFlashBusyCode.
constexpr int kFlashReadRestarts = 20;

// All return 0 or the library's code (or kFlashBadRange).
int FlashRead(int handle, uint32_t key, uint32_t address, uint32_t length, uint8_t* destination);
int FlashWrite(int handle, uint32_t key, uint32_t address, uint32_t length, const uint8_t* source);
int FlashErasePage(int handle, uint32_t key, uint32_t pageAddress);
// FlashWriteRange holds SIGINT, SIGTERM and SIGHUP from its erase to its
// last written chunk (StopSignalHold): a stopped station never leaves a
// record, the calibration block or the log half-written.
int FlashWriteRange(int handle, uint32_t key, uint32_t address, uint32_t length, const uint8_t* source);

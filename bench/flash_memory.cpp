/*
 * Models the device flash as a byte array plus a table of keyed regions. Read, Program and Store
 * each work byte by byte and drop any byte past kFlashSize instead of failing. Program can only
 * clear bits, Store overwrites, and ErasePage resets one aligned page. FindFlashRegion scans the
 * region table, which is built once, and returns the first region containing the address.
 */
#include "bench/flash_memory.h"

#include <algorithm>
#include <cstring>

const std::vector<FlashRegion>& FlashRegions() {
  // Each region spans whole pages, up to where the next one begins.
  static const std::vector<FlashRegion> regions = {
      {kFlashWebPages, kFlashWebPages + kFlashWebPagesBytes - 1, kKeyWebPages, "web pages"},
      {kFlashMainImage, kFlashMainImage + kFlashMainImageBytes - 1, kKeyMainImage, "main firmware image"},
      {kFlashMainInfo, kFlashMainInfo + kFlashInfoBytes - 1, kKeyMainInfo, "main firmware info"},
      {kFlashRecoveryInfo, kFlashRecoveryInfo + kFlashInfoBytes - 1, kKeyRecoveryInfo, "recovery image info"},
      {kFlashSerialRecord, kFlashSerialRecord + kFlashRecordBytes - 1, kKeyIdentity, "serial number and MAC"},
      {kFlashCalibration, kFlashCalibration + kFlashRecordBytes - 1, kKeyCalibration, "calibration constants"},
      {kFlashManufacturing, kFlashManufacturing + kFlashRecordBytes - 1, kKeyManufacturing, "manufacturing info"},
      {kFlashCalibrationLog, kFlashCalibrationLog + kFlashRecordBytes - 1, kKeyCalibrationLog, "calibration log"},
      {kFlashRecoveryImage, kFlashRecoveryImage + kFlashRecoveryImageBytes - 1, kKeyRecoveryImage,
       "recovery firmware image"},
  };
  return regions;
}

const FlashRegion* FindFlashRegion(uint32_t address) {
  for (const FlashRegion& r : FlashRegions())
    if (address >= r.first && address <= r.last) return &r;
  return nullptr;
}

// Every byte starts erased (0xFF), so unwritten regions read as erased.
FlashMemory::FlashMemory() : bytes_(kFlashSize, 0xFF) {}

void FlashMemory::Read(uint32_t address, uint8_t* out, uint32_t length) const {
  for (uint32_t i = 0; i < length; ++i) {
    // The sum is done in 64 bits so that an address near 0xFFFFFFFF plus i cannot wrap back to 0
    // and read low flash.
    uint64_t a = static_cast<uint64_t>(address) + i;
    out[i] = a < kFlashSize ? bytes_[a] : 0xFF;
  }
}

void FlashMemory::Program(uint32_t address, const uint8_t* data, uint32_t length) {
  for (uint32_t i = 0; i < length; ++i) {
    uint64_t a = static_cast<uint64_t>(address) + i;
    // For example, 0xF0 programmed with 0x3C leaves 0x30; bits set back to 1 only through
    // ErasePage.
    if (a < kFlashSize) bytes_[a] &= data[i];
  }
}

void FlashMemory::Store(uint32_t address, const uint8_t* data, uint32_t length) {
  for (uint32_t i = 0; i < length; ++i) {
    uint64_t a = static_cast<uint64_t>(address) + i;
    if (a < kFlashSize) bytes_[a] = data[i];
  }
}

void FlashMemory::ErasePage(uint32_t address) {
  // Clearing the low bits rounds down to the page start, which assumes a power-of-two page size;
  // with 4096, address 0x1234 erases the page at 0x1000.
  uint32_t page = address & ~(kFlashPageSize - 1);
  if (page < kFlashSize) memset(bytes_.data() + page, 0xFF, kFlashPageSize);
}

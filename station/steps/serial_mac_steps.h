// Identity records of the device's flash and the MAC text, as the serial
// number and MAC steps build them.
#pragma once
#include <cstddef>
#include <cstdint>

#include "steps/address_text.h"

constexpr uint32_t kSerialRecordSize = 12;
constexpr uint32_t kMacRecordSize = 8;

// The serial record: marker 0x7DE1BE08 (little-endian), four zero bytes,
// serial (little-endian). Built for writing, read for the serial it holds
// (0xFFFFFFFF when erased).
void BuildSerialRecord(uint32_t serial, uint8_t record[kSerialRecordSize]);
uint32_t SerialInRecord(const uint8_t record[kSerialRecordSize]);
// Two zero bytes, then the six MAC bytes, most significant first.
void BuildMacRecord(uint64_t mac, uint8_t record[kMacRecordSize]);

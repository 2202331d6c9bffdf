// The device's internal flash map: 4 MB, 4096-byte pages, erased bytes
// read 0xFF; the regions, each opened by its key, and the image products
// whose images go to the firmware regions. The bench serves the same map.
#pragma once
#include <cstdint>

constexpr uint32_t kFlashSize = 4u * 1024 * 1024;
constexpr uint32_t kFlashPageSize = 4096;

// Regions: start address and key.
constexpr uint32_t kFlashWebPages = 0x000000, kKeyWebPages = 0xC2A9047F;
constexpr uint32_t kFlashMainImage = 0x200000, kKeyMainImage = 0x3D7EC148;
constexpr uint32_t kFlashMainInfo = 0x380000, kKeyMainInfo = 0x92F5B7E1;
constexpr uint32_t kFlashRecoveryInfo = 0x382000, kKeyRecoveryInfo = 0x4C8DF205;
constexpr uint32_t kFlashSerialRecord = 0x3C3000, kKeyIdentity = 0x7E19C0D3;
constexpr uint32_t kFlashMacRecord = 0x3C3014;
constexpr uint32_t kFlashCalibration = 0x3C4000, kKeyCalibration = 0x19E4B2C6;
constexpr uint32_t kFlashManufacturing = 0x3C6000, kKeyManufacturing = 0xD04F9A63;
constexpr uint32_t kFlashCalibrationLog = 0x3C7000, kKeyCalibrationLog = 0x8B61F7D9;
constexpr uint32_t kFlashRecoveryImage = 0x3E0000, kKeyRecoveryImage = 0x6B8E0A2C;
// The largest region: the web pages, 0x000000 to 0x1FFFFF.
constexpr uint32_t kFlashLargestRegion = 0x200000;

// Region sizes; each region runs up to where the next one begins or over
// whole pages.
constexpr uint32_t kFlashWebPagesBytes = kFlashMainImage - kFlashWebPages;
constexpr uint32_t kFlashMainImageBytes = kFlashMainInfo - kFlashMainImage;
constexpr uint32_t kFlashInfoBytes = kFlashPageSize;        // main and recovery info
constexpr uint32_t kFlashRecordBytes = kFlashPageSize;      // identity, calibration, manufacturing, log
constexpr uint32_t kFlashRecoveryImageBytes = kFlashSize - kFlashRecoveryImage;

// The identity records: the serial record starts with this marker
// (little-endian) and holds the serial at byte 8; a device without records
// of its own runs with the default serial number and MAC address.
constexpr uint32_t kSerialRecordMarker = 0x7DE1BE08;
constexpr uint32_t kDefaultSerial = 470010000;
constexpr uint64_t kDefaultMac = 0x0A7CE3002000ull;

// Image products: the main firmware of the device's variants, and its
// recovery image.
constexpr uint32_t kMainFirmwareProducts[] = {100004001, 100007001, 100007002};
constexpr uint32_t kRecoveryProduct = 100007021;

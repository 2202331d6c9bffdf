// The bits of the station's mode word, as the catalogue and the steps read
// them, and the mode word the station runs with.
#pragma once
#include <cstdint>

// Start-up settings may be changed to the factory settings.
constexpr uint32_t kModeFactorySettings = 0x20;
// A serial number may be assigned.
constexpr uint32_t kModeAssignSerial = 0x40;
// A calibration run: calibration rows selected, version and temperature
// limits strict, the calibration log is the final step.
constexpr uint32_t kModeCalibrationRun = 0x80;
// A MAC address may be assigned.
constexpr uint32_t kModeAssignMac = 0x100;
// The short catalogue instead of the full one.
constexpr uint32_t kModeShortCatalogue = 0x400;
// The device clock may be set.
constexpr uint32_t kModeSetClock = 0x1000;
// The station reports to the test server.
constexpr uint32_t kModeReportsToServer = 0x10000;
// A test jig is fitted.
constexpr uint32_t kModeJigFitted = 0x20000;
// The production test: the identification and provisioning rows, "Self
// Diagnostic", "Vs and Current" and "Reset".
constexpr uint32_t kModeProductionTest = 0x40000;
// The lighter checks: the identification and provisioning rows, "Load web
// pages", "DIO Short Test", and the Ethernet test by register reads instead
// of a stream.
constexpr uint32_t kModeLightChecks = 0x800000;
// Set in the station's mode word; nothing reads it.
constexpr uint32_t kModeUnusedBit0 = 0x1;

// The mode word the station runs with.
constexpr uint32_t kStationMode = kModeUnusedBit0 | kModeFactorySettings | kModeAssignSerial |
                                  kModeCalibrationRun | kModeAssignMac | kModeSetClock |
                                  kModeReportsToServer | kModeJigFitted | kModeProductionTest;
static_assert(kStationMode == 0x000711E1);

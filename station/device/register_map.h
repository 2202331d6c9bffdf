// Every device register the station uses, each named once, by subsystem.
// Numbers are Modbus register addresses; a 32-bit value takes two registers,
// most significant byte first. Where a register's meaning is the device's
// own, the name says what the station uses it for.
#pragma once
#include <cstdint>

// ---- Analog inputs (input n = AINn)
// Reading in volts (float).
constexpr int32_t AinVolts(int32_t n) { return 2 * n; }
// Raw 32-bit conversion; a count is the raw value divided by 256.
constexpr int32_t AinRaw(int32_t n) { return 50000 + 2 * n; }
// Settings: range (float volts), negative channel, resolution index,
// settling time (float).
constexpr int32_t AinRange(int32_t n) { return 40000 + 2 * n; }
constexpr int32_t AinNegativeChannel(int32_t n) { return 41000 + n; }
constexpr int32_t AinResolution(int32_t n) { return 41500 + n; }
constexpr int32_t AinSettling(int32_t n) { return 42000 + 2 * n; }
// Negative channel setting of an input measured against ground.
constexpr int32_t kSingleEnded = 199;
// Resolution indices 0 to 8 convert with the high-speed converter, 9 to 12
// with the high-resolution one; the steps use the finest of each.
constexpr int32_t kResolutionHighSpeed = 8;
constexpr int32_t kResolutionHighRes = 12;

// ---- DACs
// Output in volts (float).
constexpr int32_t kRegDac0Volts = 1000;
constexpr int32_t kRegDac1Volts = 1002;
// Output code (unsigned 32-bit).
constexpr int32_t kRegDac0Code = 51000;
constexpr int32_t kRegDac1Code = 51002;

// ---- Digital lines: 23 lines in four groups
// Line n driven (0 low, 1 high).
constexpr int32_t DioLine(int32_t n) { return 2000 + n; }
// Group g (0 to 3): state, direction and write-inhibit words.
constexpr int32_t DioState(int32_t g) { return 2500 + g; }
constexpr int32_t DioDirection(int32_t g) { return 2600 + g; }
constexpr int32_t DioInhibit(int32_t g) { return 2700 + g; }

// ---- Test jig
// Test output of the jig (float volts).
constexpr int32_t kRegJigTestOutput = 30014;
// Line 5 switches the jig's gain path: 1 direct, 0 attenuated.
constexpr int32_t kRegJigGainPath = DioLine(5);
// I2C request block (11 registers) and reply (16 registers) of the device's
// I2C bus, which reads the jig's identification memory.
constexpr int32_t kRegI2cRequest = 5100;
constexpr int32_t kRegI2cReply = 5160;
constexpr int32_t kI2cRequestRegisters = 11;
constexpr int32_t kI2cReplyRegisters = 16;

// ---- Device state
constexpr int32_t kRegWatchdog = 4990;
// Written 1 at open and before every analog measurement.
constexpr int32_t kRegAnalogKnownState = 48005;
// Ethernet interface: 0 while new settings are written, 1 to run them (also
// written 1 at open).
constexpr int32_t kRegEthernetEnable = 48003;
// Written 0 at open.
constexpr int32_t kRegOpenKnownState = 48004;
// Written 1 after the open's 5-second wait.
constexpr int32_t kRegOpenSettled = 43990;
// Soft reset request (write 0).
constexpr int32_t kRegSoftReset = 61994;
// Restart request: the restart key (unsigned 32-bit).
constexpr int32_t kRegRestart = 61996;
constexpr uint32_t kRestartKey = 0x544B0020;

// ---- Identity and versions
constexpr int32_t kRegHardwareId = 60000;        // float, 7 for a Q5
constexpr int32_t kRegHardwareVersion = 60002;   // float
constexpr int32_t kRegFirmwareVersion = 60004;   // float
constexpr int32_t kRegBootstrapVersion = 60006;  // float
constexpr int32_t kRegWifiVersion = 60008;       // float, WiFi module firmware
constexpr int32_t kRegStatusWord = 60010;        // bit 0 Pro, bit 3 SD card mounted
constexpr int32_t kRegDeviceMac = 60020;         // 8 bytes
constexpr int32_t kRegDeviceSerial = 60028;      // unsigned 32-bit
constexpr int32_t kRegFlashChip = 60040;         // unsigned 32-bit, 66 or 74
constexpr int32_t kRegInternalTemperature = 60052;  // float kelvin
constexpr int32_t kRegDiagnostic = 60090;        // 16-bit, 0 = no problem
// The interface a request came in on.
constexpr int32_t kRegRequestInterface = 49600;
constexpr uint32_t kInterfaceEthernet = 11;
constexpr uint32_t kInterfaceWifi = 12;

// ---- Device settings
constexpr int32_t kRegStartupIndicator = 49000;  // 1: factory start-up settings
constexpr int32_t kRegStartupKey = 49004;        // the factory-settings key switches to them
constexpr uint32_t kFactorySettingsKey = 0x5B17A90F;
constexpr int32_t kRegDeviceName = 60500;        // 40 bytes
constexpr int32_t kRegClock = 61500;             // calendar seconds, read
constexpr int32_t kRegClockSet = 61504;          // calendar seconds, write

// ---- Ethernet
constexpr int32_t kRegEthernetAddress = 49100;  // current IPv4 address
// The DHCP flag, followed by four fixed settings (+1 to +4).
constexpr int32_t kRegEthernetDhcp = 49160;
// Set to 10.0 before streaming.
constexpr int32_t kRegStreamSetup = 4008;

// ---- WiFi
constexpr int32_t kRegWifiAddressObtained = 49200;  // the address DHCP gave
constexpr int32_t kRegWifiIp = 49250;
constexpr int32_t kRegWifiSubnet = 49252;
constexpr int32_t kRegWifiGateway = 49254;
constexpr int32_t kRegWifiDhcp = 49260;
constexpr int32_t kRegWifiSsid = 49325;      // text
constexpr int32_t kRegWifiPassword = 49350;  // text
constexpr int32_t kRegWifiApply = 49400;     // 1 after the settings
constexpr int32_t kRegWifiStatus = 49450;
// Status values: associated, and no network matched (yet; it may still
// associate).
constexpr uint32_t kWifiStatusAssociated = 2900;
constexpr uint32_t kWifiStatusNoMatch = 2902;

// ---- Internal flash access
constexpr int32_t kRegFlashKey = 61800;
constexpr int32_t kRegFlashReadPointer = 61810;
constexpr int32_t kRegFlashReadWindow = 61812;
constexpr int32_t kRegFlashErase = 61820;
constexpr int32_t kRegFlashWrite = 61830;

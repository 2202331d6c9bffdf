// Ethernet test: reads the device's Ethernet address over USB, opens a
// second connection to the device at that address and proves it, by a
// stream of analog data or (light-checks mode) by two register reads. While
// the connection cannot be opened, every fifth try rewrites the Ethernet
// settings and restarts the interface. A passing test makes the Ethernet
// connection the handle of every later step.
#include "steps/ethernet_test.h"

#include <cstdint>
#include <cstring>

#include "device/feedback.h"
#include "device/register_map.h"
#include "device/registers.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "sequencer/mode_bits.h"
#include "sequencer/step_endings.h"
#include "steps/address_text.h"
#include "server/config_table.h"
#include "steps/steps.h"
#include "tkm/tkm.h"

namespace {

constexpr uint32_t kRegisterCheckWaitMs = 10000;
constexpr int kOpenTries = 20;
constexpr int kSettingsEvery = 5;
constexpr uint32_t kSettingsWaitMs = 1000;
constexpr uint32_t kRestartWaitMs = 2000;
constexpr uint32_t kOpenWaitMs = 1000;

constexpr int kBufferSize = 500;
constexpr int kStreamAddressCount = 4;
constexpr int kScansPerRead = 100;
constexpr int kStreamReads = 50;

struct ValueCheck {
  int position;  // in the scan of four values
  double low;
  double high;
  const char* message;
};
constexpr ValueCheck kChecks[] = {
    {1, 0.6, 0.65, "Bad Value CH0: %f"},
    {0, 3.7, 3.8, "Bad Value CH1: %f"},
    {3, -0.03, 0.03, "Bad Value CH3: %f"},
};

}  // namespace

int StreamCheck(int handle, char* buffer) {
  static const int kAddresses[kStreamAddressCount] = {AinVolts(0), AinVolts(1), AinVolts(2), AinVolts(15)};
  ConsolePrint("S1 ");
  for (int address : kAddresses) ConfigureAnalogInput(handle, address / 2, 0, 0, kSingleEnded, 0);
  WriteFloatRegister(handle, kRegStreamSetup, 10.0f);
  TKM_eStreamStop(handle);

  double scanRate = 1000.0;
  int code = TKM_eStreamStart(handle, kScansPerRead, kStreamAddressCount, kAddresses, &scanRate);
  if (code != 0 && code != TKM_STREAM_RATE_LOWERED) {
    FormatText(buffer, kBufferSize, "Comm Error: %i ", code);
    return 4;
  }

  double data[kScansPerRead * kStreamAddressCount];
  for (int read = 0; read < kStreamReads; ++read) {
    int deviceBacklog = 0, libraryBacklog = 0;
    code = TKM_eStreamRead(handle, data, &deviceBacklog, &libraryBacklog);
    if (code != 0) {
      FormatText(buffer, kBufferSize, "Comm Error: %i ", code);
      return 4;
    }
    // One scan per read: scan number `read` of the block.
    const double* scan = data + read * kStreamAddressCount;
    for (int check = 0; check < 3; ++check) {
      double value = scan[kChecks[check].position];
      if (value < kChecks[check].low || value > kChecks[check].high) {
        FormatText(buffer, kBufferSize, kChecks[check].message, value);
        return check + 1;
      }
    }
  }

  ConsolePrint("S2 ");
  int stopCode = TKM_eStreamStop(handle);
  ConsolePrint("S3 ");
  char part[128];
  FormatText(part, sizeof part, "%i Stream Scans.", kStreamReads * kScansPerRead);
  AppendText(buffer, 200, part);
  ConsolePrint("S4 ");
  return stopCode;
}

namespace {

// "Read Config File" makes the key mandatory; should it be missing all the
// same, DHCP counts as off (0) rather than an unset number.
uint16_t EthernetDhcpFlag() {
  double dhcpNumber = 0;
  if (ConfigGetNumber("Ethernet_DHCP", &dhcpNumber) != 0) dhcpNumber = 0;
  return (dhcpNumber > 0.99 && dhcpNumber < 1.01) ? 1 : 0;
}

// Rewrites the Ethernet settings over USB and restarts the interface.
int RestartEthernet(int usb, uint16_t dhcp) {
  FeedbackOp op;
  MakeWriteOp(&op, kRegEthernetEnable, 1, kTypeU16, 0);
  int code = FeedbackTransaction(usb, 1, &op);
  if (code != 0) return code;
  FeedbackOp settings[5];
  MakeWriteOp(&settings[0], kRegEthernetDhcp, 1, kTypeU16, dhcp);
  MakeWriteOp(&settings[1], kRegEthernetDhcp + 1, 1, kTypeU16, 2);
  MakeWriteOp(&settings[2], kRegEthernetDhcp + 2, 1, kTypeU16, 1);
  MakeWriteOp(&settings[3], kRegEthernetDhcp + 3, 1, kTypeU16, 2);
  MakeWriteOp(&settings[4], kRegEthernetDhcp + 4, 1, kTypeU16, 0);
  code = FeedbackTransaction(usb, 5, settings);
  if (code != 0) return code;
  SleepMs(kSettingsWaitMs);
  MakeWriteOp(&op, kRegEthernetEnable, 1, kTypeU16, 1);
  code = FeedbackTransaction(usb, 1, &op);
  if (code != 0) return code;
  SleepMs(kRestartWaitMs);
  return 0;
}

// Opens the connection at the device's Ethernet address into *ethernet, up
// to 20 tries; every fifth failed try restarts the interface. *openCode is
// the last open's code. Returns 0 or the code of a failed USB exchange.
int OpenEthernet(int usb, uint16_t dhcp, int* ethernet, int* openCode) {
  ConsolePrint("Eth Atempts:");
  for (int attempt = 1; attempt <= kOpenTries; ++attempt) {
    ConsolePrint(" %i", attempt);
    // Read anew every try: an address obtained by DHCP meanwhile is picked up.
    uint32_t address = 0;
    int code = ReadU32Register(usb, kRegEthernetAddress, &address);
    if (code != 0) return code;
    char addressText[32];
    DottedAddressText(address, addressText, sizeof addressText);
    ConsolePrint(" IP %s", addressText);
    *openCode = TKM_OpenS("TKM_dtQ5", "TKM_ctTCP", addressText, ethernet);
    if (*openCode == 0) return 0;
    if (attempt % kSettingsEvery == 0) {
      code = RestartEthernet(usb, dhcp);
      if (code != 0) return code;
    }
    SleepMs(kOpenWaitMs);
  }
  return 0;
}

// Light checks: two register reads over the new connection, which must
// have come in on the Ethernet interface.
int32_t CheckByRegisters(StepContext* context, int ethernet) {
  ConsolePrint("10 ");
  FeedbackOp reads[2];
  MakeReadOp(&reads[0], kRegRequestInterface, 2, kTypeU32);
  MakeReadOp(&reads[1], kRegDeviceSerial, 2, kTypeU32);
  int code = FeedbackTransaction(ethernet, 2, reads);
  if (code != 0) return StepCommError(context, code);
  ConsolePrint("11 ");
  if (*reads[0].u32Values != kInterfaceEthernet) {
    StepFailed(context, "Could not verify connection.");
    return 0;
  }
  context->ethernetHandle = ethernet;
  context->handle = ethernet;
  return StepPassed(context, "Ethernet connection good.");
}

// A stream of analog data over the new connection.
int32_t CheckByStream(StepContext* context, int ethernet) {
  char message[kBufferSize] = {};
  ConsolePrint("4 ");
  int result = StreamCheck(ethernet, message);
  ConsolePrint("5 ");
  if (result == TKM_STREAM_RATE_LOWERED) result = 0;
  if (result != 0) {
    StepFailed(context, message);
    return 0;
  }
  ConsolePrint("6 ");
  context->ethernetHandle = ethernet;
  context->handle = ethernet;
  return StepPassed(context, message);
}

}  // namespace

int32_t StepEthernetTest(StepContext* context) {
  context->EL = kLevelPassed;
  const uint16_t dhcp = EthernetDhcpFlag();
  if (context->mode & kModeLightChecks) SleepMs(kRegisterCheckWaitMs);

  int ethernet = 0;
  int openCode = TKM_NO_DEVICE;
  int code = OpenEthernet(context->handle, dhcp, &ethernet, &openCode);
  if (code != 0) return StepCommError(context, code);
  ConsolePrint("\r\n");
  ConsolePrint("New Set: ");
  ConsolePrint("1 ");
  if (openCode != 0) return StepCommError(context, openCode);

  ConsolePrint("2 ");
  uint32_t checkAddress = 0;
  code = ReadU32Register(ethernet, kRegEthernetAddress, &checkAddress);
  if (code != 0) return StepCommError(context, code);
  ConsolePrint("3 ");
  if (context->mode & kModeLightChecks) return CheckByRegisters(context, ethernet);
  return CheckByStream(context, ethernet);
}

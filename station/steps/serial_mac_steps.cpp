// Serial number and MAC assignment: "Serial Number" and "Ethernet MAC".
// Both steps return 0 whatever they find; their result is the level in EL.
// A device that still runs with its default identity gets a new serial
// number or MAC address from the test server, written into the identity
// records of its flash; it takes them into use at its next start.
#include <cinttypes>
#include <cstring>

#include "steps/serial_mac_steps.h"
#include "device/feedback.h"
#include "device/flash.h"
#include "device/register_map.h"
#include "device/registers.h"
#include "platform/console.h"
#include "sequencer/mode_bits.h"
#include "sequencer/step_endings.h"
#include "record/run_observer.h"
#include "server/test_server_link.h"
#include "steps/steps.h"

namespace {

constexpr uint32_t kSerialMarker = 0x7DE1BE08;
constexpr uint32_t kSerialUnprogrammed = 0xFFFFFFFF;
constexpr uint32_t kSerialDefault = 470010000;
constexpr uint32_t kSerialOwnFrom = 470010001;
constexpr uint64_t kSerialNewLowest = 470010002;
constexpr uint64_t kSerialNewHighest = 480010000;

constexpr uint64_t kMacDefault = 0x0A7CE3002000ull;
constexpr uint64_t kMacAllOnes = 0xFFFFFFFFFFFFull;

// A link that is missing (the connect step did not run) answers like a link
// without a socket.
int RequestSerialFromServer(TestServerLink* link, uint64_t* value) {
  return link != nullptr ? link->RequestSerialNumber(value) : kLinkNoSocket;
}

int RequestMacFromServer(TestServerLink* link, uint64_t* value) {
  return link != nullptr ? link->RequestMac(value) : kLinkNoSocket;
}

// The MAC address as the steps show it: "0A.7C.E3.00.20.00".
struct MacText {
  char text[32];
  explicit MacText(uint64_t mac) { FormatMacText(mac, text, sizeof text); }
};

}  // namespace

void FormatMacText(uint64_t mac, char* buffer, size_t capacity) {
  if (buffer == nullptr || capacity == 0) return;
  buffer[0] = '\0';
  for (int i = 5; i >= 0; --i) {
    char piece[8];
    unsigned byte = static_cast<unsigned>((mac >> (8 * i)) & 0xFF);
    FormatText(piece, sizeof piece, i > 0 ? "%02X." : "%02X", byte);
    AppendText(buffer, capacity, piece);
  }
}

void BuildSerialRecord(uint32_t serial, uint8_t record[kSerialRecordSize]) {
  std::memset(record, 0, kSerialRecordSize);
  for (int i = 0; i < 4; ++i) {
    record[i] = static_cast<uint8_t>(kSerialMarker >> (8 * i));
    record[8 + i] = static_cast<uint8_t>(serial >> (8 * i));
  }
}

void BuildMacRecord(uint64_t mac, uint8_t record[kMacRecordSize]) {
  record[0] = 0;
  record[1] = 0;
  for (int i = 0; i < 6; ++i) record[2 + i] = static_cast<uint8_t>(mac >> (8 * (5 - i)));
}

int32_t StepSerialNumber(StepContext* context) {
  context->EL = kLevelPassed;
  ConsolePrint("SN DB:");
  ConsolePrint(" 1");

  uint8_t flash[32] = {};
  int code = FlashRead(context->handle, kKeyIdentity, kFlashSerialRecord, sizeof flash, flash);
  // A record that could not be read is not judged as content: zeros (or an
  // unread buffer taken as an erased record) would either ask for a power
  // cycle or hand a second serial number to a programmed device.
  if (code != 0) return StepCommError(context, code);
  ConsolePrint(" 2");
  uint32_t flashSerial = static_cast<uint32_t>(flash[8]) | static_cast<uint32_t>(flash[9]) << 8 |
                         static_cast<uint32_t>(flash[10]) << 16 |
                         static_cast<uint32_t>(flash[11]) << 24;

  ConsolePrint(" 3");
  uint32_t deviceSerial = 0;
  code = ReadU32Register(context->handle, kRegDeviceSerial, &deviceSerial);
  if (code != 0) return StepCommError(context, code);
  ConsolePrint(" 4");
  context->serialNumber = deviceSerial;
  ObserveSerialNumber(deviceSerial);

  if (flashSerial != kSerialUnprogrammed) {
    if (flashSerial != deviceSerial) {
      ConsolePrint(" 5");
      StepFailed(context, "Power cycle the Q5 and try again.");
      return 0;
    }
    if (deviceSerial >= kSerialOwnFrom) {
      ConsolePrint(" 6");
      StepPassedWith(context, "Serial Number: ", "%" PRIu64, uint64_t(deviceSerial));
      return 0;
    }
  }

  if (deviceSerial != kSerialDefault && deviceSerial != kSerialUnprogrammed) {
    ConsolePrint(" 16");
    StepFailedWith(context, "Power cycle the Q5 and try again. 2", "%" PRIu64, uint64_t(deviceSerial));
    return 0;
  }

  if (!(context->mode & kModeAssignSerial)) {
    ConsolePrint(" 7");
    StepEndedWith(context, kLevelWarning, "Default Serial: ", "%" PRIu64, uint64_t(deviceSerial));
    return 0;
  }
  if (!(context->mode & kModeReportsToServer)) {
    ConsolePrint(" 8");
    StepFailed(context, "Must Report to Serialize");
    return 0;
  }

  ConsolePrint(" 9");
  // The request's code is not examined: a failed request leaves 0, which
  // the range check below refuses.
  uint64_t reply = 0;
  RequestSerialFromServer(context->server, &reply);
  ConsolePrint(" 10");
  // The whole reply value is range-checked, so that a value with bits above
  // the low 32 cannot pass as a serial number through its low half.
  if (reply < kSerialNewLowest || reply > kSerialNewHighest) {
    ConsolePrint(" 15");
    StepFailedWith(context, "SN System Failure: ", "%" PRIu64, reply);
    return 0;
  }
  uint32_t newSerial = static_cast<uint32_t>(reply);

  ConsolePrint(" 11");
  uint8_t record[kSerialRecordSize];
  BuildSerialRecord(newSerial, record);
  ConsolePrint(" 12");
  code = FlashWriteRange(context->handle, kKeyIdentity, kFlashSerialRecord, kSerialRecordSize, record);
  if (code != 0) {
    ConsolePrint(" 13");
    StepFailedWith(context, "Failed to write SN (", "%u)", static_cast<unsigned>(code));
    return 0;
  }
  ConsolePrint(" 14");
  context->serialNumber = newSerial;
  ObserveSerialNumber(newSerial);
  return StepPassedWith(context, "New Serial: ", "%" PRIu64, uint64_t(newSerial));
}

int32_t StepEthernetMac(StepContext* context) {
  context->EL = kLevelPassed;
  FeedbackOp op;
  MakeReadOp(&op, kRegDeviceMac, 4, kTypeRawBytes);
  int code = FeedbackTransaction(context->handle, 1, &op);
  if (code != 0) return StepCommError(context, code);

  uint64_t mac = 0;
  for (int i = 2; i < 8; ++i) mac = (mac << 8) | op.data[i];
  ObserveMac(mac);

  if (mac > kMacDefault && mac != kMacAllOnes) {
    return StepPassedWith(context, "MAC: ", "%s", MacText(mac).text);
  }
  if (mac != kMacDefault) {
    StepFailedWith(context, "MAC system failure: ", "%s", MacText(mac).text);
    return 0;
  }
  if (!(context->mode & kModeAssignMac)) {
    StepEndedWith(context, kLevelWarning, "Default MAC: ", "%s", MacText(mac).text);
    return 0;
  }
  if (!(context->mode & kModeReportsToServer)) {
    StepFailed(context, "Must Report to Update MAC");
    return 0;
  }

  uint64_t reply = 0;
  code = RequestMacFromServer(context->server, &reply);
  if (code != 0) {
    StepFailed(context, "Failed to get MAC from TKTS");
    return 0;
  }
  uint64_t newMac = reply & kMacAllOnes;
  uint8_t record[kMacRecordSize];
  BuildMacRecord(newMac, record);
  code = FlashWriteRange(context->handle, kKeyIdentity, kFlashMacRecord, kMacRecordSize, record);
  if (code != 0) {
    StepFailedWith(context, "Write Failed: ", "%s", MacText(newMac).text);
    return 0;
  }
  ObserveMac(newMac);
  return StepPassedWith(context, "MAC Written: ", "%s", MacText(newMac).text);
}

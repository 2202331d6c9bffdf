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

constexpr int kSerialRecordMarkerAt = 0;
constexpr int kSerialRecordSerialAt = 8;
// The serial record is read in one 32-byte block.
constexpr uint32_t kSerialRecordReadSize = 32;
constexpr uint32_t kSerialUnprogrammed = 0xFFFFFFFF;
constexpr uint32_t kSerialOwnFrom = 470010001;
constexpr uint64_t kSerialNewLowest = 470010002;
constexpr uint64_t kSerialNewHighest = 480010000;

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

void BuildSerialRecord(uint32_t serial, uint8_t record[kSerialRecordSize]) {
  std::memset(record, 0, kSerialRecordSize);
  for (int i = 0; i < 4; ++i) {
    record[kSerialRecordMarkerAt + i] = static_cast<uint8_t>(kSerialRecordMarker >> (8 * i));
    record[kSerialRecordSerialAt + i] = static_cast<uint8_t>(serial >> (8 * i));
  }
}

uint32_t SerialInRecord(const uint8_t record[kSerialRecordSize]) {
  uint32_t serial = 0;
  for (int i = 3; i >= 0; --i) serial = serial << 8 | record[kSerialRecordSerialAt + i];
  return serial;
}

void BuildMacRecord(uint64_t mac, uint8_t record[kMacRecordSize]) {
  record[0] = 0;
  record[1] = 0;
  for (int i = 0; i < 6; ++i) record[2 + i] = static_cast<uint8_t>(mac >> (8 * (5 - i)));
}

namespace {

// The step's progress on the console: " 1" to " 4" while the serial numbers
// are read, " 5", " 6" or " 16" when the device's own is judged, " 7" to
// " 10" and " 15" while a new one is asked for, " 11" to " 14" while it is
// written.
void Mark(int number) { ConsolePrint(" %i", number); }

// The serial number in the flash record and the one the device runs with.
struct SerialsFound {
  uint32_t inFlash = 0;
  uint32_t running = 0;
};

int ReadSerials(int handle, SerialsFound* found) {
  Mark(1);
  uint8_t record[kSerialRecordReadSize] = {};
  int code = FlashRead(handle, kKeyIdentity, kFlashSerialRecord, sizeof record, record);
  // A record that could not be read is not judged as content: zeros (or an
  // unread buffer taken as an erased record) would either ask for a power
  // cycle or hand a second serial number to a programmed device.
  if (code != 0) return code;
  Mark(2);
  found->inFlash = SerialInRecord(record);
  Mark(3);
  code = ReadU32Register(handle, kRegDeviceSerial, &found->running);
  if (code != 0) return code;
  Mark(4);
  return 0;
}

// A device with a serial number of its own (or a mismatch that a power
// cycle clears) ends the step here: true.
bool JudgeSerialFound(StepContext* context, const SerialsFound& found) {
  if (found.inFlash != kSerialUnprogrammed) {
    if (found.inFlash != found.running) {
      Mark(5);
      StepFailed(context, "Power cycle the Q5 and try again.");
      return true;
    }
    if (found.running >= kSerialOwnFrom) {
      Mark(6);
      StepPassedWith(context, "Serial Number: ", "%" PRIu64, uint64_t(found.running));
      return true;
    }
  }
  if (found.running != kDefaultSerial && found.running != kSerialUnprogrammed) {
    Mark(16);
    StepFailedWith(context, "Power cycle the Q5 and try again. 2", "%" PRIu64, uint64_t(found.running));
    return true;
  }
  return false;
}

// A new serial number from the test server, when the run assigns them and
// reports to the server; false (with the step's result) otherwise.
bool AskForSerial(StepContext* context, uint32_t running, uint32_t* newSerial) {
  if (!(context->mode & kModeAssignSerial)) {
    Mark(7);
    StepEndedWith(context, kLevelWarning, "Default Serial: ", "%" PRIu64, uint64_t(running));
    return false;
  }
  if (!(context->mode & kModeReportsToServer)) {
    Mark(8);
    StepFailed(context, "Must Report to Serialize");
    return false;
  }
  Mark(9);
  // The request's code is not examined: a failed request leaves 0, which
  // the range check below refuses.
  uint64_t reply = 0;
  RequestSerialFromServer(context->server, &reply);
  Mark(10);
  // The whole reply value is range-checked, so that a value with bits above
  // the low 32 cannot pass as a serial number through its low half.
  if (reply < kSerialNewLowest || reply > kSerialNewHighest) {
    Mark(15);
    StepFailedWith(context, "SN System Failure: ", "%" PRIu64, reply);
    return false;
  }
  *newSerial = static_cast<uint32_t>(reply);
  return true;
}

void WriteSerial(StepContext* context, uint32_t newSerial) {
  Mark(11);
  uint8_t record[kSerialRecordSize];
  BuildSerialRecord(newSerial, record);
  Mark(12);
  int code = FlashWriteRange(context->handle, kKeyIdentity, kFlashSerialRecord, kSerialRecordSize, record);
  if (code != 0) {
    Mark(13);
    StepFailedWith(context, "Failed to write SN (", "%u)", static_cast<unsigned>(code));
    return;
  }
  Mark(14);
  context->serialNumber = newSerial;
  ObserveSerialNumber(newSerial);
  StepPassedWith(context, "New Serial: ", "%" PRIu64, uint64_t(newSerial));
}

}  // namespace

int32_t StepSerialNumber(StepContext* context) {
  context->EL = kLevelPassed;
  ConsolePrint("SN DB:");
  SerialsFound found;
  int code = ReadSerials(context->handle, &found);
  if (code != 0) return StepCommError(context, code);
  context->serialNumber = found.running;
  ObserveSerialNumber(found.running);
  if (JudgeSerialFound(context, found)) return 0;
  uint32_t newSerial = 0;
  if (AskForSerial(context, found.running, &newSerial)) WriteSerial(context, newSerial);
  return 0;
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

  if (mac > kDefaultMac && mac != kMacAllOnes) {
    return StepPassedWith(context, "MAC: ", "%s", MacText(mac).text);
  }
  if (mac != kDefaultMac) {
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

// Reports and logs: the manufacturing record and the calibration log in the
// device's flash, the calibration points and the result lines sent to the
// test server.
#include "steps/reports_and_logs.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "device/flash.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "sequencer/mode_bits.h"
#include "sequencer/step_endings.h"
#include "sequencer/version.h"
#include "server/test_server_link.h"
#include "steps/accuracy_test.h"
#include "steps/calibrate.h"
#include "steps/calibration_table.h"
#include "steps/steps.h"
#include "tkm/tkm.h"

namespace {

// Only the first 14 bytes of this header are compared when the step decides whether a
// manufacturing record already exists.
constexpr char kManufacturingHeader[] = "Q5 Manufacturing Info:\r\n";
constexpr char kCalLogHeader[] = "Q5 Calibration Info:\r\n";
// A missing link (the connect step did not run) is answered like a link
// without a socket.

void AppendNumber(char* buffer, size_t capacity, const char* label, const char* format, double value) {
  // Formats the value into a 128-byte scratch buffer, then appends "label value\r\n". For example,
  // "%0.04f" with 1.5 gives "1.5000".
  char number[128];
  FormatText(number, sizeof number, format, value);
  AppendText(buffer, capacity, label);
  AppendText(buffer, capacity, number);
  AppendText(buffer, capacity, "\r\n");
}

void AppendInteger(char* buffer, size_t capacity, const char* label, int32_t value) {
  char number[128];
  FormatText(number, sizeof number, "%i", value);
  AppendText(buffer, capacity, label);
  AppendText(buffer, capacity, number);
  AppendText(buffer, capacity, "\r\n");
}

// The record steps end on their flash write: passed or failed, they return 0.
int32_t EndRecordWrite(StepContext* context, int writeCode) {
  // Any nonzero write code counts as a failure. Either way the step returns 0, and the outcome is
  // left in EL.
  if (writeCode == 0) {
    StepPassed(context, "Data written");
  } else {
    StepFailed(context, "Write Failed");
  }
  return 0;
}

double LibraryVersion() {
  // Starts at 0, so the version is whatever the library configuration read leaves in it.
  double version = 0;
  TKM_ReadLibraryConfigS("TKM_LIBRARY_VERSION", &version);
  return version;
}

}  // namespace

void UtcTimeText(char* buffer, size_t capacity) {
  // With no buffer or zero capacity nothing is written, not even the fallback line feed.
  if (buffer == nullptr || capacity == 0) return;
  const time_t now = static_cast<time_t>(NowSeconds());
  struct tm parts = {};
  // The C library's calendar text ("Thu Jan  1 00:00:00 1970\n"), formatted
  // here: not every C runtime's strftime knows %e.
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The day and month range checks keep both table lookups in bounds. If the time cannot be split,
  // an index is out of range or formatting yields nothing, the text is just "\n", so the record
  // line still ends. tm_year 116 prints as 2016.
  if (gmtime_r(&now, &parts) == nullptr || parts.tm_wday < 0 || parts.tm_wday > 6 || parts.tm_mon < 0 ||
      parts.tm_mon > 11 ||
      FormatText(buffer, capacity, "%s %s %2d %02d:%02d:%02d %d\n", kDays[parts.tm_wday], kMonths[parts.tm_mon],
                 parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, parts.tm_year + 1900) <= 0) {
    CopyText(buffer, capacity, "\n");
  }
}

size_t BuildRecordText(char* buffer, size_t capacity, RecordKind kind, double libraryVersion,
                       const char* timeText, const StepContext& context) {
  // The kind chooses the header and whether the Cal and Acc result lines are added.
  const bool log = kind == RecordKind::kCalibrationLog;
  AppendText(buffer, capacity, log ? kCalLogHeader : kManufacturingHeader);
  AppendText(buffer, capacity, "  Time of test (UTC): ");
  AppendText(buffer, capacity, timeText);
  AppendNumber(buffer, capacity, "  TKM Version: ", "%0.04f", libraryVersion);
  AppendNumber(buffer, capacity, "  TKTestQ5 Version: ", "%0.04f", kProgramVersion);
  AppendInteger(buffer, capacity, "  Jig type: ", context.jigType);
  AppendInteger(buffer, capacity, "  Jig code: ", context.jigCode);
  AppendNumber(buffer, capacity, "  Firmware Version: ", "%0.04f", context.firmwareVersion);
  AppendNumber(buffer, capacity, "  Bootstrap Version: ", "%0.04f", context.bootstrapVersion);
  if (log) {
    AppendText(buffer, capacity, "  Cal Result: ");
    AppendText(buffer, capacity, CalResultText);
    AppendText(buffer, capacity, "\r\n  Acc Result: ");
    AppendText(buffer, capacity, AccResultText);
    AppendText(buffer, capacity, "\r\n");
  }
  // strnlen is bounded by capacity, so a full, unterminated buffer reports capacity.
  return strnlen(buffer, capacity);
}

void ShiftCalibrationLog(uint8_t* newPage, const uint8_t* oldPage) {
  // Old bytes 0 to 3583 land at 512 to 4095, and the old last 512-byte slot drops out. newPage's
  // first 512 bytes keep the new record, so a record longer than 512 bytes is overwritten from
  // byte 512 on.
  for (uint32_t i = 0; i < kCalLogLength - kCalLogSlot; ++i) {
    const uint8_t old = oldPage[i];
    newPage[kCalLogSlot + i] = old >= 0x80 ? 0 : old;
  }
}

int32_t CountResultLines(const StepContext& context) {
  // One row is left out, or two in a calibration run. For example, stepCount 10 in a calibration
  // run gives a limit of 8. A limit of 0 or less sends no lines.
  int32_t limit = context.stepCount - ((context.mode & kModeCalibrationRun) != 0 ? 2 : 1);
  if (limit > kMaxSteps) limit = kMaxSteps;
  int32_t count = 0;
  while (count < limit && context.resultLines[count] != nullptr) ++count;
  return count;
}

int32_t StepSaveManufacturingInfo(StepContext* context) {
  const double libraryVersion = LibraryVersion();
  char timeText[64];
  UtcTimeText(timeText, sizeof timeText);
  context->EL = kLevelPassed;

  // Static, so the 1024-byte buffer persists between runs; it is zeroed before every use.
  static uint8_t record[kManufacturingLength];
  memset(record, 0, sizeof record);
  const int readCode = FlashRead(context->handle, kKeyManufacturing, kFlashManufacturing, kManufacturingLength, record);
  // A failed read says nothing about whether the one-time record is there:
  // writing it again would replace the original, so report and stop.
  if (readCode != 0) return StepCommError(context, readCode);
  // Only a header match counts as an existing record; erased or other content leads to a new
  // write.
  if (memcmp(record, kManufacturingHeader, 14) == 0) {
    return StepPassed(context, "Already written");
  }
  // Cleared again so no read bytes remain behind the new text, because BuildRecordText expects a
  // zero-filled buffer.
  memset(record, 0, sizeof record);
  char* text = reinterpret_cast<char*>(record);
  // The last byte stays zero, so the record text is always terminated.
  BuildRecordText(text, kManufacturingLength, RecordKind::kManufacturing, libraryVersion, timeText, *context);
  ConsolePrint("%s", text);
  // The whole 1024 bytes are written, zero padding included.
  const int writeCode = FlashWriteRange(context->handle, kKeyManufacturing, kFlashManufacturing, kManufacturingLength, record);
  return EndRecordWrite(context, writeCode);
}

int32_t StepReportCalibration(StepContext* context) {
  context->EL = kLevelPassed;
  // Static because the points keep pointers to these names while they are sent.
  static char names[kCalRowCount][kCalNameSize];
  static char meterName[128];
  static char meterSerial[128];
  CalPoint points[kCalRowCount + 2];
  for (int k = 0; k < kCalRowCount; ++k) {
    CopyText(names[k], sizeof names[k], CalNominals[k].name);
    points[k].name = names[k];
    points[k].value = static_cast<double>(CalConstants[k]);
  }
  CopyText(meterName, sizeof meterName, "Meter Name: ");
  AppendText(meterName, sizeof meterName, MeterName);
  points[41].name = meterName;
  // strtol takes only leading digits; a name without them gives 0, and the full text still goes in
  // the point's name.
  points[41].value = static_cast<double>(strtol(MeterName, nullptr, 10));
  CopyText(meterSerial, sizeof meterSerial, "Meter Serial: ");
  AppendText(meterSerial, sizeof meterSerial, MeterSerial);
  points[42].name = meterSerial;
  points[42].value = static_cast<double>(strtol(MeterSerial, nullptr, 10));

  // Without a server link the step ends as a communication error with kLinkNoSocket.
  const int code = context->server != nullptr ? context->server->SendCalPoints(points, context->serialNumber)
                                              : kLinkNoSocket;
  if (code != 0) return StepCommError(context, code);
  return StepPassedWith(context, "", "Sent %i cal points. ", kCalRowCount + 2);
}

int32_t StepUpdateCalibrationLog(StepContext* context) {
  const double libraryVersion = LibraryVersion();
  char timeText[64];
  UtcTimeText(timeText, sizeof timeText);
  context->EL = kLevelPassed;

  // The new record is built into the zero-filled page first; ShiftCalibrationLog later fills
  // everything past the first slot.
  static uint8_t page[kCalLogLength];
  static uint8_t oldPage[kCalLogLength];
  memset(page, 0, sizeof page);
  char* text = reinterpret_cast<char*>(page);
  BuildRecordText(text, kCalLogLength, RecordKind::kCalibrationLog, libraryVersion, timeText, *context);
  ConsolePrint("%s", text);

  // Zeroed so a partial read cannot leave earlier contents in the buffer.
  memset(oldPage, 0, sizeof oldPage);
  const int readCode = FlashRead(context->handle, kKeyCalibrationLog, kFlashCalibrationLog, kCalLogLength, oldPage);
  // Without the old page the shift would store zeros over the older
  // records: report the failure and leave the log as it is.
  if (readCode != 0) return StepCommError(context, readCode);
  ShiftCalibrationLog(page, oldPage);
  const int writeCode = FlashWriteRange(context->handle, kKeyCalibrationLog, kFlashCalibrationLog, kCalLogLength, page);
  return EndRecordWrite(context, writeCode);
}

int32_t StepReportTestResults(StepContext* context) {
  context->EL = kLevelPassed;
  const int32_t count = CountResultLines(*context);
  int code = kLinkNoSocket;
  if (context->server != nullptr) {
    // With the jig fitted the full results go to the server; otherwise the quick-test results go.
    code = (context->mode & kModeJigFitted) != 0
               ? context->server->SendTestResults(context->resultLines, count, context->serialNumber)
               : context->server->SendQuickTestResults(context->resultLines, count, context->serialNumber);
  }
  // On a send error the step returns before closing, so the handles stay open.
  if (code != 0) return StepCommError(context, code);
  StepPassedWith(context, "", "Sent %i results. ", count);
  // The four connections are closed only after the results were sent.
  TKM_Close(context->handle);
  TKM_Close(context->usbHandle);
  TKM_Close(context->ethernetHandle);
  TKM_Close(context->wifiHandle);
  return 0;
}

// Building and writing the run record.
#include "record/run_record.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/console.h"
#include "record/json_writer.h"
#include "record/record_file.h"
#include "sequencer/catalogue.h"
#include "sequencer/sequencer.h"
#include "server/station_identity.h"
#include "steps/calibrate.h"
#include "tkm/tkm.h"

namespace {

constexpr int kRecordFormat = 1;

// Zero or less means the time was never noted (a row that did not run, a run not ended), written
// as null rather than a 1970 date.
void TimeValue(JsonWriter& json, int64_t ms) {
  if (ms <= 0) {
    json.Null();
    return;
  }
  char text[40];
  FormatUtcMs(ms, text, sizeof text);
  json.String(text);
}

// Fixed-size arrays may fill up without a terminator; strnlen stops at the array's end.
void FixedText(JsonWriter& json, const char* text, size_t size) { json.String(text, strnlen(text, size)); }

void WriteRows(JsonWriter& json, const Sequencer& sequencer, const RunObservation& run) {
  json.BeginArray();
  // Rows past kMaxSteps have no time slots in the observation, so the count is capped there.
  const int count = sequencer.context.stepCount < kMaxSteps ? sequencer.context.stepCount : kMaxSteps;
  for (int i = 0; i < count; ++i) {
    const StepEntry& row = sequencer.steps[i];
    json.BeginObject();
    json.Key("index");
    json.Integer(i);
    json.Key("name");
    json.String(row.name != nullptr ? row.name : "");
    json.Key("level");
    json.String(LevelName(row.level));
    json.Key("details");
    FixedText(json, row.details, sizeof row.details);
    json.Key("start");
    TimeValue(json, run.rowStartMs[i]);
    json.Key("end");
    TimeValue(json, run.rowEndMs[i]);
    json.EndObject();
  }
  json.EndArray();
}

void WriteDevice(JsonWriter& json, const RunObservation& run) {
  json.BeginObject();
  json.Key("serialNumber");
  if (run.haveSerial) json.Unsigned(run.serialNumber);
  else json.Null();
  json.Key("mac");
  if (run.haveMac) {
    char mac[16];
    // Only the low 48 bits are kept and printed as twelve upper-case hex digits with leading
    // zeros: 0x1122334455 becomes "001122334455".
    snprintf(mac, sizeof mac, "%012" PRIX64, static_cast<uint64_t>(run.mac & 0xFFFFFFFFFFFFull));
    json.String(mac);
  } else {
    json.Null();
  }
  json.Key("hardwareVersion");
  if (run.haveHardware) json.Number(run.hardwareVersion, 2);
  else json.Null();
  json.Key("firmwareVersion");
  if (run.haveFirmware) json.Number(run.firmwareVersion, 4);
  else json.Null();
  json.Key("bootstrapVersion");
  // The bootstrap version is noted together with the firmware version, so haveFirmware governs
  // both.
  if (run.haveFirmware) json.Number(run.bootstrapVersion, 4);
  else json.Null();
  json.EndObject();
}

// The points as the "cal" line carried them ("name:value", or the meter's
// "Meter Name: ..." texts); empty when no "cal" line was built.
void WriteCalPoints(JsonWriter& json, const RunObservation& run) {
  const ObservedRequest& cal = run.requests[static_cast<int>(ServerRequest::kCal)];
  json.BeginArray();
  // Each point is a slice of the stored cal line, checked by ObserveCalPoints to lie inside it; a
  // new cal line resets the count to 0.
  for (int i = 0; i < run.calPointCount; ++i) json.String(cal.line + run.calPoints[i].start, run.calPoints[i].length);
  json.EndArray();
}

void WriteMeter(JsonWriter& json) {
  const size_t nameLength = strnlen(MeterName, sizeof MeterName);
  const size_t serialLength = strnlen(MeterSerial, sizeof MeterSerial);
  // A meter with neither name nor serial is written as null instead of an object of two empty
  // strings.
  if (nameLength == 0 && serialLength == 0) {
    json.Null();
    return;
  }
  json.BeginObject();
  json.Key("name");
  json.String(MeterName, nameLength);
  json.Key("serial");
  json.String(MeterSerial, serialLength);
  json.EndObject();
}

void WriteRequests(JsonWriter& json, const RunObservation& run) {
  json.BeginArray();
  for (int k = 0; k < kServerRequestKinds; ++k) {
    const ObservedRequest& request = run.requests[k];
    // Requests never made are left out, so the array holds only the kinds the link tried, in enum
    // order.
    if (!request.made) continue;
    const ServerRequest kind = static_cast<ServerRequest>(k);
    json.BeginObject();
    json.Key("request");
    json.String(ServerRequestWord(kind));
    json.Key("line");
    bool exact = true;
    // String returns false when a byte had to become U+FFFD; an empty line is written as null and
    // counts as exact.
    if (request.length > 0) exact = json.String(request.line, request.length);
    else json.Null();
    // A line that is not valid UTF-8 text is also kept byte for byte, so that
    // a later upload can deliver exactly what the server would have received.
    if (!exact) {
      json.Key("lineBase64");
      json.Base64(reinterpret_cast<const unsigned char*>(request.line), request.length);
    }
    json.Key("sentWhole");
    json.Bool(request.sentWhole);
    json.Key("acknowledged");
    json.Bool(request.acknowledged);
    json.Key("code");
    json.Integer(request.code);
    // A value appears only for an acknowledged serial or mac request, the only kinds whose reply
    // carries one.
    if ((kind == ServerRequest::kSerial || kind == ServerRequest::kMac) && request.acknowledged) {
      json.Key("value");
      json.Unsigned(request.value);
    }
    json.EndObject();
  }
  json.EndArray();
}

}  // namespace

void FormatUtcMs(int64_t ms, char* out, size_t capacity) {
  if (out == nullptr || capacity == 0) return;
  const time_t seconds = static_cast<time_t>(ms / 1000);
  struct tm parts = {};
  char when[32];
  // A failed conversion gives an empty text rather than a partial one.
  if (gmtime_r(&seconds, &parts) == nullptr || strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &parts) == 0) {
    CopyText(out, capacity, "");
    return;
  }
  // For 1500 ms the seconds give "1970-01-01T00:00:01" and the remainder 500, so the result is
  // "1970-01-01T00:00:01.500Z".
  FormatText(out, capacity, "%s.%03dZ", when, static_cast<int>(ms % 1000));
}

// Writes every field in a fixed order through one JsonWriter; an overflow or unclosed object
// anywhere leaves Ok() false, and the buffer is then emptied and 0 returned, so no caller sees a
// cut-off record.
size_t BuildRunRecord(const Sequencer& sequencer, const RunObservation& run, char* buffer, size_t capacity) {
  JsonWriter json(buffer, capacity);
  char text[64];
  json.BeginObject();
  json.Key("recordFormat");
  json.Integer(kRecordFormat);
  json.Key("runId");
  json.String(run.runId);
  json.Key("programVersion");
  FormatText(text, sizeof text, "%0.02f", kProgramVersion);
  json.String(text);
  json.Key("libraryVersion");
  double library = 0;
  // The version stays 0 and prints as "0.0000" when the library cannot supply it.
  TKM_ReadLibraryConfigS("TKM_LIBRARY_VERSION", &library);  // code ignored, as at start-up
  FormatText(text, sizeof text, "%0.04f", library);
  json.String(text);
  json.Key("stationId");
  FormatText(text, sizeof text, "%08X", static_cast<unsigned>(kStationId));
  json.String(text);
  json.Key("mode");
  FormatText(text, sizeof text, "0x%08X", static_cast<unsigned>(sequencer.context.mode));
  json.String(text);
  json.Key("start");
  TimeValue(json, run.startMs);
  json.Key("end");
  TimeValue(json, run.endMs);
  json.Key("overall");
  FixedText(json, sequencer.overall, sizeof sequencer.overall);
  json.Key("rows");
  WriteRows(json, sequencer, run);
  json.Key("device");
  WriteDevice(json, run);
  json.Key("meter");
  WriteMeter(json);
  json.Key("calPoints");
  WriteCalPoints(json, run);
  json.Key("requests");
  WriteRequests(json, run);
  json.EndObject();
  // Ok() also checks that every object and array was closed, not only that the text fitted.
  if (!json.Ok()) {
    if (capacity > 0) buffer[0] = 0;
    return 0;
  }
  return json.Length();
}

int WriteRunRecord(const Sequencer& sequencer) {
  char dir[4096];
  // With records off nothing is written and 0 is returned, the same as a success.
  if (!RecordDirectory(dir, sizeof dir)) return 0;
  const RunObservation& run = CurrentRun();
  // The 512 KiB buffer is static so it does not sit on the stack.
  static char record[kRunRecordCapacity];  // one thread; kept off the stack
  const size_t length = BuildRunRecord(sequencer, run, record, sizeof record);
  char name[kRunIdSize + 8];
  // The run identifier plus ".json" fits because kRunIdSize + 8 leaves room for the suffix and the
  // terminator.
  FormatText(name, sizeof name, "%s.json", run.runId);
  // A record that did not fit is reported as EOVERFLOW and gets the same error line as a failed
  // write.
  const int code = length == 0 ? EOVERFLOW : WriteFileWhole(dir, name, record, length);
  if (code != 0) {
    // Standard error, not ConsolePrint: the console report stays as it is.
    fprintf(stderr, "tktest: run record %s/%s not written: %s\n", dir, name, strerror(code));
    fflush(stderr);
  }
  return code;
}

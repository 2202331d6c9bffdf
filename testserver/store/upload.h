// Run records of the stations, delivered after the run: what a record
// carries for the store, and the rule by which a line the store holds
// already is recognised.
//
// The station writes one JSON record per run (records/RUNID.json). A record
// is pending while one of its "cal", "test" or "qtest" lines was not
// acknowledged by the server. Delivering it stores every such line of the
// record once:
// - a record whose run identifier the store has seen stores nothing;
// - a line counts as already there when the store holds a line of the same
//   station, for the same device, byte for byte the same, not yet tied to a
//   record, received between the run's start less kUploadMatchWindow and
//   its end plus kUploadMatchWindow (the window allows for the station's
//   and the server's clocks to differ). That line is tied to the record;
//   this covers a line that arrived while its acknowledgement was lost;
// - any other line is stored as if it had arrived at the run's end, marked
//   uploaded.
#pragma once
#include <cstddef>
#include <string>

#include "testserver/vocabulary/records.h"
#include "testserver/vocabulary/time_text.h"

constexpr TimeUs kUploadMatchWindow = 10 * 60 * kMicrosPerSecond;
// The largest record accepted (a station's record stays below 512 KiB).
constexpr size_t kMaxRecordBytes = 1024 * 1024;

// Reads a station's run record (JSON text). Fills *record with its run
// identifier, station, times and the "cal", "test" and "qtest" lines it
// holds (CR LF removed; the base64 copy of a line wins when present), and
// *pending with whether one of them was not acknowledged. False with *error
// on a record that cannot be read.
bool ReadRunRecord(const std::string& text, UploadedRecord* record, bool* pending, std::string* error);

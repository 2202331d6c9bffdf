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
// A record's times must be plausible, else it is refused with the reason
// (UploadResult::refused): it ends at most a day ahead of the server's
// clock, and starts no earlier than the store's first day (midnight UTC
// before the first station was seen, less kUploadMatchWindow for clocks
// that differ). A record dated 9999 would otherwise top the latest runs for good.
constexpr TimeUs kRecordAheadLimit = 24 * 60 * 60 * kMicrosPerSecond;
// The largest record accepted (a station's record stays below 512 KiB).
constexpr size_t kMaxRecordBytes = 1024 * 1024;

// The most "cal", "test" and "qtest" lines one record may hold (a station's
// run sends well under a hundred): storing a record costs in proportion.
constexpr size_t kMaxRecordLines = 2000;

// A run identifier as a station makes it: its station (8 hex digits), the
// run's start in UTC to the millisecond and 16 random hex digits, e.g.
// 00001702-20261212T184527123Z-0123456789abcdef.
bool StationRunId(const std::string& id);

// Reads a station's run record (JSON text). Fills *record with its run
// identifier, station, times and the "cal", "test" and "qtest" lines it
// holds (CR LF removed; the base64 copy of a line wins when present), and
// *pending with whether one of them was not acknowledged. False with *error
// on a record that cannot be read: not UTF-8, not JSON, a run identifier
// with a space or a control character (it goes into a request line), more
// than kMaxRecordLines lines ...
bool ReadRunRecord(const std::string& text, UploadedRecord* record, bool* pending, std::string* error);

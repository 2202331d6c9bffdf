// Ingest of result and calibration lines.
#include "testserver/store/ingest.h"

#include "testserver/store/line_parser.h"

// Turns one framed station line into an IngestRequest and hands it to the store, and separately
// finds a device's reported MAC address in a run's rows. BuildIngest chooses by the line's kind
// word: "cal" fills the calibration record, any other accepted kind fills the run record. Both
// records keep the whole line as raw. IngestLine then adds calSetBefore and calls Store::Ingest.
bool BuildIngest(const std::string& line, uint32_t station, TimeUs time, IngestRequest* request) {
  std::string kind, body;
  uint64_t device = 0;
  if (!SplitResultLine(line, &kind, &device, &body)) return false;
  if (kind == "cal") {
    ParsedCal parsed = ParseCalBody(body);
    CalSetRecord cal;
    cal.device = device;
    cal.station = station;
    cal.time = time;
    cal.raw = line;
    cal.unparsed = parsed.unparsed;
    cal.points = std::move(parsed.points);
    request->cal = std::move(cal);
    return true;
  }
  ParsedRun parsed = ParseRunBody(body);
  RunRecord run;
  run.device = device;
  run.station = station;
  run.time = time;
  run.kind = kind;
  run.raw = line;
  run.unparsed = parsed.unparsed;
  run.passed = parsed.passed;
  run.verdict = std::move(parsed.verdict);
  run.steps = std::move(parsed.steps);
  request->run = std::move(run);
  return true;
}

int IngestLine(Store& store, const std::string& line, uint32_t station, TimeUs time, IngestResult* result,
               int64_t calSetBefore) {
  IngestRequest request;
  if (!BuildIngest(line, station, time, &request)) return kStoreFailed;
  // BuildIngest leaves calSetBefore alone, so the caller's value is copied in only here.
  request.calSetBefore = calSetBefore;
  return store.Ingest(request, result);
}

bool FindReportedMac(const std::vector<StepRow>& steps, uint64_t* mac) {
  auto hex = [](char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
  };
  for (const StepRow& step : steps) {
    if (step.name != "Ethernet MAC") continue;
    const std::string& text = step.details;
    // Tries each 17-character window, and the first match wins. For example, "MAC:
    // 00.1A.2B.3C.4D.5E" matches at the "00" and yields 0x001A2B3C4D5E.
    for (size_t at = 0; at + 17 <= text.size(); ++at) {
      uint64_t value = 0;
      bool match = true;
      for (size_t k = 0; k < 17 && match; ++k) {
        // Positions 2, 5, 8, 11 and 14 of the window must be dots; the other twelve characters are
        // hex digits, folded in most significant first.
        if (k % 3 == 2) {
          match = text[at + k] == '.';
        } else {
          int digit = hex(text[at + k]);
          match = digit >= 0;
          value = value * 16 + static_cast<uint64_t>(digit < 0 ? 0 : digit);
        }
      }
      if (match) {
        *mac = value;
        return true;
      }
    }
  }
  return false;
}

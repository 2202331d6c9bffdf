// Ingest of result and calibration lines.
#include "testserver/ingest.h"

#include "testserver/line_parser.h"

// A "cal" line fills only request->cal. Every other kind fills request->run with the kind string
// unchanged. Both keep the whole line as raw, alongside whatever the body parser could not read.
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

// Returns kStoreFailed without touching the store when the line does not split. Otherwise it
// returns the store's own result. calSetBefore is copied in after BuildIngest, which does not set
// it.
int IngestLine(Store& store, const std::string& line, uint32_t station, TimeUs time, IngestResult* result,
               int64_t calSetBefore) {
  IngestRequest request;
  if (!BuildIngest(line, station, time, &request)) return kStoreFailed;
  request.calSetBefore = calSetBefore;
  return store.Ingest(request, result);
}

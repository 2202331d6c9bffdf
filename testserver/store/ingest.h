// From a station's result line to what the store keeps: the one path by
// which runs and calibration sets enter the store (the line protocol, the
// upgrade of an old store and the history generator all use it).
#pragma once
#include <string>

#include "testserver/store/store.h"
#include "testserver/vocabulary/records.h"
#include "testserver/vocabulary/time_text.h"

// A calibration set without a run on its connection is linked to the
// nearest unlinked set of the same device and station within this time
// (each backend's ingest applies it).
constexpr TimeUs kCalLinkWindow = 3600 * kMicrosPerSecond;

// Fills request->run or request->cal from a "test", "qtest" or "cal" line
// (without CR LF) received at `time` from `station`. False when the line
// does not have the frame of those requests (nothing is filled).
bool BuildIngest(const std::string& line, uint32_t station, TimeUs time, IngestRequest* request);

// BuildIngest, then Store::Ingest. kStoreFailed also for a line without
// the frame.
int IngestLine(Store& store, const std::string& line, uint32_t station, TimeUs time, IngestResult* result,
               int64_t calSetBefore = 0);

// The MAC address a run reports on its device: the "Ethernet MAC" row's
// address written XX.XX.XX.XX.XX.XX ("MAC: ...", "MAC Written: ...").
// False when the run has no such row or address.
bool FindReportedMac(const std::vector<StepRow>& steps, uint64_t* mac);

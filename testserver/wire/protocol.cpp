// Request lines of the station's protocol and their replies. The replies
// are those of the first release, byte for byte.
#include "testserver/wire/protocol.h"

#include <chrono>

#include "testserver/metrics/server_metrics.h"

#include "testserver/store/ingest.h"
#include "testserver/store/upload.h"
#include "testserver/vocabulary/hex_text.h"
#include "testserver/vocabulary/text_safety.h"
#include "testserver/vocabulary/time_text.h"
#include "testserver/wire/replies.h"

namespace {

// Accepts exactly eight hex digits, as the TKTJ: and PW: fields of the login line carry them, so
// the value always fits uint32_t.
bool ParseHex8(const std::string& text, uint32_t* value) {
  uint64_t parsed = 0;
  if (!ParseHexDigits(text, 8, 8, &parsed)) return false;
  *value = static_cast<uint32_t>(parsed);
  return true;
}

// Splits on every single space and keeps empty words: "a  b" gives "a", "", "b". A doubled space
// therefore changes the word count and fails the exact-count checks in Handle.
std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(' ', start);
    parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

// Maps a store code to a reply status. An exhausted range gets its own status, and any other
// failure is reported as a storage error.
int AllocationStatus(int code) {
  return code == kStoreOk ? kStatusOk : code == kStoreExhausted ? kStatusExhausted : kStatusStorage;
}

// Times one committing store call for the metrics.
class CommitTimer {
 public:
  CommitTimer() : start_(std::chrono::steady_clock::now()) {}
  // Reports the time from construction to destruction. The timed span is therefore the whole scope
  // that holds the timer, including a store call that fails.
  ~CommitTimer() {
    ServerMetrics::Get().StoreCommit(std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count());
  }

 private:
  std::chrono::steady_clock::time_point start_;
};

}  // namespace

// A run record's reply: RecordReply (replies.h).
std::string ProtocolSession::HandleRecord(const std::string& bytes) {
  // Cleared first, so the session expects no further record bytes whatever the outcome below.
  recordBytes_ = 0;
  UploadedRecord record;
  bool pending = false;
  std::string error;
  // The record must carry the run identifier that the preceding "record" line announced.
  if (!ReadRunRecord(bytes, &record, &pending, &error) || record.recordId != recordId_)
    return StatusLine(kStatusMalformed);
  // A station delivers its own runs only.
  if (record.station != station_) return StatusLine(kStatusNotLoggedIn);
  UploadResult result;
  CommitTimer timer;
  if (store_.IngestUploaded(record, &result) != kStoreOk) return StatusLine(kStatusStorage);
  // The reason goes after the status: only our upload client reads it.
  if (!result.refused.empty()) return "400 " + TerminalSafe(result.refused) + "\r\n";
  ServerMetrics::Get().RecordDelivered();
  return RecordReply(result);
}

std::string ProtocolSession::Handle(const std::string& line) {
  // When the line has no space, word is the whole line.
  size_t space = line.find(' ');
  std::string word = line.substr(0, space);
  if (word == "ID") {
    // A second ID line on a logged-in session is answered as malformed, not treated as a new
    // login.
    if (loggedIn_) return StatusLine(kStatusMalformed);
    // "ID <program> <version> TKTJ:XXXXXXXX PW:XXXXXXXX"
    std::vector<std::string> words = Words(line);
    uint32_t id = 0, password = 0;
    bool parsed = words.size() == 5 && words[3].rfind("TKTJ:", 0) == 0 && words[4].rfind("PW:", 0) == 0 &&
                  ParseHex8(words[3].substr(5), &id) && ParseHex8(words[4].substr(3), &password);
    // An unparsable line, an unknown station and a wrong password all get the same refusal and
    // close the session.
    auto known = parsed ? options_.stations.find(id) : options_.stations.end();
    if (known == options_.stations.end() || known->second != password) {
      ServerMetrics::Get().LoginRefused();
      closed_ = true;
      return StatusLine(kStatusLoginRefused);
    }
    loggedIn_ = true;
    station_ = id;
    return StatusLine(kStatusOk);
  }
  // Unknown words are answered before the login check, so they get kStatusUnknown even before
  // login.
  bool known = word == "serial" || word == "mac" || word == "test" || word == "qtest" || word == "cal" ||
               word == "record";
  if (!known) return StatusLine(kStatusUnknown);
  if (!loggedIn_) return StatusLine(kStatusNotLoggedIn);
  if (word == "record") {
    // "record RUNID LENGTH": the upload of a station's run record (never
    // sent by a station during its run). 200 asks for the LENGTH bytes.
    std::vector<std::string> words = Words(line);
    // The run identifier is 1 to 128 bytes and the length at most nine decimal digits. 999999999
    // fits unsigned long, so stoul cannot overflow here.
    if (words.size() != 3 || words[1].empty() || words[1].size() > 128 || words[2].empty() ||
        words[2].size() > 9 || words[2].find_first_not_of("0123456789") != std::string::npos)
      return StatusLine(kStatusMalformed);
    size_t length = std::stoul(words[2]);
    if (length == 0) return StatusLine(kStatusMalformed);
    if (length > kMaxRecordBytes) return StatusLine(kStatusTooLong);
    // Only the announcement is kept here. The caller reads RecordBytesExpected() bytes next and
    // hands them to HandleRecord.
    recordId_ = words[1];
    recordBytes_ = length;
    return StatusLine(kStatusOk);
  }
  if (word == "serial" || word == "mac") {
    // serial and mac take no argument, so any text after the word is malformed.
    if (space != std::string::npos) return StatusLine(kStatusMalformed);
    uint64_t value = 0;
    int code;
    CommitTimer timer;
    if (word == "serial") {
      code = store_.AllocateSerial(options_.serials, station_, WallClockUs(), &value);
      if (code == kStoreOk) serial_ = value;  // a serial number is its own identifier
      if (code == kStoreOk) ServerMetrics::Get().SerialHandedOut();
    } else {
      code = store_.AllocateMac(options_.macs, station_, serial_, WallClockUs(), &value);
      // A MAC handed out before this session got a serial number waits in ownerless_. The next
      // stored request passes it to that request's device.
      if (code == kStoreOk && serial_ == 0) ownerless_.push_back(value);
      if (code == kStoreOk) ServerMetrics::Get().MacHandedOut();
    }
    // The reply pads serial numbers to 8 hex digits and MACs to 12.
    return code == kStoreOk ? ValueReply(value, word == "mac" ? 12 : 8) : StatusLine(AllocationStatus(code));
  }
  IngestRequest request;
  if (!BuildIngest(line, station_, WallClockUs(), &request)) return StatusLine(kStatusMalformed);
  request.ownerlessMacs = ownerless_;
  // The device comes from the run when there is one, otherwise from the calibration set.
  uint64_t device = request.run ? request.run->device : request.cal->device;
  // A run is linked to the last calibration set this session stored only when both name the same
  // device.
  if (request.run && calSet_ != 0 && calDevice_ == device) request.calSetBefore = calSet_;
  IngestResult result;
  {
    CommitTimer timer;
    // On a storage failure, ownerless_ and the pending calibration set stay as they are, so the
    // next request carries them again.
    if (store_.Ingest(request, &result) != kStoreOk) return StatusLine(kStatusStorage);
  }
  if (request.run) ServerMetrics::Get().RunStored(word == "qtest", request.run->passed);
  if (request.cal) ServerMetrics::Get().CalibrationStored();
  // Cleared only after a successful commit, because the stored request already gave these MACs to
  // its device.
  ownerless_.clear();
  // A stored calibration set becomes the pending one for its device. A run that took it clears it,
  // so a later run is not linked to the same set.
  if (request.cal) {
    calDevice_ = device;
    calSet_ = result.calSetId;
  } else if (request.calSetBefore != 0) {
    calSet_ = 0;  // linked; the next run gets its own set or the nearest
  }
  return StatusLine(kStatusOk);
}

// Reading a station's run record.
#include "testserver/store/upload.h"

#include <nlohmann/json.hpp>

#include "testserver/vocabulary/text_safety.h"

namespace {

using Json = nlohmann::json;

// Standard base64 alphabet with no line breaks: the length must be a multiple of 4, and '=' may
// appear only as the third or fourth character of the last group, with nothing but '=' after it.
// Empty text decodes to empty; each group of four gives three bytes, one fewer per '='.
bool Base64Decode(const std::string& text, std::string* out) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (text.size() % 4 != 0) return false;
  out->clear();
  for (size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + static_cast<size_t>(k)];
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        v[k] = 0;
        ++pad;
      } else if (pad > 0 || (v[k] = value(c)) < 0) {
        return false;
      }
    }
    // Four 6-bit values make 24 bits, written high byte first; padded positions count as 0, and
    // their bytes are not written.
    uint32_t group = static_cast<uint32_t>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
    out->push_back(static_cast<char>(group >> 16));
    if (pad < 2) out->push_back(static_cast<char>(group >> 8 & 0xFF));
    if (pad < 1) out->push_back(static_cast<char>(group & 0xFF));
  }
  return true;
}

// *out is left unchanged when the key is missing or is not a string.
bool Text(const Json& object, const char* key, std::string* out) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return false;
  *out = found->get<std::string>();
  return true;
}

// Also false when text ends before from + count.
bool AllOf(const std::string& text, size_t from, size_t count, const char* allowed) {
  return text.size() >= from + count && text.substr(from, count).find_first_not_of(allowed) == std::string::npos;
}

}  // namespace

// Checks only the shape, by position: upper-case hex for the station, digits for the time (not
// checked as a real date), lower-case hex at the end.
bool StationRunId(const std::string& id) {
  // XXXXXXXX-YYYYMMDDTHHMMSSmmmZ-xxxxxxxxxxxxxxxx
  const char* digits = "0123456789";
  return id.size() == 45 && AllOf(id, 0, 8, "0123456789ABCDEF") && id[8] == '-' && AllOf(id, 9, 8, digits) &&
         id[17] == 'T' && AllOf(id, 18, 9, digits) && id[27] == 'Z' && id[28] == '-' &&
         AllOf(id, 29, 16, "0123456789abcdef");
}

bool ReadRunRecord(const std::string& text, UploadedRecord* record, bool* pending, std::string* error) {
  *record = UploadedRecord{};
  *pending = false;
  if (text.size() > kMaxRecordBytes) {
    *error = "larger than a run record can be";
    return false;
  }
  // Parses without exceptions; invalid text gives a discarded value.
  Json json = Json::parse(text, nullptr, false);
  if (json.is_discarded()) {
    *error = ValidUtf8(text) != text ? "not UTF-8 text (a byte sequence that is not UTF-8)" : "not valid JSON";
    return false;
  }
  if (!json.is_object()) {
    *error = "not a JSON object";
    return false;
  }
  auto format = json.find("recordFormat");
  // Only the integer 1 passes: 1.0 parses as a float and is refused.
  if (format == json.end() || !format->is_number_integer() || format->get<int64_t>() != 1) {
    *error = "not a run record of format 1";
    return false;
  }
  std::string station, start, end;
  // The identifier must hold 1 to 128 characters.
  if (!Text(json, "runId", &record->recordId) || record->recordId.empty() || record->recordId.size() > 128) {
    *error = "no run identifier";
    return false;
  }
  // Bytes from 0x80 up pass, so non-ASCII characters may appear in the identifier.
  for (char c : record->recordId) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7F) {
      *error = "a run identifier with a space or a control character";
      return false;
    }
  }
  if (!Text(json, "stationId", &station) || station.size() != 8 ||
      station.find_first_not_of("0123456789ABCDEFabcdef") != std::string::npos) {
    *error = "no station identifier";
    return false;
  }
  // Eight checked hex digits always fit in 32 bits.
  record->station = static_cast<uint32_t>(std::stoul(station, nullptr, 16));
  // An end equal to start passes; an end before start is refused.
  if (!Text(json, "start", &start) || !ParseTime(start, &record->start) || !Text(json, "end", &end) ||
      !ParseTime(end, &record->end) || record->end < record->start) {
    *error = "no start and end time";
    return false;
  }
  auto requests = json.find("requests");
  if (requests == json.end() || !requests->is_array()) {
    *error = "no requests";
    return false;
  }
  for (const Json& request : *requests) {
    std::string word, line;
    if (!request.is_object() || !Text(request, "request", &word)) {
      *error = "a request without its word";
      return false;
    }
    // These requests are skipped before any check of their line or acknowledgement.
    if (word != "cal" && word != "test" && word != "qtest") continue;  // allocations are not replayed
    auto base64 = request.find("lineBase64");
    if (base64 != request.end()) {
      if (!base64->is_string() || !Base64Decode(base64->get<std::string>(), &line)) {
        *error = "a line whose base64 copy does not decode";
        return false;
      }
    } else if (!Text(request, "line", &line)) {
      continue;  // the station could not build the line: nothing was sent, nothing to deliver
    }
    // Only one trailing CR LF is removed; a lone LF or CR stays in the line.
    if (line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0) line.resize(line.size() - 2);
    auto acknowledged = request.find("acknowledged");
    if (acknowledged == request.end() || !acknowledged->is_boolean()) {
      *error = "a request without its acknowledgement";
      return false;
    }
    // A single unacknowledged line marks the whole record pending.
    if (!acknowledged->get<bool>()) *pending = true;
    // Checked before adding, so exactly kMaxRecordLines lines are accepted.
    if (record->lines.size() >= kMaxRecordLines) {
      *error = "more than " + std::to_string(kMaxRecordLines) + " lines";
      return false;
    }
    record->lines.push_back(UploadedLine{line});
  }
  return true;
}

// Test jig identification memory.
#include "bench/jig_module.h"

#include <cstdlib>
#include <cstring>

namespace {

// Writes the float's IEEE bits big-endian; for example, 1.0f becomes 3F 80 00 00.
void PutFloat(uint8_t* at, float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  at[0] = uint8_t(bits >> 24);
  at[1] = uint8_t(bits >> 16);
  at[2] = uint8_t(bits >> 8);
  at[3] = uint8_t(bits);
}

}  // namespace

// Layout: byte 0 is zero, byte 1 is the code's low byte, bytes 2-3 hold the type big-endian, and
// seven floats fill bytes 4-31, with the format word at 16 placed between values 2 and 3.
void BuildJigRecord(const JigOptions& jig, uint8_t record[kJigRecordBytes]) {
  std::memset(record, 0, kJigRecordBytes);
  record[1] = uint8_t(jig.recordCode);
  record[2] = uint8_t(jig.type >> 8);
  record[3] = uint8_t(jig.type);
  PutFloat(record + 4, float(jig.values[0]));
  PutFloat(record + 8, float(jig.values[1]));
  PutFloat(record + 12, float(jig.values[2]));
  PutFloat(record + 16, 1.0f);  // record format word, not used by the station
  PutFloat(record + 20, float(jig.values[3]));
  PutFloat(record + 24, float(jig.values[4]));
  PutFloat(record + 28, float(jig.values[5]));
}

int RunJigBusRequest(const JigOptions& jig, const uint16_t block[11], uint8_t out[kJigRecordBytes]) {
  // The output is pre-filled with 0xFF, so every refusal below reads back as an undriven bus.
  std::memset(out, 0xFF, kJigRecordBytes);
  // A configured bus error wins over everything else, even when no jig is fitted.
  if (jig.i2cError != 0) return jig.i2cError;
  // block: SCL line, SDA line, options, -, bus address, -, -, -, bytes to
  // send, bytes to read, first byte sent (the memory offset).
  bool busLines = block[0] == 7 && block[1] == 6;
  int readCount = block[9];
  // An unfitted jig, wrong lines, a wrong bus address or a read over 32 bytes all return 0 with
  // the 0xFF bytes left in place.
  if (!jig.fitted || !busLines || block[4] != kJigBusAddress || readCount > kJigRecordBytes) return 0;
  uint8_t record[kJigRecordBytes];
  BuildJigRecord(jig, record);
  // The offset counts only when at least one byte is sent. Reads wrap around the record: offset 30
  // with 4 bytes gives record bytes 30, 31, 0 and 1.
  int offset = block[8] > 0 ? (block[10] & 0xFF) : 0;
  for (int i = 0; i < readCount; ++i) out[i] = record[(offset + i) % kJigRecordBytes];
  return 0;
}

// ---- Bench module ----

std::vector<double> ParseNumberList(const std::string& text) {
  // Items are split on comma, semicolon or space, and empty items are skipped. An item is dropped
  // only when strtod reads nothing, so "1,,x;2abc" gives {1, 2}.
  std::vector<double> numbers;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find_first_of(",; ", at);
    if (end == std::string::npos) end = text.size();
    std::string item = text.substr(at, end - at);
    if (!item.empty()) {
      char* stop = nullptr;
      double value = std::strtod(item.c_str(), &stop);
      if (stop != item.c_str()) numbers.push_back(value);
    }
    // After the last item, end equals size, so at goes one past size and the loop ends.
    at = end + 1;
  }
  return numbers;
}

JigOptions ReadJigOptions(const BenchConfig& config) {
  JigOptions jig;
  jig.fitted = config.Flag("jig.fitted", true);
  jig.recordCode = int(config.Number("jig.code", 3));
  jig.lineCode = int(config.Number("jig.line_code", jig.recordCode)) & 0x1F;
  jig.type = int(config.Number("jig.type", 6));
  std::vector<double> values = ParseNumberList(config.Text("jig.values", ""));
  // Fewer than six numbers keep the defaults for the remaining values; any beyond six are ignored.
  for (size_t i = 0; i < values.size() && i < 6; ++i) jig.values[i] = values[i];
  jig.i2cError = uint16_t(config.Number("jig.i2c_error", 0));
  return jig;
}

std::vector<std::string> JigModule::OptionKeys() const {
  return {"jig.fitted", "jig.code",     "jig.line_code",      "jig.type",           "jig.values",
          "jig.i2c_error", "jig.supply_v", "jig.supply_current_a", "jig.external_temp_k"};
}

void JigModule::Install(BenchContext& context) {
  jig_ = ReadJigOptions(context.config);
  VirtualDevice& device = context.device;
  device.AddWriteHook(kRegI2cRequest, kRegI2cRequest + kI2cRequestRegisters - 1, [this, &device](int address, int count, const uint8_t*, Interface) -> int {
    // Writes that stop short of the block's last register only store their values; the transaction
    // runs once the write reaches register 5110.
    if (address + count - 1 != kRegI2cRequest + kI2cRequestRegisters - 1) return 0;  // the block's last register starts the transaction
    uint16_t block[11];
    // The whole block is read from stored registers, so fields from earlier partial writes take
    // part.
    for (int i = 0; i < kI2cRequestRegisters; ++i) block[i] = device.GetU16(kRegI2cRequest + i);
    uint8_t bytes[kJigRecordBytes];
    int code = RunJigBusRequest(jig_, block, bytes);
    // On a bus error the reply registers keep their previous contents.
    if (code != 0) return code;
    // The 32 bytes are packed big-endian into 16 reply registers.
    for (int i = 0; i < kJigRecordBytes / 2; ++i) device.SetU16(kRegI2cReply + i, uint16_t(bytes[2 * i] << 8 | bytes[2 * i + 1]));
    return 0;
  });
}

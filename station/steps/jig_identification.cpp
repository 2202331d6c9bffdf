// Test jig identification: the device reads the jig's identification record
// over its I2C bus; the record must name a jig of type 6 whose code matches
// the 5-bit code the jig presents on digital lines 0 to 4.
#include <cstring>

#include "device/feedback.h"
#include "device/register_map.h"
#include "platform/console.h"
#include "sequencer/step_endings.h"
#include "steps/steps.h"

namespace {

// I2C request block: bus lines 7 and 6, options,
// bus address 0x50 of the jig memory, one read of 32 bytes.
constexpr uint8_t kJigI2cBlock[22] = {
    0x00, 0x07, 0x00, 0x06, 0xFF, 0xE0, 0x00, 0x00, 0x00, 0x50, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x20, 0x00, 0x00,
};
constexpr int kJigTypeExpected = 6;

float BigEndianFloat(const uint8_t* bytes) {
  uint32_t bits = (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) |
                  uint32_t(bytes[3]);
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

}  // namespace

int32_t StepReadTestJigInfo(StepContext* context) {
  context->jigCode = 0;
  context->jigType = 0;
  context->EL = kLevelPassed;

  FeedbackOp ops[3];
  MakeWriteBytesOp(&ops[0], kRegI2cRequest, kI2cRequestRegisters, kJigI2cBlock);
  MakeReadOp(&ops[1], kRegI2cReply, kI2cReplyRegisters, kTypeRawBytes);
  MakeReadOp(&ops[2], DioState(0), 1, kTypeU16);
  int code = FeedbackTransaction(context->handle, 3, ops);
  if (code != 0) return StepCommError(context, code);

  const uint8_t* record = ops[1].data;
  context->jigCode = record[1];
  context->jigType = record[2] * 256 + record[3];
  // Words at bytes 4, 8, 12, 20, 24, 28; the word at 16..19 is not used.
  static const int kValueOffsets[6] = {4, 8, 12, 20, 24, 28};
  for (int i = 0; i < 6; ++i) context->jigValues[i] = BigEndianFloat(record + kValueOffsets[i]);

  uint32_t lineCode = ops[2].u16Values[0] & 0x1F;
  const char* text = "Jig found: ";
  ResultLevel level = kLevelPassed;
  if (lineCode != uint32_t(context->jigCode)) {
    level = kLevelFatal;
    text = "Code mismatch: ";
  } else if (context->jigType != kJigTypeExpected) {
    level = kLevelFatal;
    text = "Wrong Jig Type: ";
  }
  StepEndedWith(context, level, text, "(%u,%u,%u)", unsigned(context->jigType), unsigned(context->jigCode),
                unsigned(lineCode));
  return 0;
}

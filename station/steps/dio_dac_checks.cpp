// Digital I/O and DAC checks: the digital lines against the jig's
// loop-backs, a short search without the jig, and the two DACs read back
// through AIN0 and AIN1.
#include "device/feedback.h"
#include "device/register_map.h"
#include "device/registers.h"
#include "platform/console.h"
#include "sequencer/step_endings.h"
#include "steps/steps.h"

namespace {

struct JigRow {
  uint16_t eState, cState, mState, eDir, cDir, mDir;
  uint32_t expected;
  const char* failure;
};
constexpr JigRow kJigRows[8] = {
    {0, 0, 0, 0, 0, 0, 0x070F7F, "All input: 0x%08X"},
    {0, 0, 0, 0x15, 0x05, 0x07, 0x000040, "E/C/M 0,2,4 output low: 0x%08X"},
    {0x15, 0x05, 0, 0x15, 0x05, 0x01, 0x000F7F, "E/C/M 0,2,4 output high: 0x%08X"},
    {0, 0, 0, 0x2A, 0x0A, 0x07, 0x000040, "E/C/M 1,3,5 output low: 0x%08X"},
    {0x2A, 0x0A, 0, 0x2A, 0x0A, 0x02, 0x000F7F, "E/C/M 1,3,5 output high: 0x%08X"},
    {0, 0, 0, 0, 0, 0x07, 0x000F7F, "MIO 2, output low: 0x%08X"},
    {0, 0, 0, 0, 0, 0x04, 0x000F7F, "MIO 2, output high: 0x%08X"},
    {0, 0, 0, 0, 0, 0, 0x070F7F, "All input: 0x%08X"},
};

constexpr uint32_t kAllLinesHigh = 0x7FFFFF;
constexpr int kLineCount = 23;

// Line word from the eight bytes of the four group state words.
uint32_t LineWord(const uint8_t* bytes) {
  return ((uint32_t(bytes[7]) * 16 + bytes[5]) * 256 + bytes[3]) * 256 + bytes[1];
}

int ReadLines(int handle, uint32_t* word) {
  FeedbackOp read;
  MakeReadOp(&read, DioState(0), 4, kTypeRawBytes);
  int code = FeedbackTransaction(handle, 1, &read);
  if (code == 0) *word = LineWord(read.data);
  return code;
}

void MakeAllInputsOp(FeedbackOp* op) {
  static const uint8_t kZeros[8] = {};
  MakeWriteBytesOp(op, DioDirection(0), 4, kZeros);
}

// Averages 16 readings of AIN0 and AIN1; a failed read returns its code.
int SampleDacs(int handle, double* mean0, double* mean1) {
  double sum0 = 0;
  double sum1 = 0;
  for (int i = 0; i < 16; ++i) {
    float a0 = 0;
    float a1 = 0;
    int code = ReadFloatRegister(handle, AinVolts(0), &a0);
    if (code == 0) code = ReadFloatRegister(handle, AinVolts(1), &a1);
    if (code != 0) return code;
    sum0 += a0;
    sum1 += a1;
  }
  *mean0 = sum0 / 16.0;
  *mean1 = sum1 / 16.0;
  return 0;
}

// Limits included; a mean that is no number (NaN) is outside.
bool InLowWindow(double mean) { return mean >= 0.5 && mean <= 0.75; }
bool InHighWindow(double mean) { return mean >= 3.625 && mean <= 3.875; }

}  // namespace

int32_t StepDioJigTest(StepContext* context) {
  context->EL = kLevelPassed;
  for (const JigRow& row : kJigRows) {
    FeedbackOp ops[7];
    MakeWriteOp(&ops[0], DioState(1), 1, kTypeU16, row.eState);
    MakeWriteOp(&ops[1], DioState(2), 1, kTypeU16, row.cState);
    MakeWriteOp(&ops[2], DioState(3), 1, kTypeU16, row.mState);
    MakeWriteOp(&ops[3], DioDirection(1), 1, kTypeU16, row.eDir);
    MakeWriteOp(&ops[4], DioDirection(2), 1, kTypeU16, row.cDir);
    MakeWriteOp(&ops[5], DioDirection(3), 1, kTypeU16, row.mDir);
    MakeReadOp(&ops[6], DioState(0), 4, kTypeRawBytes);
    int code = FeedbackTransaction(context->handle, 7, ops);
    if (code != 0) return StepCommError(context, code);
    const uint8_t* bytes = ops[6].data;
    uint32_t jigWord = uint32_t(bytes[3]) | (uint32_t(bytes[5]) << 8) | (uint32_t(bytes[7]) << 16);
    if (jigWord != row.expected) {
      StepFailedWith(context, "", row.failure, unsigned(jigWord));
      return 0;
    }
  }
  return StepPassed(context, "8 tests passed");
}

int32_t StepDioShortTest(StepContext* context) {
  context->EL = kLevelPassed;
  FeedbackOp ops[2];
  MakeAllInputsOp(&ops[0]);
  int code = FeedbackTransaction(context->handle, 1, ops);
  uint32_t word = 0;
  if (code == 0) code = ReadLines(context->handle, &word);
  if (code != 0) return StepCommError(context, code);
  // A failed all-high check leaves the step fatal; the lines are still
  // checked one by one.
  if (word != kAllLinesHigh) StepFailedWith(context, "All high: ", "0x%06X expected 0x7FFFFF", unsigned(word));

  for (int n = 0; n < kLineCount; ++n) {
    MakeAllInputsOp(&ops[0]);
    MakeWriteOp(&ops[1], DioLine(n), 1, kTypeU16, 0);
    code = FeedbackTransaction(context->handle, 2, ops);
    if (code == 0) code = ReadLines(context->handle, &word);
    if (code != 0) return StepCommError(context, code);
    uint32_t expected = kAllLinesHigh & ~(1u << n);
    if (word == expected) continue;

    // Partner: the highest line that should be high but reads low. When no
    // such line exists, line n itself did not go low (stuck high or not
    // driving) and there is no partner: the details then end in "none"
    // instead of a line number.
    uint32_t dropped = expected & ~word;
    int partner = -1;
    for (int k = kLineCount - 1; k >= 0; --k) {
      if (dropped & (1u << k)) {
        partner = k;
        break;
      }
    }
    char partnerText[16] = "none";
    if (partner >= 0) FormatText(partnerText, sizeof partnerText, "%u", unsigned(partner));
    StepEndedWith(context, kLevelError, "Possible short DIO#: ", "%u, %s", unsigned(n), partnerText);
    return 0;
  }
  // The text alone: a failed all-high check above keeps its level.
  CopyText(context->Msg, kMsgTextBound, "All tests passed");
  return 0;
}

int32_t StepDacTest(StepContext* context) {
  context->EL = kLevelPassed;
  int code = ConfigureAnalogInput(context->handle, 0, 0, kResolutionHighSpeed, kSingleEnded, 200);
  if (code == 0) code = ConfigureAnalogInput(context->handle, 1, 0, kResolutionHighSpeed, kSingleEnded, 200);
  if (code != 0) return StepCommError(context, code);

  double mean0 = 0;
  double mean1 = 0;
  WriteU32Register(context->handle, kRegDac0Code, 0x2000);
  WriteU32Register(context->handle, kRegDac1Code, 0xC000);
  code = SampleDacs(context->handle, &mean0, &mean1);
  if (code != 0) return StepCommError(context, code);
  if (!InLowWindow(mean0)) {
    StepFailedWith(context, "DAC0 0x2000 Error: ", "%.03f, ", mean0);
    return 0;
  }
  if (!InHighWindow(mean1)) {
    StepFailedWith(context, "DAC1 0xC000 Error: ", "%.03f, ", mean1);
    return 0;
  }

  WriteU32Register(context->handle, kRegDac0Code, 0xC000);
  WriteU32Register(context->handle, kRegDac1Code, 0x2000);
  code = SampleDacs(context->handle, &mean0, &mean1);
  if (code != 0) return StepCommError(context, code);
  if (!InHighWindow(mean0)) {
    StepFailedWith(context, "DAC0 0xC000 Error: ", "%.03f, ", mean0);
    return 0;
  }
  if (!InLowWindow(mean1)) {
    StepFailedWith(context, "DAC1 0x2000 Error: ", "%.03f, ", mean1);
    return 0;
  }
  return StepPassed(context, "All tests passed.");
}

// Physics of the bench's jig, digital lines and analog side, checked
// against what the station's tables require of a good device.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "bench/analog_module.h"
#include "bench/dio_module.h"
#include "bench/jig_module.h"

namespace {

// The station's digital jig table: E/C/M states and directions, expected word.
struct JigRow {
  // The es, cs and ms fields are the state words written to groups 1, 2 and 3, and ed, cd and md
  // are their direction words. The expected field packs the three groups' read-back state words a
  // byte each, with group 1 in the low byte.
  uint16_t es, cs, ms, ed, cd, md;
  uint32_t expected;
};
// The first and last rows are identical. Because one model is reused across all eight rows in
// order, the last row checks that the lines come back to the starting word after the writes in
// between.
constexpr JigRow kRows[8] = {
    {0, 0, 0, 0, 0, 0, 0x070F7F},          {0, 0, 0, 0x15, 0x05, 0x07, 0x000040},
    {0x15, 0x05, 0, 0x15, 0x05, 0x01, 0x000F7F}, {0, 0, 0, 0x2A, 0x0A, 0x07, 0x000040},
    {0x2A, 0x0A, 0, 0x2A, 0x0A, 0x02, 0x000F7F}, {0, 0, 0, 0, 0, 0x07, 0x000F7F},
    {0, 0, 0, 0, 0, 0x04, 0x000F7F},       {0, 0, 0, 0, 0, 0, 0x070F7F},
};

// All three states are written before any direction, so the order of writes matches what the table
// expects. Each group's word is read back separately and packed: row 1's 0x070F7F means group 1
// read 0x7F, group 2 read 0x0F and group 3 read 0x07.
uint32_t JigWord(DioModel& dio, const JigRow& row) {
  dio.WriteState(1, row.es);
  dio.WriteState(2, row.cs);
  dio.WriteState(3, row.ms);
  dio.WriteDirection(1, row.ed);
  dio.WriteDirection(2, row.cd);
  dio.WriteDirection(3, row.md);
  // StateWord(1) needs no cast. The OR with the shifted uint32_t values promotes it, so it lands
  // in bits 0-7 while groups 2 and 3 land in bits 8-15 and 16-23.
  return dio.StateWord(1) | uint32_t(dio.StateWord(2)) << 8 | uint32_t(dio.StateWord(3)) << 16;
}

// A single DioModel is carried through the loop, so each row starts from the lines the previous
// row left. The row number in the failure message counts from 1.
TEST(DioModel, JigLoopBacksGiveEveryWordOfTheJigTable) {
  DioModel dio(DioOptions{});
  for (int i = 0; i < 8; ++i) EXPECT_EQ(JigWord(dio, kRows[i]), kRows[i].expected) << "row " << i + 1;
  // Only the five low bits of group 0 are compared, because the jig code occupies just those
  // lines.
  EXPECT_EQ(dio.StateWord(0) & 0x1F, 3);  // jig code on lines 0-4
}

TEST(DioModel, WithoutJigLinesAreIndependentAndShortsJoinThem) {
  DioOptions options;
  options.jigFitted = false;
  DioModel free(options);
  free.WriteLine(8, 0);
  EXPECT_FALSE(free.LineLevel(8));
  EXPECT_TRUE(free.LineLevel(9));
  EXPECT_EQ(free.StateWord(0), 0xFF);

  options.shorts = {{3, 9}};
  DioModel shorted(options);
  shorted.WriteLine(3, 0);
  EXPECT_FALSE(shorted.LineLevel(9));
  shorted.WriteLine(3, 1);
  EXPECT_TRUE(shorted.LineLevel(9));
}

TEST(DioModel, InhibitProtectsStateAndDirectionUnlessTheLineLeaks) {
  DioOptions bare;
  bare.jigFitted = false;
  DioModel dio(bare);
  dio.WriteDirection(2, 0xFF);
  dio.WriteState(2, 0);
  // An inhibit of 0xFE leaves only bit 0 writable. The later state write of 0xFF therefore changes
  // bit 0 alone, giving 0x01, while the other bits keep the 0 written before.
  dio.WriteInhibit(2, 0xFE);
  dio.WriteState(2, 0xFF);
  EXPECT_EQ(dio.StateWord(2), 0x01);
  EXPECT_EQ(dio.DirectionWord(2), 0x0F);  // bits beyond the group's four lines dropped

  // The expected 0x05 is the protected 0x01 plus bit 2. The one leaking line therefore takes the
  // state write even though it is inhibited.
  bare.inhibitLeaks = {18};
  DioModel leaky(bare);
  leaky.WriteDirection(2, 0xFF);
  leaky.WriteState(2, 0);
  leaky.WriteInhibit(2, 0xFE);
  leaky.WriteState(2, 0xFF);
  EXPECT_EQ(leaky.StateWord(2), 0x05);
}

TEST(JigModel, BusRequestReturnsTheRecordOnlyForTheJigMemory) {
  // The request block is eleven words long, and word 4 holds the bus address that is compared
  // below. Changing only that word to 0x51 makes the reply byte 1 read 0xFF instead of 3.
  const uint16_t block[11] = {7, 6, 0xFFE0, 0, 0x50, 0, 0, 0, 1, 32, 0};
  JigOptions jig;
  uint8_t out[32];
  ASSERT_EQ(RunJigBusRequest(jig, block, out), 0);
  EXPECT_EQ(out[1], 3);
  EXPECT_EQ(out[2] * 256 + out[3], 6);
  float sense;
  // Bytes 24-27 hold a big-endian float. They are assembled into an integer and reinterpreted with
  // memcpy, which avoids aliasing the bytes as a float.
  uint32_t bits = uint32_t(out[24]) << 24 | uint32_t(out[25]) << 16 | uint32_t(out[26]) << 8 | out[27];
  std::memcpy(&sense, &bits, 4);
  EXPECT_FLOAT_EQ(sense, 0.2f);

  uint16_t wrongAddress[11];
  std::memcpy(wrongAddress, block, sizeof block);
  wrongAddress[4] = 0x51;
  ASSERT_EQ(RunJigBusRequest(jig, wrongAddress, out), 0);
  EXPECT_EQ(out[1], 0xFF);

  // A configured bus error is returned unchanged as the call's result.
  jig.i2cError = 2601;
  EXPECT_EQ(RunJigBusRequest(jig, block, out), 2601);
}

// The gain test as the station runs it, on the model: balance, then the
// expected raw values within +-0x80000.
struct GainOutcome {
  // A value of -1 means the balance loop gave up. The worst field is the largest absolute distance
  // of any checked raw reading from its table value.
  int passes1 = -1, passes2 = -1;
  long worst = 0;
};
GainOutcome RunGainTest(AnalogModel& m) {
  static const float kRangeValue[4] = {9.9f, 0.9f, 0.09f, 0.009f};
  static const uint32_t kExpected[6] = {0x891C40, 0xC03300, 0xFFFF00, 0x891700, 0xC00B80, 0xFFFF00};
  GainOutcome outcome;
  m.SetNegative(8, 9);
  m.SetResolution(8, 8);
  // The balance step nudges the test output by 0.0003 per pass until the raw reading falls inside
  // 0xBFF000..0xC01000, a window of 0x1000 either side of 0xC00000. It returns the pass that
  // landed inside the window, or -1 after 1000 passes.
  auto balance = [&](float level, int range) {
    m.SetRangeValue(8, kRangeValue[range]);
    for (int pass = 0; pass < 1000; ++pass) {
      m.SetTestOutputLevel(level);
      uint32_t raw = m.ConvertRaw(8);
      if (raw > 0xC01000)
        level -= 0.0003f;
      else if (raw < 0xBFF000)
        level += 0.0003f;
      else
        return pass;
    }
    return -1;
  };
  auto check = [&](int range, uint32_t expected) {
    m.SetRangeValue(8, kRangeValue[range]);
    long d = std::labs(long(m.ConvertRaw(8)) - long(expected));
    if (d > outcome.worst) outcome.worst = d;
  };
  // First, the direct path is balanced at a start level of 0.5 on the 0.9 range, and ranges 0-2
  // are checked against kExpected[0..2]. Then the other path is balanced at 1.12 on the 0.09
  // range, and ranges 1-3 are checked against kExpected[3..5], which is why the index is 2 + r.
  m.SetDirectPath(true);
  outcome.passes1 = balance(0.5f, 1);
  for (int r = 0; r < 3; ++r) check(r, kExpected[r]);
  m.SetDirectPath(false);
  outcome.passes2 = balance(1.12f, 2);
  for (int r = 1; r < 4; ++r) check(r, kExpected[2 + r]);
  return outcome;
}

TEST(AnalogModel, EverySeededDeviceBalancesAndMeetsTheGainTableAndStreamWindows) {
  // Two hundred seeds each build a different device, and every one of them must pass the gain test
  // and the uncalibrated DAC windows.
  for (uint32_t seed = 1; seed <= 200; ++seed) {
    AnalogOptions options;
    options.seed = seed;
    AnalogModel m(options, JigAnalog{});
    GainOutcome g = RunGainTest(m);
    EXPECT_GE(g.passes1, 0) << seed;
    EXPECT_GE(g.passes2, 0) << seed;
    EXPECT_LT(g.worst, 0x80000) << seed;
    // DACs left at 0xC000 / 0x2000 after the DAC test, read uncalibrated.
    m.SetRangeValue(0, 9.9f);
    m.SetRangeValue(1, 9.9f);
    m.SetDacCode(0, 0xC000);
    m.SetDacCode(1, 0x2000);
    float a0 = m.ConvertVolts(0);
    float a1 = m.ConvertVolts(1);
    EXPECT_TRUE(a0 > 3.7f && a0 < 3.8f) << seed << " " << a0;
    EXPECT_TRUE(a1 > 0.6f && a1 < 0.65f) << seed << " " << a1;
  }
}

TEST(AnalogModel, StuckOutputCannotBalance) {
  AnalogOptions options;
  options.outputStuck = true;
  AnalogModel m(options, JigAnalog{});
  // A stuck output never moves the reading into the window, so the first balance uses up all 1000
  // passes.
  EXPECT_EQ(RunGainTest(m).passes1, -1);
}

TEST(AnalogModel, DevicesDifferFromNominalAndTrueConstantsMakeReadingsExact) {
  AnalogOptions options;
  options.seed = 42;
  AnalogModel m(options, JigAnalog{});
  const TrueCharacteristics& t = m.Truth();
  // The first pSlope must differ from its nominal constant by a relative amount greater than zero
  // and no greater than the configured spread. It must also differ between hs and hr.
  double deviation = std::fabs(t.hs[0].pSlope / kNominalCalibration[0] - 1.0);
  EXPECT_GT(deviation, 0.0);
  EXPECT_LE(deviation, options.spread);
  EXPECT_NE(t.hs[0].pSlope, t.hr[0].pSlope);

  // Supply on AIN6, 10 V range: nominal constants err, true constants do not.
  m.SetRangeValue(6, 9.9f);
  m.SetResolution(6, 8);
  float nominalReading = m.ConvertVolts(6);
  float constants[kCalibrationConstantCount];
  m.TrueCalibration(constants);
  m.SetCalibration(constants);
  double sum = 0;
  // Sixty-four readings are averaged so that noise stays within the 0.0005 tolerance. A single
  // uncalibrated reading, by contrast, must miss it.
  for (int i = 0; i < 64; ++i) sum += m.ConvertVolts(6);
  EXPECT_NEAR(sum / 64, 5.02, 0.0005);
  EXPECT_GT(std::fabs(nominalReading - 5.02), 0.0005);

  // Calibrated DAC in volts lands on the requested voltage.
  m.SetDacVolts(0, 4.0f);
  EXPECT_NEAR(m.DacOutputVolts(0), 4.0, 0.0002);
}

TEST(AnalogModel, NoiseOverrideIsTheExactPeakToPeakOfSixteenReadings) {
  AnalogOptions options;
  // The override is keyed by 0 * 100 + 1. The test then expects the sixteen raw readings on
  // channel 15 at resolution 1 to span exactly 12 * 256 counts.
  options.noiseOverride[0 * 100 + 1] = 12.0;
  AnalogModel m(options, JigAnalog{});
  m.SetRangeValue(15, 9.9f);
  m.SetResolution(15, 1);
  uint32_t lo = 0xFFFFFFFF, hi = 0;
  for (int i = 0; i < 16; ++i) {
    uint32_t raw = m.ConvertRaw(15);
    lo = std::min(lo, raw);
    hi = std::max(hi, raw);
  }
  EXPECT_EQ(hi - lo, 12u * 256u);
}

}  // namespace

// The calibration steps end to end: the station's steps against the virtual
// bench (device, jig physics, multimeter on a pseudo-terminal) on the
// virtual clock.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "bench/calibration_module.h"
#include "device/flash.h"
#include "device/registers.h"
#include "steps/accuracy_test.h"
#include "steps/calibrate.h"
#include "steps/calibration_table.h"
#include "steps/steps.h"
#include "support/bench_fixture.h"

namespace {

// End-to-end tests of the calibration steps against the virtual bench: judging the block in flash,
// calibrating, resetting, the accuracy test, and meter and device failures. NominalBlock fills
// every row with its nominal value but skips rows 16 to 31 unless withHr is set; the case names
// call those the HR rows. The fixture stores a block straight into simulated flash, builds a
// StepContext from the default jig, and reads the device's true constants from the calibration
// model. The steps report through context.EL and context.Msg and through globals such as
// CalConstants, CalResultText, AccResultText and MeterName. The order of calls matters: the device
// converts with the block it loaded at start or at StepReset, so tests store a block, reset, then
// run the accuracy test.
CalibrationBlock NominalBlock(bool withHr) {
  CalibrationBlock block;
  for (int k = 0; k < kCalRowCount; ++k) {
    if (!withHr && k >= 16 && k <= 31) continue;
    CalBlockPut(&block, k, static_cast<float>(CalNominals[k].nominal));
  }
  return block;
}

class CalibrationStepsTest : public BenchTest {
 protected:
  // cal.model=1 gives the bench a calibration module, which Model() and LoadedConstants depend on.
  std::vector<std::string> BaseOptions() override { return {"cal.model=1"}; }

 protected:
  // This writes flash directly under the device's mutex, the same lock every direct device access
  // here takes.
  void StoreBlock(const CalibrationBlock& block) {
    std::lock_guard<std::recursive_mutex> lock(Device().Mutex());
    Device().Flash().Store(kFlashCalibration, block.bytes, kCalBlockLength);
  }
  StepContext JigContext(bool pro) {
    StepContext context;
    context.handle = Handle();
    context.isPro = pro;
    // This is the calibration-run mode kCalRun below. Tests that judge a production run overwrite
    // it.
    context.mode = 0x000711E1;
    const JigAnalog jig;
    for (int i = 0; i < 6; ++i) context.jigValues[i] = jig.values[i];
    return context;
  }
  CalibrationModule& Model() {
    CalibrationModule* model = TheBench().Context().calibration;
    EXPECT_NE(model, nullptr);
    return *model;
  }
  // Gives the device its true constants, as a perfect calibration would.
  void LoadTrueCalibration() {
    std::lock_guard<std::recursive_mutex> lock(Device().Mutex());
    float constants[kCalibrationConstantCount];
    Model().Model().TrueCalibration(constants);
    Model().Model().SetCalibration(constants);
  }
};

// One StepCheckCalibration case: row and value override one constant, blank sets the block's first
// byte to 0xFF, and level and msg are the expected EL and Msg.
struct CheckCase {
  const char* what;
  bool pro;
  uint32_t mode;
  int row;       // -1: none changed
  float value;
  bool blank;
  int32_t level;
  const char* msg;
};

// The station's mode word has the calibration-run bit 0x80; a production
// run without it judges a bad block as fatal.
constexpr uint32_t kCalRun = 0x000711E1;
// Clearing bit 0x80 of 0x000711E1 gives 0x00071161, because 0xE1 becomes 0x61.
constexpr uint32_t kNoCalRun = kCalRun & ~0x80u;

TEST_F(CalibrationStepsTest, CheckCalibrationJudgesTheBlockInFlash) {
  ASSERT_TRUE(StartBench());
  // EL 2 means good, 4 a blank block in production, and 5 a failed row. In a calibration run a
  // blank or failing block drops to 2 but keeps its message. The paired cases bracket the limits:
  // a centre of 35199 passes and 35200 fails. The Pro case shows that HR rows are judged only on a
  // Pro.
  const CheckCase cases[] = {
      {"blank", false, kNoCalRun, -1, 0, true, 4, "Calibration Blank"},
      {"blank, calibration run", false, kCalRun, -1, 0, true, 2, "Calibration Blank"},
      {"standard with zero HR rows", false, kNoCalRun, -1, 0, false, 2, "Calibration Good"},
      {"Pro with zero HR rows", true, kNoCalRun, -1, 0, false, 5, "Cal Failed: HR 10.0V PSlope 0.000e+00"},
      {"DAC offset -150", false, kNoCalRun, 33, -150.0f, false, 2, "Calibration Good"},
      {"DAC offset 250", false, kNoCalRun, 33, 250.0f, false, 5, "Cal Failed: DAC0 Offset 2.500e+02"},
      {"centre 35199", false, kNoCalRun, 2, 35199.0f, false, 2, "Calibration Good"},
      {"centre 35200", false, kNoCalRun, 2, 35200.0f, false, 5, "Cal Failed: HS 10.0V Center 3.520e+04"},
      {"HS 1 V centre", false, kNoCalRun, 6, 31020.0f, false, 5, "Cal Failed: HS 1.00V Center 3.102e+04"},
      {"failing row in a calibration run", false, kCalRun, 6, 31020.0f, false, 2,
       "Cal Failed: HS 1.00V Center 3.102e+04"},
      {"NaN constant", false, kNoCalRun, 38, NAN, false, 5, "Cal Failed: IS 10uA nan"},
  };
  for (const CheckCase& c : cases) {
    CalibrationBlock block = NominalBlock(false);
    // The row override comes before the blank marker, so a blank case ignores row data.
    if (c.row >= 0) CalBlockPut(&block, c.row, c.value);
    if (c.blank) block.bytes[0] = 0xFF;
    StoreBlock(block);
    StepContext context = JigContext(c.pro);
    context.mode = c.mode;
    StepCheckCalibration(&context);
    EXPECT_EQ(c.level, context.EL) << c.what;
    EXPECT_STREQ(c.msg, context.Msg) << c.what;
  }
  // A failed flash read is reported, not judged.
  StoreBlock(NominalBlock(false));
  // One injected error on register 61812 fails the block read. Even in a calibration run this
  // gives EL 5 and a Comm Error, not a judgement.
  Device().InjectError(61812, 1234, 1);
  StepContext context = JigContext(false);
  context.mode = kCalRun;
  StepCheckCalibration(&context);
  EXPECT_EQ(5, context.EL);
  EXPECT_STREQ("Comm Error: (1234)", context.Msg);
}

// Largest relative difference between the constants and the device's true
// ones, over the judged rows but the fixed temperature rows.
double WorstDifference(const float* constants, const float* truth, bool pro, int* worstRow) {
  double worst = 0;
  for (int k = 0; k < kCalRowCount; ++k) {
    if (!CalRowJudged(k, pro) || k == 36 || k == 37) continue;
    double scale = std::fabs(static_cast<double>(truth[k]));
    if (k == 33 || k == 35) scale = 13200.0;  // offsets: relative to the slope
    const double d = std::fabs(static_cast<double>(constants[k]) - truth[k]) / scale;
    if (d > worst) {
      worst = d;
      *worstRow = k;
    }
  }
  return worst;
}

struct DeviceCase {
  const char* what;
  bool pro;
  std::vector<std::string> options;
  double jigValues[6];
};

TEST_F(CalibrationStepsTest, CalibrateThenResetThenAccuracyPasses) {
  // Each case starts the bench with its own seed, which gives a distinct simulated device. The
  // third case also changes the jig's resistor values through both the options and the context.
  const DeviceCase cases[] = {
      {"Pro", true, {"analog.seed=7"}, {2.0017, 2.0023, 24900.0, 49900.0, 0.2, 100000.0}},
      {"standard", false, {"analog.seed=11"}, {2.0017, 2.0023, 24900.0, 49900.0, 0.2, 100000.0}},
      // Another jig: the current sources and the bias current are measured
      // across the resistors of the jig fitted, which its record names.
      {"standard on another jig",
       false,
       {"analog.seed=5", "jig.values=2.0017,2.0023,20000,40000,0.2,50000"},
       {2.0017, 2.0023, 20000.0, 40000.0, 0.2, 50000.0}},
  };
  std::vector<float> firstSlopes;
  for (const DeviceCase& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(StartBench(c.options));
    StoreBlock(NominalBlock(false));
    // CalResultText is cleared so the check below shows this run wrote it.
    memset(CalResultText, 0, sizeof CalResultText);
    StepContext context = JigContext(c.pro);
    for (int i = 0; i < 6; ++i) context.jigValues[i] = c.jigValues[i];
    EXPECT_EQ(0, StepCalibrate(&context));
    EXPECT_EQ(2, context.EL);
    EXPECT_STREQ("Cal Constants Written", context.Msg);
    EXPECT_STREQ("Cal Constants Written", CalResultText);
    // The console must show all seven calibration steps and the bias section, in that order.
    EXPECT_NE(std::string::npos, Console().find("Cal Step: 1 2 3 4 5 6 7\r\nbias:\r\n Binary:"));
    EXPECT_GE(strlen(MeterName), 10u);

    float truth[kCalibrationConstantCount];
    {
      std::lock_guard<std::recursive_mutex> lock(Device().Mutex());
      Model().Model().TrueCalibration(truth);
    }
    float nominal[kCalibrationConstantCount];
    for (int k = 0; k < kCalRowCount; ++k) nominal[k] = static_cast<float>(CalNominals[k].nominal);
    int worstRow = -1;
    // The written constants must be within 2e-3 of the truth, while the nominal constants must
    // miss by more than ten times that. This shows the calibration measured the device instead of
    // echoing nominals.
    const double worst = WorstDifference(CalConstants, truth, c.pro, &worstRow);
    int offRow = -1;
    const double truthOffNominal = WorstDifference(nominal, truth, c.pro, &offRow);
    EXPECT_LT(worst, 2e-3) << "row " << worstRow;
    // Meaningful only because the device is not nominal: writing the nominal
    // constants would miss by far more.
    EXPECT_GT(truthOffNominal, 10 * worst) << "row " << offRow;
    std::printf("[ agreement ] %s: largest relative difference %.2e at row %d (%s); truth off nominal %.2e\n",
                c.what, worst, worstRow, worstRow >= 0 ? CalNominals[worstRow].name : "-", truthOffNominal);
    // The HS slopes agree much closer than the tolerance rule asks.
    for (int k : {0, 1, 4, 5, 8, 9, 12, 13})
      EXPECT_NEAR(truth[k], CalConstants[k], std::fabs(truth[k]) * 2e-4) << CalNominals[k].name;
    // truth[0] is recorded per device so the end of the test can show the seeds produced different
    // devices.
    firstSlopes.push_back(truth[0]);

    // The block holds exactly the judged constants; a standard device gets
    // zeros in the HR rows (whose constants are NaN).
    const std::vector<uint8_t> flash = FlashBytes(kFlashCalibration, kCalBlockLength);
    CalibrationBlock written;
    memcpy(written.bytes, flash.data(), kCalBlockLength);
    for (int k = 0; k < kCalRowCount; ++k) {
      if (CalRowJudged(k, c.pro))
        EXPECT_EQ(CalConstants[k], CalBlockGet(written, k)) << k;
      else
        EXPECT_TRUE(std::isnan(CalConstants[k]) && CalBlockGet(written, k) == 0.0f) << k;
    }
    // Every byte after the row data, from 164 to the end of the block, must be zero.
    for (uint32_t i = 164; i < kCalBlockLength; ++i) ASSERT_EQ(0, flash[i]) << i;

    // After the reset, the check must find the block good and the model must be converting with
    // exactly the bytes written.
    StepReset(&context);
    EXPECT_STREQ("Soft reset issued", context.Msg);
    StepCheckCalibration(&context);
    EXPECT_STREQ("Calibration Good", context.Msg);
    // The device converts with the block it loaded at the reset.
    const std::vector<float> loaded = Model().LoadedConstants();
    for (int k = 0; k < kCalRowCount; ++k) EXPECT_EQ(CalBlockGet(written, k), loaded[k]) << k;

    // The console and result text are cleared so the checks below see only the accuracy test's
    // output.
    ClearConsole();
    memset(AccResultText, 0, sizeof AccResultText);
    EXPECT_EQ(0, StepTestAinAccuracy(&context));
    EXPECT_EQ(2, context.EL) << context.Msg;
    // The summary is "0" followed by one figure per range: six on a Pro and four on a standard
    // device.
    const std::regex summary(c.pro ? R"(0( \d\.\d{3})(,\d\.\d{3}){5})" : R"(0( \d\.\d{3})(,\d\.\d{3}){3})");
    EXPECT_TRUE(std::regex_match(std::string(context.Msg), summary)) << context.Msg;
    EXPECT_STREQ(context.Msg, AccResultText);
    EXPECT_TRUE(std::regex_match(Console(), std::regex(R"(Acc Step: 0W\d 1W\d 2W\d 3W\d)"))) << Console();
    std::printf("[ accuracy  ] %s: %s\n", c.what, context.Msg);
    // TearDown is called in the loop so the next StartBench begins with a fresh bench and seed.
    TearDown();
  }
  // Each simulated device is its own.
  EXPECT_NE(firstSlopes[0], firstSlopes[1]);
  EXPECT_NE(firstSlopes[1], firstSlopes[2]);
}

// One accuracy case: row gets truth * factor + add, so factor 1.001 puts a slope 0.1 % high, and
// add 100 shifts a centre by 100 counts.
struct WrongConstantCase {
  const char* what;
  bool pro;
  int row;        // -1: the true block unchanged
  double factor;  // applied to the row's true value
  double add;     // then added
  const char* msg;  // regex
};

TEST_F(CalibrationStepsTest, AccuracyTestJudgesTheBlockTheDeviceLoadedAtReset) {
  const WrongConstantCase cases[] = {
      {"true block", false, -1, 1, 0, R"(0 \d\.\d{3},\d\.\d{3},\d\.\d{3},\d\.\d{3})"},
      {"HS 1.00V PSlope 0.1 % high", false, 4, 1.001, 0, R"(Acc Err: HS 1 0\.0\d\d, 0\.010)"},
      {"HS 0.01V Center 100 counts off", false, 14, 1, 100, R"(Acc Err: HS 3 0\.\d{3}, 0\.100)"},
      {"HR 10.0V NSlope 0.2 % high", true, 17, 1.002, 0, R"(Acc Err: HR 0 0\.\d{3}, 0\.010)"},
  };
  for (const WrongConstantCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The same seed in every case gives the same device, so only the perturbed row differs between
    // cases.
    ASSERT_TRUE(StartBench({"analog.seed=3"}));
    float truth[kCalibrationConstantCount];
    {
      std::lock_guard<std::recursive_mutex> lock(Device().Mutex());
      Model().Model().TrueCalibration(truth);
    }
    CalibrationBlock block;
    for (int k = 0; k < kCalRowCount; ++k) CalBlockPut(&block, k, truth[k]);
    if (c.row >= 0) CalBlockPut(&block, c.row, static_cast<float>(truth[c.row] * c.factor + c.add));
    StoreBlock(block);
    StepContext context = JigContext(c.pro);
    // Until the reset the device still converts with the nominal constants.
    EXPECT_EQ(kNominalCalibration[4], Model().LoadedConstants()[4]);
    StepReset(&context);
    StepTestAinAccuracy(&context);
    EXPECT_TRUE(std::regex_match(std::string(context.Msg), std::regex(c.msg))) << context.Msg;
    // Only the unperturbed block passes with EL 2. Each perturbed row fails its own range with EL
    // 5.
    EXPECT_EQ(c.row < 0 ? 2 : 5, context.EL);
    TearDown();
  }
}

TEST_F(CalibrationStepsTest, NotANumberConstantIsNeverWritten) {
  // A test output stuck at 0 V and an input that reads the zero point's
  // count at the driven points: the +-10 V PSlope is 0 / 0.
  ASSERT_TRUE(StartBench({"analog.no_balance=1", "cal.meter_noise_volts=0", "analog.force_raw.8=8581888",
                          "analog.force_raw.2=8581888"}));
  // A snapshot of flash is taken before calibrating so the test can prove the failed calibration
  // wrote nothing.
  StoreBlock(NominalBlock(false));
  const std::vector<uint8_t> before = FlashBytes(kFlashCalibration, kCalBlockLength);
  memset(CalResultText, 0, sizeof CalResultText);
  StepContext context = JigContext(false);
  // StepCalibrate returns 1 and leaves a NaN in CalConstants[0]. Flash stays byte-for-byte
  // unchanged and CalResultText stays empty.
  EXPECT_EQ(1, StepCalibrate(&context));
  EXPECT_TRUE(std::isnan(CalConstants[0]));
  EXPECT_EQ(5, context.EL);
  EXPECT_TRUE(std::regex_match(std::string(context.Msg), std::regex(R"(Cal Failed: HS 10\.0V PSlope -?nan, 3\.158058e-04, )")))
      << context.Msg;
  EXPECT_EQ(before, FlashBytes(kFlashCalibration, kCalBlockLength));
  EXPECT_STREQ("", CalResultText);
}

// This test builds the Bench itself, without the fixture, so the block is in flash before Start. A
// blank block makes the device fall back to kNominalCalibration, and a written one is loaded as
// stored.
TEST(CalibrationBench, DeviceTakesItsBlockFromFlashAtStart) {
  for (bool blank : {true, false}) {
    SCOPED_TRACE(blank ? "blank" : "written");
    Bench bench({"cal.model=1", "analog.seed=9"});
    CalibrationBlock block = NominalBlock(true);
    CalBlockPut(&block, 0, 0.000317f);
    CalBlockPut(&block, 33, 91.5f);
    if (blank) memset(block.bytes, 0xFF, sizeof block.bytes);
    {
      std::lock_guard<std::recursive_mutex> lock(bench.Device().Mutex());
      bench.Device().Flash().Store(kFlashCalibration, block.bytes, kCalBlockLength);
    }
    ASSERT_EQ(0, bench.Start()) << bench.Error();
    ASSERT_NE(nullptr, bench.Context().calibration);
    const std::vector<float> loaded = bench.Context().calibration->LoadedConstants();
    EXPECT_EQ(blank ? kNominalCalibration[0] : 0.000317f, loaded[0]);
    EXPECT_EQ(blank ? kNominalCalibration[33] : 91.5f, loaded[33]);
    bench.Stop();
  }
}

TEST_F(CalibrationStepsTest, DriftAfterCalibrationFailsTheAccuracyTest) {
  // The device's behaviour moves by 0.2 % after calibration, so the constants just written no
  // longer fit.
  ASSERT_TRUE(StartBench({"cal.drift=0.002"}));
  StepContext context = JigContext(false);
  ASSERT_EQ(0, StepCalibrate(&context)) << context.Msg;
  StepReset(&context);
  ClearConsole();
  StepTestAinAccuracy(&context);
  EXPECT_EQ(5, context.EL);
  // 0.2 % of 7.5 V is 15 mV: 0.073 % of the 20.6 V span.
  EXPECT_STREQ("Acc Err: HS 0 0.073, 0.010", context.Msg);
  // Range 0 fails all three attempts, and the test stops there.
  EXPECT_TRUE(std::regex_match(Console(), std::regex(R"(Acc Step: 0W\d 0W\d 0W\d)"))) << Console();
}

TEST_F(CalibrationStepsTest, AccuracyRetryFigure) {
  // A standard device reads AIN8 16 times at each of 7 levels per attempt.
  struct Case {
    int badAttempts;
    const char* first;
  };
  // glitch_reads covers whole attempts: 2 * 7 * 16 = 224 glitched reads spoil two attempts on
  // range 1 and 112 spoil one. The next attempt then passes. The summary's leading figure is 1
  // when range 1 needed its third attempt and 0 when it needed a second.
  for (const Case c : {Case{2, "1 "}, Case{1, "0 "}}) {
    SCOPED_TRACE(c.badAttempts);
    ASSERT_TRUE(StartBench({"cal.glitch_range=1", "cal.glitch_reads=" + std::to_string(c.badAttempts * 7 * 16)}));
    // The device gets its true constants, so a glitch is the only thing that can fail an attempt.
    LoadTrueCalibration();
    StepContext context = JigContext(false);
    ClearConsole();
    StepTestAinAccuracy(&context);
    EXPECT_EQ(2, context.EL) << context.Msg;
    EXPECT_EQ(0, strncmp(context.Msg, c.first, 2)) << context.Msg;
    const std::string attempts = c.badAttempts == 2 ? " 1W\\d 1W\\d 1W\\d" : " 1W\\d 1W\\d";
    EXPECT_TRUE(std::regex_match(Console(), std::regex("Acc Step: 0W\\d" + attempts + " 2W\\d 3W\\d"))) << Console();
    TearDown();
  }
}

TEST_F(CalibrationStepsTest, FailedDeviceReadFailsTheAccuracyTest) {
  ASSERT_TRUE(StartBench());
  LoadTrueCalibration();
  // With no count given, every read of register 16 fails; 16 is AIN8's float at 2*8.
  Device().InjectError(16, 1305);  // every volts read of AIN8 fails
  memset(AccResultText, 0, sizeof AccResultText);
  StepContext context = JigContext(false);
  ClearConsole();
  StepTestAinAccuracy(&context);
  EXPECT_EQ(5, context.EL);
  EXPECT_STREQ("Comm Error: (1305)", context.Msg);
  EXPECT_STREQ("", AccResultText);
  // Three attempts on range 0, none of them reaching its "W" figure.
  EXPECT_EQ("Acc Step: 0 0 0", Console());
}

struct MeterCase {
  const char* what;
  std::vector<std::string> options;
  std::string msg;  // regex
};

TEST_F(CalibrationStepsTest, MeterFailuresEndCalibrate) {
  // Each meter fault must end StepCalibrate with 1 and EL 5, and leave the flash block untouched.
  const MeterCase cases[] = {
      {"absent", {"meter.mode=absent"}, "HP34401A not found"},
      {"silent", {"meter.mode=silent"}, "HP34401A not found"},
      {"10.5 V first", {"meter.mode=first_off", "meter.first_off_volts=2.5"}, "HP Communication Failure"},
      {"no answer to READ?", {"meter.mode=slow", "meter.sample_ms=30000"}, "HP Communication Failure"},
      {"noisy on the 1 V range", {"meter.mode=noisy", "meter.noise_volts=0.0004", "meter.seed=3"},
       R"(HP Noise \(mV\): 0\.\d{3}, 0\.500 HS Gain 1)"},
      {"noisy on the 10 V range", {"meter.mode=noisy", "meter.noise_volts=0.002", "meter.seed=3"},
       R"(HP Noise \(mV\): \d\.\d{3}, 1\.000 HS Gain 0)"},
  };
  for (const MeterCase& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(StartBench(c.options));
    StoreBlock(NominalBlock(false));
    const std::vector<uint8_t> before = FlashBytes(kFlashCalibration, kCalBlockLength);
    StepContext context = JigContext(false);
    EXPECT_EQ(1, StepCalibrate(&context));
    EXPECT_EQ(5, context.EL);
    EXPECT_TRUE(std::regex_match(std::string(context.Msg), std::regex(c.msg))) << context.Msg;
    EXPECT_EQ(before, FlashBytes(kFlashCalibration, kCalBlockLength));
    TearDown();
  }
  // The accuracy test: no meter ends it at once; a reading that times out is
  // a failed attempt (its values are not a measurement), never a pass.
  struct AccuracyCase {
    const char* option;
    int32_t result;
    const char* msg;
    const char* console;  // regex
  };
  // An absent meter ends the accuracy test with 1. A reading that times out still returns 0, but
  // with EL 5 and no result text.
  for (const AccuracyCase& c : {AccuracyCase{"meter.mode=absent", 1, "HP34401A not found", "ERROR: Could not open COM1[^]*"},
                                AccuracyCase{"meter.sample_ms=30000", 0, "HP Communication Failure", "Acc Step: 0 0 0"}}) {
    SCOPED_TRACE(c.option);
    ASSERT_TRUE(StartBench({c.option}));
    LoadTrueCalibration();
    memset(AccResultText, 0, sizeof AccResultText);
    StepContext context = JigContext(true);
    ClearConsole();
    EXPECT_EQ(c.result, StepTestAinAccuracy(&context));
    EXPECT_EQ(5, context.EL);
    EXPECT_STREQ(c.msg, context.Msg);
    EXPECT_TRUE(std::regex_match(Console(), std::regex(c.console))) << Console();
    EXPECT_STREQ("", AccResultText);
    TearDown();
  }
}

}  // namespace

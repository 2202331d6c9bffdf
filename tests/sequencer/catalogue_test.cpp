// Selection of steps by the mode word.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sequencer/catalogue.h"
#include "steps/steps.h"

namespace {

// Which rows the catalogue picked for one mode word, with the final step index and the version
// text it reported.
struct Selection {
  std::vector<std::string> names;
  int finalStepIndex = 0;
  std::string version;
};

// Runs GetTestList on a fresh context holding only the mode and expects it to return 0; a null
// version comes back as an empty string so cases can compare it directly.
Selection Select(uint32_t mode) {
  StepContext context;
  context.mode = mode;
  // Static, so the same step table is reused by every call; only the first stepCount entries are
  // read back.
  static StepEntry steps[kMaxSteps];
  const char* version = nullptr;
  EXPECT_EQ(0, GetTestList(&context, steps, &version));
  Selection s;
  for (int i = 0; i < context.stepCount; ++i) s.names.push_back(steps[i].name);
  s.finalStepIndex = context.finalStepIndex;
  s.version = version != nullptr ? version : "";
  return s;
}

// The 32 rows of the full station run in run order; index 30 is "Update Calibration Log", the
// final step for mode 0x000711E1.
const std::vector<std::string> kStationList = {
    "TKtestQ5 Version", "Open Tavrick", "Firmware Version", "Hardware Version", "Read Config File",
    "Connect to TKTest Server", "Read Test Jig Info", "Self Diagnostic", "Check SD Card",
    "Load Recovery Image", "Recovery Version", "Serial Number", "Ethernet MAC", "Check Calibration",
    "Vs and Current", "Vmux", "System Time", "Startup DAQ Settings", "Device Name",
    "Temperature Sensor", "DIO Jig Test", "DAC Test", "WiFi Test", "Ethernet test",
    "AIn Noise (16b counts)", "Calibrate", "Reset", "Test AIn Accuracy", "Save Manufacturing Info",
    "Report Calibraion", "Update Calibration Log", "Report Test Results"};

// What any mode with the 0x400 bit gives, whatever other bits are set.
const std::vector<std::string> kShortList = {"TKtestQ5 Version", "Open Tavrick", "Test DIO Operation",
                                             "Analog Test"};

// Takes the list by value and removes every name found in drop, keeping the order of the rest.
std::vector<std::string> Without(std::vector<std::string> list, const std::vector<std::string>& drop) {
  std::erase_if(list, [&](const std::string& n) { return std::find(drop.begin(), drop.end(), n) != drop.end(); });
  return list;
}

// Position of the first match, or -1 when the name is absent.
int IndexOf(const std::vector<std::string>& list, const std::string& name) {
  auto it = std::find(list.begin(), list.end(), name);
  return it == list.end() ? -1 : static_cast<int>(it - list.begin());
}

TEST(GetTestList, ModeWordsSelectTheirRows) {
  const std::vector<std::string> noCalibration =
      Without(kStationList, {"Load Recovery Image", "Calibrate", "Save Manufacturing Info", "Report Calibraion",
                             "Update Calibration Log"});
  // Each case pairs a mode with the exact ordered rows and final step index it must produce; 0 and
  // 0x80 alone select nothing.
  struct Case {
    uint32_t mode;
    std::vector<std::string> names;
    int finalStepIndex;
  } cases[] = {
      {0x000711E1, kStationList, 30},
      {0x00000400, kShortList, kNoFinalStep},
      {0x000711E1 | 0x400, kShortList, kNoFinalStep},
      {0xFFFFFFFF, kShortList, kNoFinalStep},
      // Jig without the calibration bit: no calibration or record rows, and
      // the server report becomes the final step.
      {0x00070000, noCalibration, IndexOf(noCalibration, "Report Test Results")},
      {0x00000000, {}, kNoFinalStep},
      {0x00000080, {}, kNoFinalStep},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "mode 0x" << c.mode);
    Selection s = Select(c.mode);
    EXPECT_EQ(c.names, s.names);
    EXPECT_EQ(c.finalStepIndex, s.finalStepIndex);
  }
}

// 0x20000 is the jig bit: with it "DIO Jig Test" replaces "DIO Short Test"; without it the short
// test and "Load web pages" come in.
TEST(GetTestList, ExclusionKeepsDioShortTestOutWithTheJig) {
  Selection withJig = Select(0x00820000);
  EXPECT_EQ(-1, IndexOf(withJig.names, "DIO Short Test"));
  EXPECT_NE(-1, IndexOf(withJig.names, "DIO Jig Test"));
  Selection withoutJig = Select(0x00800000);
  EXPECT_NE(-1, IndexOf(withoutJig.names, "DIO Short Test"));
  EXPECT_NE(-1, IndexOf(withoutJig.names, "Load web pages"));
}

TEST(GetTestList, AllOfMaskPartlyPresentIsNotTaken) {
  // 0x20000 without 0x80: "Calibrate" (all of 0x20080) stays out; 0x80 alone too.
  EXPECT_EQ(-1, IndexOf(Select(0x00020000).names, "Calibrate"));
  EXPECT_EQ(-1, IndexOf(Select(0x00000080).names, "Calibrate"));
  // Only when every bit of 0x20080 is set does "Calibrate" appear.
  EXPECT_NE(-1, IndexOf(Select(0x00020080).names, "Calibrate"));
  // "Report Calibraion" needs 0x10000 as well.
  EXPECT_EQ(-1, IndexOf(Select(0x00020080).names, "Report Calibraion"));
  EXPECT_NE(-1, IndexOf(Select(0x00030080).names, "Report Calibraion"));
}

// One context is reused across the three calls, so GetTestList must reset stepCount and
// finalStepIndex on each call.
TEST(GetTestList, FinalStepFollowsTheCalibrationBitAndMatchesOnTheFunction) {
  StepContext context;
  StepEntry steps[kMaxSteps];
  const char* version = nullptr;
  context.mode = 0x00030080;  // jig, server, calibration
  GetTestList(&context, steps, &version);
  ASSERT_GE(context.finalStepIndex, 0);
  ASSERT_LT(context.finalStepIndex, context.stepCount);
  EXPECT_EQ(StepUpdateCalibrationLog, steps[context.finalStepIndex].function);
  // Dropping the calibration bit moves the final step to the server report.
  context.mode = 0x00030000;
  GetTestList(&context, steps, &version);
  EXPECT_EQ(StepReportTestResults, steps[context.finalStepIndex].function);
  context.mode = 0x00040000;  // neither final step selected
  GetTestList(&context, steps, &version);
  EXPECT_EQ(kNoFinalStep, context.finalStepIndex);
}

TEST(GetTestList, NeverMoreThanFiftyRows) {
  // The fullest selection of the built-in catalogues is the 34 rows less
  // the excluded one.
  EXPECT_EQ(33u, Select(0x00FFFFFF & ~0x400u).names.size());
  // A catalogue of 60 selected rows still gives 50, the first 50 in order;
  // the rows past the list stay as they were.
  std::vector<std::string> names(60);
  // names is sized to 60 before any c_str() is taken, so no reallocation moves the strings the
  // rows point to.
  std::vector<CatalogueEntry> rows;
  for (int i = 0; i < 60; ++i) {
    names[static_cast<size_t>(i)] = "Row " + std::to_string(i);
    rows.push_back({names[static_cast<size_t>(i)].c_str(), StepTKtestQ5Version, 0x1, 0});
  }
  // An entry with a null name ends the catalogue.
  rows.push_back({nullptr, nullptr, 0, 0});
  // One slot past kMaxSteps holds a sentinel, which shows whether SelectCatalogueRows wrote beyond
  // the list.
  StepEntry steps[kMaxSteps + 1];
  steps[kMaxSteps].name = "sentinel";
  ASSERT_EQ(kMaxSteps, SelectCatalogueRows(rows.data(), 0x1, steps));
  EXPECT_STREQ("Row 0", steps[0].name);
  EXPECT_STREQ("Row 49", steps[kMaxSteps - 1].name);
  EXPECT_STREQ("sentinel", steps[kMaxSteps].name);
}

TEST(GetTestList, VersionTextAndVersionStep) {
  EXPECT_EQ("TKtestQ5 1.20", Select(0x000711E1).version);
  StepContext context;
  // Starts from a level other than Passed, so the check shows the version step set the level
  // itself.
  context.EL = 5;
  StepTKtestQ5Version(&context);
  EXPECT_EQ(kLevelPassed, context.EL);
  EXPECT_STREQ("TKtestQ5 1.20, TKM 1.0100", context.Msg);
}

}  // namespace

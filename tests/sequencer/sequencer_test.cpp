// The run loop's fatal rule and the console report, with step lists made
// for the test.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/console.h"
#include "sequencer/sequencer.h"

namespace {

// Installs itself as the console sink for its lifetime and keeps every byte written, so a test can
// compare the console text exactly; the destructor detaches it so later writes do not reach a
// destroyed object.
class CaptureConsole : public ConsoleSink {
 public:
  CaptureConsole() { SetConsoleSink(this); }
  ~CaptureConsole() override { SetConsoleSink(nullptr); }
  void Write(const char* text, size_t length) override { out.append(text, length); }
  std::string out;
};

// Scripted steps: each call records the row it ran and takes its level and
// message from the script.
struct Script {
  // One entry per row: the level that row's step reports, where a negative entry makes the step
  // leave the context untouched; ran lists row indices in the order their steps ran.
  std::vector<ResultLevel> levels;
  std::vector<int> ran;
};
// Step functions receive only a StepContext, so the script and the row being run reach them
// through these globals.
Script* g_script = nullptr;
int g_callIndex = 0;

// The row comes from g_callIndex, which RowStep sets just before the call; at() throws if the
// sequencer runs more rows than the script holds.
int32_t ScriptedStep(StepContext* context) {
  int row = g_callIndex++;
  g_script->ran.push_back(row);
  ResultLevel level = g_script->levels.at(static_cast<size_t>(row));
  if (level >= 0) {
    context->EL = level;
    FormatText(context->Msg, kMsgSize, "step %d", row);
  }  // level < 0: leave EL and Msg as they were
  return 0;
}

// Runs a sequencer over n scripted rows; the script's rows are looked up by
// the position of the row in the list (steps record their own index).
struct Runner {
  Sequencer seq;
  Script script;
  std::vector<std::string> names;
  CaptureConsole console;

  // The names vector is filled completely before any c_str() is taken, so no reallocation moves
  // the text, and it lives as long as the Runner, which matters because each step keeps only a
  // pointer to its name.
  void Run(const std::vector<ResultLevel>& levels, int finalStepIndex) {
    script.levels = levels;
    g_script = &script;
    names.clear();
    for (size_t i = 0; i < levels.size(); ++i) names.push_back("Row " + std::to_string(i));
    seq.context.stepCount = static_cast<int32_t>(levels.size());
    seq.context.finalStepIndex = finalStepIndex;
    for (size_t i = 0; i < levels.size(); ++i) {
      seq.steps[i].name = names[i].c_str();
      seq.steps[i].function = RowStep;
    }
    seq.Run();
    g_script = nullptr;
  }

  // The sequencer calls a step with only the context, so RowStep finds its row as the one marked
  // Running and hands that index to ScriptedStep; every test therefore also checks that the
  // current row is marked Running while its step runs.
  static int32_t RowStep(StepContext* context);
};

// Finds its own row by the sequencer's "Running" level.
Sequencer* g_seq = nullptr;
int32_t Runner::RowStep(StepContext* context) {
  for (int i = 0; i < g_seq->context.stepCount; ++i) {
    if (g_seq->steps[i].level == kLevelRunning) {
      g_callIndex = i;
      return ScriptedStep(context);
    }
  }
  // With no Running row the test fails and the context is left as it was.
  ADD_FAILURE() << "no running row";
  return 0;
}

class RunLoop : public testing::Test {
 protected:
  // RowStep reads g_seq, so a test that makes its own Runner must point g_seq at that Runner's
  // sequencer before running it, as the loops below do.
  void SetUp() override { g_seq = &runner.seq; }
  Runner runner;
  const StepEntry& Row(int i) { return runner.seq.steps[i]; }
};

// Zero rows run nothing, and the verdict is still Passed.
TEST_F(RunLoop, EmptyListPasses) {
  runner.Run({}, kNoFinalStep);
  EXPECT_STREQ("** Passed **", runner.seq.overall);
}

// Level 2 is the passing level here; a warning or error in row 1 turns the verdict to Failed, yet
// rows 2 and 3 still run and row 1 keeps the level its step gave.
TEST_F(RunLoop, WarningAndErrorFailTheVerdictButTheRunGoesOn) {
  for (ResultLevel level : {kLevelWarning, kLevelError}) {
    Runner r;
    g_seq = &r.seq;
    r.Run({2, level, 2, 2}, kNoFinalStep);
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3}), r.script.ran);
    EXPECT_STREQ("** Failed **", r.seq.overall);
    EXPECT_EQ(level, r.seq.steps[1].level);
  }
}

TEST_F(RunLoop, AllPassedPasses) {
  runner.Run({2, 2, 2}, kNoFinalStep);
  EXPECT_STREQ("** Passed **", runner.seq.overall);
  EXPECT_STREQ("Row 1 : Passed : step 1", runner.seq.context.resultLines[1]);
}

// With 8 rows and final step 6, a fatal level in rows 0 to 2 ends the run at once: even the final
// step does not run, and later rows stay Not run with empty details and no result line.
TEST_F(RunLoop, FatalInFirstThreeRowsStopsAtOnce) {
  for (int fatalRow = 0; fatalRow < 3; ++fatalRow) {
    Runner r;
    g_seq = &r.seq;
    std::vector<ResultLevel> levels(8, kLevelPassed);
    levels[static_cast<size_t>(fatalRow)] = kLevelFatal;
    r.Run(levels, 6);
    SCOPED_TRACE(fatalRow);
    EXPECT_EQ(static_cast<size_t>(fatalRow + 1), r.script.ran.size());
    for (int k = fatalRow + 1; k < 8; ++k) {
      EXPECT_EQ(kLevelNotRun, r.seq.steps[k].level);
      EXPECT_STREQ("", r.seq.steps[k].details);
      EXPECT_EQ(nullptr, r.seq.context.resultLines[k]);
    }
    EXPECT_STREQ("** Failed **", r.seq.overall);
  }
}

// From row 3 on, a fatal level jumps to the final step: for fatal row 3, final step 7 and 9 rows,
// steps 0 to 3 run, then 7 and 8, while rows 4 to 6 are marked Skipped and get no result line.
TEST_F(RunLoop, FatalFromRowThreeSkipsToTheFinalStep) {
  for (int fatalRow : {3, 4}) {
    SCOPED_TRACE(fatalRow);
    Runner r;
    g_seq = &r.seq;
    std::vector<ResultLevel> levels(9, kLevelPassed);
    levels[static_cast<size_t>(fatalRow)] = kLevelFatal;
    r.Run(levels, 7);
    std::vector<int> ran;
    for (int k = 0; k <= fatalRow; ++k) ran.push_back(k);
    ran.push_back(7);
    ran.push_back(8);
    EXPECT_EQ(ran, r.script.ran);
    for (int k = fatalRow + 1; k < 7; ++k) {
      EXPECT_EQ(kLevelSkipped, r.seq.steps[k].level);
      EXPECT_STREQ("Skipped", r.seq.steps[k].details);
      EXPECT_EQ(nullptr, r.seq.context.resultLines[k]);
    }
    EXPECT_EQ(kLevelPassed, r.seq.steps[7].level);
    EXPECT_STREQ("Row 8 : Passed : step 8", r.seq.context.resultLines[8]);
    EXPECT_STREQ("** Failed **", r.seq.overall);
  }
}

// With final step 4, fatal levels in rows 4 and 5, at or after it, skip nothing, and all seven
// rows run.
TEST_F(RunLoop, FatalAtOrAfterTheFinalStepMarksNothing) {
  runner.Run({2, 2, 2, 2, kLevelFatal, kLevelFatal, 2}, 4);
  EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4, 5, 6}), runner.script.ran);
  for (int k = 0; k < 7; ++k) EXPECT_NE(kLevelSkipped, Row(k).level);
}

// With no final step, fatal row 3 marks rows 4 and 5 Skipped and the run ends there.
TEST_F(RunLoop, FatalWithoutFinalStepSkipsEveryLaterRow) {
  runner.Run({2, 2, 2, kLevelFatal, 2, 2}, kNoFinalStep);
  EXPECT_EQ((std::vector<int>{0, 1, 2, 3}), runner.script.ran);
  EXPECT_EQ(kLevelSkipped, Row(4).level);
  EXPECT_EQ(kLevelSkipped, Row(5).level);
}

// Row 1's step writes nothing, so row 1 shows the Warning level and the "step 0" message that row
// 0 left in the context, which is not reset between steps.
TEST_F(RunLoop, LevelAndMessageCarryOverWhenAStepLeavesThemUnchanged) {
  runner.Run({kLevelWarning, -1}, kNoFinalStep);
  EXPECT_EQ(kLevelWarning, Row(1).level);
  EXPECT_STREQ("step 0", Row(1).details);
}

// The 450-character message is cut to 199 characters in details, and the whole result line, name
// and level included, is also 199 long; longText is static so the local struct's function can
// reach it without a capture.
TEST_F(RunLoop, LongMessagesAreCutTo199Characters) {
  static std::string longText(450, 'x');
  struct Long {
    static int32_t Step(StepContext* c) {
      c->EL = 2;
      CopyText(c->Msg, kMsgSize, longText.c_str());
      return 0;
    }
  };
  runner.seq.context.stepCount = 1;
  runner.seq.context.finalStepIndex = kNoFinalStep;
  runner.seq.steps[0].name = "A step whose name is rather long indeed";
  runner.seq.steps[0].function = Long::Step;
  runner.seq.Run();
  EXPECT_EQ(199u, strlen(Row(0).details));
  EXPECT_EQ(199u, strlen(runner.seq.context.resultLines[0]));
}

// The report starts with 20 blank lines; names are padded to 28 columns, so a 28-character name
// touches its level and a longer one is printed whole and pushes the level right; levels are
// padded to 12, and details such as "%s %i" come out literally, so they are not used as a format.
TEST(Report, PrintedByteForByte) {
  Sequencer seq;
  const char* version = "TKtestQ5 1.20";
  seq.versionText = version;
  CopyText(seq.overall, sizeof seq.overall, "** Failed **");
  seq.context.stepCount = 4;
  seq.steps[0].name = "Open Tavrick";
  seq.steps[0].level = kLevelPassed;
  CopyText(seq.steps[0].details, kDetailsSize, "Q5-Pro 100%");
  seq.steps[1].name = "A name of exactly 28 chars!!";  // 28 characters
  seq.steps[1].level = kLevelRunning;
  CopyText(seq.steps[1].details, kDetailsSize, "%s %i");
  seq.steps[2].name = "Report Calibraion";
  seq.steps[2].level = kLevelSkipped;
  CopyText(seq.steps[2].details, kDetailsSize, "Skipped");
  seq.steps[3].name = "A step name well beyond 28 characters";
  seq.steps[3].level = kLevelWarning;
  CaptureConsole console;
  seq.PrintReport();
  std::string expected;
  for (int i = 0; i < 20; ++i) expected += "\r\n";
  expected +=
      "TKTest 0.65, TKtestQ5 1.20"
      "\r\nOverall Result:           ** Failed **\r\n\r\n"
      "-TEST-                      -RESULT-    -DETAILS-\r\n"
      " Open Tavrick                Passed      Q5-Pro 100%\r\n"
      " A name of exactly 28 chars!!Running     %s %i\r\n"
      " Report Calibraion           Skipped     Skipped\r\n"
      " A step name well beyond 28 charactersWarning     \r\n";
  EXPECT_EQ(expected, console.out);
}

// Init sets the handle back to 0 from 7, sets 32 rows with the verdict Not yet run, and prints a
// report in which each row not yet run shows "-" as its level; the mode value is checked exactly.
TEST(Report, InitShowsEveryRowNotRunAndStartsHandlesAtZero) {
  CaptureConsole console;
  Sequencer seq;
  seq.context.handle = 7;
  seq.Init();
  EXPECT_EQ(0x000711E1u, seq.context.mode);
  EXPECT_EQ(32, seq.context.stepCount);
  EXPECT_EQ(0, seq.context.handle);
  EXPECT_STREQ("Not yet run", seq.overall);
  EXPECT_NE(std::string::npos, console.out.find("Overall Result:           Not yet run\r\n"));
  EXPECT_NE(std::string::npos, console.out.find(" Report Test Results         -           \r\n"));
}

}  // namespace

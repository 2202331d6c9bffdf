/*
 * Runs one station session over a shared StepContext and step list. Init sets the mode and builds
 * the list through the first entry point, which also sets stepCount and finalStepIndex, so it must
 * come before Run. Run calls each step in turn and copies the step's Msg and EL into its row. It
 * builds that row's result line and applies the fatal-skip rule. PrintReport redraws the whole
 * table on the console at each change. RunSequencer chains Init and Run, then writes the run
 * record from the finished sequencer.
 */
#include "sequencer/sequencer.h"

#include <cstring>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/sockets.h"
#include "record/run_observer.h"
#include "record/run_record.h"
#include "sequencer/catalogue.h"
#include "sequencer/mode_bits.h"
#include "sequencer/version.h"
#include "server/station_identity.h"
#include "tkm/tkm.h"

const char* LevelName(ResultLevel level) {
  static const char* const kNames[] = {"-", "Running", "Passed", "Warning", "Error", "Fatal", "Skipped"};
  // Any level outside 0..6 prints as "?" rather than indexing past the table.
  if (level < 0 || level > 6) return "?";
  return kNames[level];
}

void Sequencer::Init() {
  ObserveRunStart(kStationId);
  context.mode = kStationMode;
  // Fills steps, stepCount and finalStepIndex; the return value is not checked.
  kEntryPoints[0].function(&context, steps, &versionText);
  CopyText(overall, sizeof overall, "Not yet run");
  PrintReport();
  context.handle = 0;
  context.usbHandle = 0;
  context.ethernetHandle = 0;
  context.wifiHandle = 0;
  for (auto& line : context.resultLines) line = nullptr;
}

void Sequencer::Run() {
  CopyText(overall, sizeof overall, "** In Progress **");
  bool passing = true;
  int i = 0;
  // A while loop, because a fatal result can move i forward past the skipped rows.
  while (i < context.stepCount) {
    StepEntry& row = steps[i];
    row.level = kLevelRunning;
    PrintReport();
    CopyText(row.details, sizeof row.details, "All functions must fill Msg and EL");
    ConsolePrint("Running Test\r\n");
    ObserveRowStart(i);
    if (row.function != nullptr) row.function(&context);
    ObserveRowEnd(i);
    ConsolePrint("Test Complete\r\n");
    // A row's details keep at most 199 characters of Msg (a longer text is
    // cut). Msg may be unterminated after a careless step: copy within its size.
    char msg[kMsgSize + 1];
    // Copying exactly kMsgSize bytes and terminating gives a string even from an unterminated Msg.
    memcpy(msg, context.Msg, kMsgSize);
    msg[kMsgSize] = '\0';
    CopyText(row.details, sizeof row.details, msg);
    row.level = context.EL;
    BuildResultLine(i);
    // Any level other than Passed, a warning included, makes the overall result Failed.
    if (context.EL != kLevelPassed) passing = false;
    if (context.EL == kLevelFatal) {
      // A fatal result in one of the first three rows ends the run; the later rows keep "-".
      if (i < 3) break;
      int j = i + 1;
      // Otherwise the rows up to the final step are marked Skipped and the run resumes there, so
      // results still get reported. Example: fatal at 5 with final 19 skips rows 6..18 and runs
      // 19. With kNoFinalStep, every later row is skipped and the loop ends.
      if (j < context.finalStepIndex) {
        int end = context.finalStepIndex < context.stepCount ? context.finalStepIndex : context.stepCount;
        for (int k = j; k < end; ++k) {
          CopyText(steps[k].details, sizeof steps[k].details, "Skipped");
          steps[k].level = kLevelSkipped;
        }
        i = end;
        continue;
      }
    }
    ++i;
  }
  CopyText(overall, sizeof overall, passing ? "** Passed **" : "** Failed **");
  ObserveRunEnd();
  PrintReport();
  // Socket cleanup comes only after the last report is printed.
  SocketCleanup();
}

namespace {
// Appends text and then blanks up to width characters (none when longer).
void AppendPadded(char* line, size_t capacity, const char* text, size_t width) {
  size_t length = AppendText(line, capacity, text);
  // Example: "Reset" in width 28 gets 23 blanks. A longer text gets none, and the columns shift.
  size_t end = strlen(text) < width ? length + (width - strlen(text)) : length;
  while (length < end && length + 1 < capacity) line[length++] = ' ';
  line[length] = '\0';
}
}  // namespace

// The report goes out one line per console write.
void Sequencer::PrintReport() {
  // Room for the 200-byte details plus the name and level columns.
  char line[kDetailsSize + 64];
  line[0] = '\0';
  // Twenty blank lines push the previous report off the visible console.
  for (int n = 0; n < 20; ++n) AppendText(line, sizeof line, "\r\n");
  ConsolePrint("%s", line);
  ConsolePrint("TKTest %0.02f, %s\r\n", kShellVersion, versionText != nullptr ? versionText : "");
  ConsolePrint("Overall Result:           %s\r\n", overall);
  ConsolePrint("\r\n");
  ConsolePrint("-TEST-                      -RESULT-    -DETAILS-\r\n");
  for (int row = 0; row < context.stepCount && row < kMaxSteps; ++row) {
    CopyText(line, sizeof line, " ");
    AppendPadded(line, sizeof line, steps[row].name != nullptr ? steps[row].name : "", 28);
    AppendPadded(line, sizeof line, LevelName(steps[row].level), 12);
    AppendText(line, sizeof line, steps[row].details);
    AppendText(line, sizeof line, "\r\n");
    ConsolePrint("%s", line);
  }
}

// Name, level and details together are cut at 199 characters.
void Sequencer::BuildResultLine(int row) {
  if (row < 0 || row >= kMaxSteps) return;
  // Each row has its own buffer in the sequencer, so pointers stored in context stay valid while
  // the sequencer lives.
  char* line = lineText[row];
  CopyText(line, kDetailsSize, steps[row].name != nullptr ? steps[row].name : "");
  AppendText(line, kDetailsSize, " : ");
  AppendText(line, kDetailsSize, LevelName(steps[row].level));
  AppendText(line, kDetailsSize, " : ");
  AppendText(line, kDetailsSize, steps[row].details);
  // Rows that never ran keep the null set by Init.
  context.resultLines[row] = line;
}

void RunSequencer() {
  Sequencer sequencer;
  sequencer.Init();
  sequencer.Run();
  // The run record is written after Run, from the final levels and details.
  WriteRunRecord(sequencer);
}

int StationMain() {
  PlaceConsoleWindow(0, 0, 840, 680);
  double version = 0;
  TKM_ReadLibraryConfigS("TKM_LIBRARY_VERSION", &version);  // code ignored: 0 shows
  ConsolePrint("TKM Version = %f\r\n\r\n", version);
  RunSequencer();
  return 0;
}

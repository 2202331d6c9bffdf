// The stop-signal hold on Windows: a console control event (Ctrl-C,
// Ctrl-Break) that comes during a hold is held and ends the process the
// moment the hold ends; outside a hold it ends the process at once.
//
// The event ends the process, so each case runs in a child: this program
// started again with --hold-child=CASE. The child takes a console of its own
// (so that the event it sends to its console reaches nobody else), writes
// what it got through to its standard output, and the parent reads that and
// the exit code.
//
// Wine 8 delivers only Ctrl-C: its console server answers Ctrl-Break with
// "not implemented", so the Ctrl-Break cases skip there, saying so.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/stop_signal_hold.h"
#include "wine_host.h"

namespace {

// The exit code of a process that a console control event ended: the
// hold's own end gives it, and so does Windows's default handler.
constexpr DWORD kControlExit = 0xC000013A;
// Wine's default handler ends the process with 0 instead; the test of the
// event outside a hold (the default handler's work, not the hold's) takes
// that under Wine.
DWORD DefaultHandlerExit() { return RunningUnderWine() ? 0 : kControlExit; }
// Child exit codes of its own (none of them 0).
constexpr int kChildFinished = 7;
constexpr int kChildNoConsole = 3;
constexpr int kChildEventRefused = 4;

void Say(const char* text) {
  fputs(text, stdout);
  fputs("\n", stdout);
  fflush(stdout);
}

// Sends the event to every process of this console: this one alone. Windows
// delivers it on a thread of its own; the caller waits for it to be handled.
bool SendToSelf(DWORD event) {
  if (GenerateConsoleCtrlEvent(event, 0)) return true;
  printf("GenerateConsoleCtrlEvent failed with %lu\n", GetLastError());
  fflush(stdout);
  return false;
}

// The child's side. CASE is "<event>-<when>": event "c" (Ctrl-C) or "break",
// when "held" (during a hold), "outside" (after it) or "none".
int RunChild(const std::string& which) {
  // A console of its own to deliver the event on (the standard handles stay
  // the pipe to the parent).
  FreeConsole();
  if (!AllocConsole()) return kChildNoConsole;
  const DWORD event = which.rfind("c-", 0) == 0 ? CTRL_C_EVENT : CTRL_BREAK_EVENT;
  // A new process group starts with Ctrl-C ignored; the station's own
  // process is not started that way, so the default is put back.
  SetConsoleCtrlHandler(nullptr, FALSE);
  const std::string when = which.substr(which.find('-') + 1);
  if (when == "held") {
    {
      StopSignalHold hold;
      if (!SendToSelf(event)) return kChildEventRefused;
      Sleep(500);  // the handler thread has run by now
      Say("alive at the end of the hold");
    }
    Say("alive after the hold");
  } else if (when == "outside") {
    { StopSignalHold hold; }
    if (!SendToSelf(event)) return kChildEventRefused;
    Sleep(2000);
    Say("alive after the event");
  } else {
    { StopSignalHold hold; }
    Say("alive after the hold");
  }
  return kChildFinished;
}

struct ChildResult {
  bool started = false;
  DWORD exitCode = 0;
  std::string output;
};

ChildResult RunCase(const std::string& which) {
  ChildResult result;
  wchar_t self[MAX_PATH];
  if (GetModuleFileNameW(nullptr, self, MAX_PATH) == 0) return result;
  std::wstring command = L"\"" + std::wstring(self) + L"\" --hold-child=" + std::wstring(which.begin(), which.end());

  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return result;
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = writeEnd;
  startup.hStdError = writeEnd;
  PROCESS_INFORMATION process{};
  result.started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, CREATE_NEW_PROCESS_GROUP,
                                  nullptr, nullptr, &startup, &process) != 0;
  CloseHandle(writeEnd);
  if (result.started) {
    char buffer[256];
    DWORD got = 0;
    while (ReadFile(readEnd, buffer, sizeof buffer, &got, nullptr) && got > 0) result.output.append(buffer, got);
    WaitForSingleObject(process.hProcess, 20000);
    GetExitCodeProcess(process.hProcess, &result.exitCode);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
  CloseHandle(readEnd);
  return result;
}

bool Has(const std::string& text, const char* piece) { return text.find(piece) != std::string::npos; }

// Skips a case the host cannot deliver, saying why.
#define SKIP_IF_NOT_DELIVERED(result, event)                                                              \
  do {                                                                                                    \
    if ((result).exitCode == kChildNoConsole)                                                            \
      GTEST_SKIP() << (RunningUnderWine() ? "Wine" : "Windows") << " gave the child no console";       \
    if ((result).exitCode == kChildEventRefused)                                                         \
      GTEST_SKIP() << (RunningUnderWine() ? "Wine" : "Windows") << " cannot deliver " << (event)         \
                   << " (GenerateConsoleCtrlEvent failed): " << (result).output;                        \
  } while (0)

const char* EventName(const std::string& which) { return which == "c" ? "Ctrl-C" : "Ctrl-Break"; }

class StopSignalHoldEvents : public ::testing::TestWithParam<const char*> {};

// During a hold the event is only remembered: the process lives to the end
// of the hold and ends there, before the code after the hold runs.
TEST_P(StopSignalHoldEvents, EventDuringHoldEndsProcessWhenHoldEnds) {
  ChildResult child = RunCase(std::string(GetParam()) + "-held");
  ASSERT_TRUE(child.started);
  SKIP_IF_NOT_DELIVERED(child, EventName(GetParam()));
  EXPECT_EQ(child.exitCode, kControlExit) << child.output;
  EXPECT_TRUE(Has(child.output, "alive at the end of the hold")) << child.output;
  EXPECT_FALSE(Has(child.output, "alive after the hold")) << child.output;
}

// Outside a hold the default action ends the process at once.
TEST_P(StopSignalHoldEvents, EventOutsideHoldEndsProcessAtOnce) {
  ChildResult child = RunCase(std::string(GetParam()) + "-outside");
  ASSERT_TRUE(child.started);
  SKIP_IF_NOT_DELIVERED(child, EventName(GetParam()));
  EXPECT_EQ(child.exitCode, DefaultHandlerExit()) << child.output;
  EXPECT_FALSE(Has(child.output, "alive after the event")) << child.output;
}

INSTANTIATE_TEST_SUITE_P(Events, StopSignalHoldEvents, ::testing::Values("c", "break"));

// A hold without an event ends nothing.
TEST(StopSignalHold, HoldWithoutEventLetsProcessGoOn) {
  ChildResult child = RunCase("break-none");
  ASSERT_TRUE(child.started);
  SKIP_IF_NOT_DELIVERED(child, "");
  EXPECT_EQ(child.exitCode, static_cast<DWORD>(kChildFinished)) << child.output;
  EXPECT_TRUE(Has(child.output, "alive after the hold")) << child.output;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (strncmp(argv[i], "--hold-child=", 13) == 0) return RunChild(argv[i] + 13);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

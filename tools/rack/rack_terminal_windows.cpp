// The rack's console on Windows.
#include <io.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "rack_terminal.h"

namespace rack_terminal {
namespace {

std::atomic<int> g_stops{0};
std::atomic<int> g_signal{0};
DWORD g_savedMode = 0;
std::atomic<bool> g_keyMode{false};

// The exit code of a console program ended by Ctrl-C.
constexpr UINT kControlExit = 0xC000013A;

// Runs on a thread the system starts for the event; other events, such as logoff, return FALSE and
// go on to the next handler.
BOOL WINAPI OnControl(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
  int none = 0;
  // Stores the event plus one, because CTRL_C_EVENT is 0 and would read as no request yet: Ctrl-C
  // gives 1, Ctrl-Break 2 and close 3.
  g_signal.compare_exchange_strong(none, int(event) + 1);
  g_stops.fetch_add(1);
  // A closed window ends the process when this returns: give the stations
  // the few seconds Windows allows.
  if (event == CTRL_CLOSE_EVENT) Sleep(4000);
  return TRUE;
}

bool IsConsole(DWORD which) {
  DWORD mode;
  return GetConsoleMode(GetStdHandle(which), &mode) != 0;
}

}  // namespace

bool OutputIsTerminal() { return IsConsole(STD_OUTPUT_HANDLE); }
bool InputIsTerminal() { return IsConsole(STD_INPUT_HANDLE); }

int Width() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  // The columns of the visible window, not the width of the screen buffer.
  if (GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info))
    return info.srWindow.Right - info.srWindow.Left + 1;
  return 80;
}

void EnterKeyMode() {
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  if (!GetConsoleMode(input, &g_savedMode)) return;
  // Processed input stays on, so Ctrl-C still reaches OnControl and does not arrive as a key.
  DWORD keys = g_savedMode & ~DWORD(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT);
  if (SetConsoleMode(input, keys)) g_keyMode = true;
}

void Restore() {
  if (g_keyMode.exchange(false)) SetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), g_savedMode);
}

long ReadInput(char* buffer, size_t size) {
  DWORD got = 0;
  if (!ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, DWORD(size), &got, nullptr)) return -1;
  return long(got);
}

void PrepareOutput() {
  HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode;
  // The console draws escape sequences in the rack's output only with virtual terminal processing
  // on; if this fails, the mode is left unchanged.
  if (GetConsoleMode(output, &mode)) SetConsoleMode(output, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

void InstallStopHandlers() { SetConsoleCtrlHandler(OnControl, TRUE); }
int StopCount() { return g_stops.load(); }
int StopSignal() { return g_signal.load(); }

// The kept event is ignored: every stop ends with the Ctrl-C exit code.
void EndAsStopped(int) {
  Restore();
  fflush(stdout);
  fflush(stderr);
  ExitProcess(kControlExit);
}

}  // namespace rack_terminal

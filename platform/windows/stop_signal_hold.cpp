// Holding off Ctrl-C, Ctrl-Break and a closed console window during a flash
// page rewrite (Windows).
//
// A console control handler is installed while at least one hold lives.
// Windows calls it on a thread of its own. Outside a hold it answers FALSE,
// so the next handler (by default: end the process) acts as usual. During a
// hold it remembers the event and waits until the hold ends; the last hold
// to end then ends the process the way the default handler would. For a
// closed window Windows allows the handler only a few seconds before it
// ends the process anyway; a page rewrite takes well under that.
#include <windows.h>

#include <atomic>

#include "platform/stop_signal_hold.h"

namespace {

CRITICAL_SECTION g_lock;
int g_depth = 0;             // live holds (under g_lock)
DWORD g_pending = 0;         // event seen during a hold, plus one; 0: none
bool g_installed = false;    // the handler is registered
HANDLE g_released = nullptr; // set when the last hold ends

void InitLock() {
  static INIT_ONCE once = INIT_ONCE_STATIC_INIT;
  InitOnceExecuteOnce(
      &once,
      [](PINIT_ONCE, PVOID, PVOID*) -> BOOL {
        InitializeCriticalSection(&g_lock);
        g_released = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        return TRUE;
      },
      nullptr, nullptr);
}

// The exit code the default handler gives: STATUS_CONTROL_C_EXIT.
constexpr UINT kControlExit = 0xC000013A;

BOOL WINAPI OnControl(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
  EnterCriticalSection(&g_lock);
  if (g_depth == 0) {
    LeaveCriticalSection(&g_lock);
    return FALSE;
  }
  if (g_pending == 0) g_pending = event + 1;
  LeaveCriticalSection(&g_lock);
  // The hold's end ends the process. For Ctrl-C and Ctrl-Break the event is
  // simply answered; for a closed window returning would let Windows end
  // the process at once, so this thread waits for the hold to end.
  if (event == CTRL_CLOSE_EVENT && g_released != nullptr) WaitForSingleObject(g_released, INFINITE);
  return TRUE;
}

}  // namespace

StopSignalHold::StopSignalHold() {
  InitLock();
  EnterCriticalSection(&g_lock);
  if (!g_installed) g_installed = SetConsoleCtrlHandler(OnControl, TRUE) != 0;
  if (g_depth == 0) ResetEvent(g_released);
  ++g_depth;
  held_ = true;
  LeaveCriticalSection(&g_lock);
}

StopSignalHold::~StopSignalHold() {
  if (!held_) return;
  EnterCriticalSection(&g_lock);
  const bool last = --g_depth == 0;
  const DWORD pending = last ? g_pending : 0;
  if (last) g_pending = 0;
  LeaveCriticalSection(&g_lock);
  if (!last) return;
  if (pending != 0) ExitProcess(kControlExit);
  SetEvent(g_released);
}

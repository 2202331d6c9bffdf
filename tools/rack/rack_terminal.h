// The rack's own console: is it a terminal, its width, keys one at a time,
// and the stop requests (Ctrl-C, SIGTERM, SIGHUP; on Windows the console's
// Ctrl-C, Ctrl-Break and close events).
// POSIX: rack_terminal_posix.cpp; Windows: rack_terminal_windows.cpp.
#pragma once
#include <cstddef>

namespace rack_terminal {

bool OutputIsTerminal();
bool InputIsTerminal();
// Columns of the output terminal (80 when unknown).
int Width();
// Keys arrive one at a time without echo (input a terminal); Restore undoes it.
void EnterKeyMode();
void Restore();
// Blocking read of standard input: bytes read, 0 at its end, -1 on error.
long ReadInput(char* buffer, size_t size);
// Output as the terminal takes it (Windows: escape sequences switched on).
void PrepareOutput();

// Stop requests are counted; the first one's signal is kept.
void InstallStopHandlers();
int StopCount();
int StopSignal();
// Ends the rack the way the stop request would have ended it (the shell
// sees the signal's usual status, 128 + its number; Windows: the Ctrl-C
// exit code).
[[noreturn]] void EndAsStopped(int signal);

}  // namespace rack_terminal

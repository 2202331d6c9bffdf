// Holding off the signals that stop the program while a write to the
// device's flash is in progress.
//
// The station erases a flash page and writes it again in one sequence (a
// record, the calibration block, the calibration log). Ended half-way, the
// device keeps an erased or half-written page for good. While a
// StopSignalHold lives, SIGINT (Ctrl-C), SIGTERM and SIGHUP (a closed
// terminal) stay pending; when the last hold ends, a pending one takes
// effect at once with its usual action (by default the program ends).
// Outside a hold nothing changes.
//
// Holds nest. They apply to the calling thread (the station has one).
// The POSIX build blocks the signals with pthread_sigmask. The Windows build
// (windows/stop_signal_hold.cpp) installs a console control handler: while
// held it answers TRUE and remembers the event (Ctrl-C, Ctrl-Break, close),
// and when the hold ends it ends the process the way the default handler
// would.
#pragma once
#ifndef _WIN32
#include <signal.h>
#endif

class StopSignalHold {
 public:
  StopSignalHold();
  ~StopSignalHold();
  StopSignalHold(const StopSignalHold&) = delete;
  StopSignalHold& operator=(const StopSignalHold&) = delete;

 private:
  bool held_ = false;
#ifndef _WIN32
  sigset_t previous_;  // the thread's mask before the hold, restored at its end
#endif
};

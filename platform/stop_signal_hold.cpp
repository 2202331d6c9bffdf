#include "platform/stop_signal_hold.h"

#include <pthread.h>

StopSignalHold::StopSignalHold() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGHUP);
  held_ = pthread_sigmask(SIG_BLOCK, &stop, &previous_) == 0;
}

StopSignalHold::~StopSignalHold() {
  // A signal that arrived meanwhile is delivered here, before this returns.
  if (held_) pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

/*
 * Handles the rack's console on POSIX. Handlers for SIGINT, SIGTERM and SIGHUP only count requests
 * and keep the first signal, in atomics that other threads read. Key mode switches the terminal
 * settings and saves the old ones for Restore. EndAsStopped puts the terminal back before the
 * process dies by the kept signal.
 */
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "rack_terminal.h"

namespace rack_terminal {
namespace {

std::atomic<int> g_stops{0};
std::atomic<int> g_signal{0};
termios g_saved{};
std::atomic<bool> g_keyMode{false};

// Keeps only the first signal: after SIGINT and then SIGTERM, StopSignal stays SIGINT while
// StopCount is 2.
void OnStop(int signal) {
  int none = 0;
  g_signal.compare_exchange_strong(none, signal);
  g_stops.fetch_add(1);
}

}  // namespace

bool OutputIsTerminal() { return isatty(STDOUT_FILENO) == 1; }
bool InputIsTerminal() { return isatty(STDIN_FILENO) == 1; }

int Width() {
  winsize size{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

void EnterKeyMode() {
  if (!InputIsTerminal() || tcgetattr(STDIN_FILENO, &g_saved) != 0) return;
  termios keys = g_saved;
  // Keys without Enter and without echo; Ctrl-C still raises SIGINT.
  keys.c_lflag &= tcflag_t(~(ICANON | ECHO));
  // VMIN 1 and VTIME 0 make each read return as soon as one byte is typed.
  keys.c_cc[VMIN] = 1;
  keys.c_cc[VTIME] = 0;
  // The flag is set only when the change took, so Restore never writes back settings that were not
  // saved.
  if (tcsetattr(STDIN_FILENO, TCSANOW, &keys) == 0) g_keyMode = true;
}

void Restore() {
  if (g_keyMode.exchange(false)) tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
}

long ReadInput(char* buffer, size_t size) {
  ssize_t got;
  do got = read(STDIN_FILENO, buffer, size);
  while (got < 0 && errno == EINTR);
  return long(got);
}

void PrepareOutput() {}

void InstallStopHandlers() {
  struct sigaction action {};
  action.sa_handler = OnStop;
  sigemptyset(&action.sa_mask);
  // Restarted reads: the key reader blocks in read().
  action.sa_flags = SA_RESTART;
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &action, nullptr);
  // A station's console pipe closed under a write is an error there, not a death here.
  signal(SIGPIPE, SIG_IGN);
}

int StopCount() { return g_stops.load(); }
int StopSignal() { return g_signal.load(); }

void EndAsStopped(int signal) {
  Restore();
  fflush(stdout);
  fflush(stderr);
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  // The default action is put back and the signal unblocked so that raise ends the process by it;
  // _exit runs only if raise returns, so SIGTERM (15) would give 143.
  sigaction(signal, &action, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  raise(signal);
  _exit(128 + signal);
}

}  // namespace rack_terminal

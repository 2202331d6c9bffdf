/*
 * Runs one station on POSIX with fork and execve. Start builds the environment and arguments
 * before forking, then learns whether the child reached the program through a second close-on-exec
 * pipe: it stays empty when execve succeeds and carries a step and an errno when it fails. Read
 * drains the one pipe that takes both the station's standard output and its error output. Wait,
 * called after Read's end, first waits without reaping and then reaps under lock_, the lock Signal
 * takes, so Stop and Kill from other threads never signal a pid that has been reaped.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <cstring>
#include <vector>

#include "rack_file.h"
#include "station_process.h"

extern char** environ;

bool StationExit::Stopped() const { return signaled && (signal == SIGINT || signal == SIGTERM || signal == SIGHUP); }

std::string StationExit::Describe() const {
  if (!signaled) return "exit code " + std::to_string(code);
  // sigabbrev_np gives the name without its SIG prefix, e.g. "KILL"; for a number it does not know
  // it gives null, shown as "signal N".
  const char* name = sigabbrev_np(signal);
  return name != nullptr ? std::string("SIG") + name : "signal " + std::to_string(signal);
}

// Only the pipe is closed; the process is neither signalled nor reaped here.
StationProcess::~StationProcess() {
  if (output_ >= 0) close(output_);
}

bool StationProcess::Start(const std::string& program, const std::string& folder,
                           const std::map<std::string, std::string>& settings, std::string* error) {
  // Everything the child needs is made before fork: after it, the child of a
  // threaded program may only make async-signal-safe calls.
  std::vector<std::string> env;
  const std::vector<std::string>& names = StationSettingNames();
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    // The name is the text before the first '='; an entry without '=' is its own name.
    std::string name = entry.substr(0, entry.find('='));
    bool station = false;
    for (const std::string& n : names) station = station || n == name;
    if (!station) env.push_back(entry);
  }
  for (const auto& [name, value] : settings) env.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string argv0 = program;
  char* argv[] = {argv0.data(), nullptr};

  // The copies that dup2 places on 1 and 2 stay open in the station, while the report's write end
  // closes at execve, and that close is what ends the parent's read below.
  int out[2], report[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + strerror(errno);
    return false;
  }
  if (pipe2(report, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + strerror(errno);
    close(out[0]);
    close(out[1]);
    return false;
  }
  int input = open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
#ifdef __linux__
    // If the rack died before prctl took effect, the child already has another parent, so it ends
    // instead of running unwatched.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);
#endif
    sigset_t none;
    sigemptyset(&none);
    // A blocked mask and ignored dispositions survive execve, so without this the rack's blocked
    // signals and its ignored SIGPIPE would carry into the station.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT}) signal(s, SIG_DFL);
    int step = 1, failed = 0;
    if (chdir(folder.c_str()) != 0 || input < 0 || dup2(input, 0) < 0 || dup2(out[1], 1) < 0 || dup2(out[1], 2) < 0) {
      failed = errno;
    } else {
      step = 2;
      execve(argv[0], argv, envp.data());
      failed = errno;
    }
    // Tells the rack why: 1 the folder or descriptors, 2 the program.
    int why[2] = {step, failed};
    ssize_t ignored = write(report[1], why, sizeof why);
    (void)ignored;
    _exit(127);
  }
  // Saved before the closes below can change errno.
  int forkError = errno;
  // The parent's copies of the write ends must close, or its reads of both pipes would never reach
  // their end.
  close(out[1]);
  close(report[1]);
  if (input >= 0) close(input);
  if (pid < 0) {
    close(out[0]);
    close(report[0]);
    *error = std::string("fork: ") + strerror(forkError);
    return false;
  }
  setpgid(pid, pid);  // also here, so that a stop right after Start reaches the group
  int why[2] = {0, 0};
  ssize_t got;
  do got = read(report[0], why, sizeof why);
  while (got < 0 && errno == EINTR);
  close(report[0]);
  // A full report means the child failed; it is reaped here, and the step picks the message, so
  // {2, ENOENT} gives "cannot run PROGRAM: No such file or directory". A read of 0 means execve
  // succeeded.
  if (got == ssize_t(sizeof why)) {
    waitpid(pid, nullptr, 0);
    close(out[0]);
    *error = (why[0] == 2 ? "cannot run " + program : "cannot enter " + folder) + ": " + strerror(why[1]);
    return false;
  }
  pid_ = pid;
  output_ = out[0];
  return true;
}

long StationProcess::Read(char* buffer, size_t size) {
  ssize_t got;
  do got = read(output_, buffer, size);
  while (got < 0 && errno == EINTR);
  return long(got);
}

StationExit StationProcess::Wait() {
  // Waits without reaping first, so that the pid stays the station's while
  // Stop or Kill may still signal it.
  siginfo_t info{};
  while (waitid(P_PID, id_t(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  std::lock_guard<std::mutex> guard(lock_);
  int status = 0;
  rusage usage{};
  while (wait4(pid_, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  waited_ = true;
  StationExit exit;
  // Example: user time of 1 s 500000 µs and system time of 0 s 250000 µs give 1 + 0.75 = 1.75
  // seconds.
  exit.cpuSeconds = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                    double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  if (WIFSIGNALED(status)) {
    exit.signaled = true;
    exit.signal = WTERMSIG(status);
  } else {
    exit.code = WEXITSTATUS(status);
  }
  return exit;
}

void StationProcess::Signal(bool kill) {
  std::lock_guard<std::mutex> guard(lock_);
  // The group is signalled first; if that fails, as it can before the group exists, the station
  // itself is signalled.
  if (waited_ || pid_ <= 0) return;
  // The whole group: the station and anything it started.
  if (::kill(-pid_, kill ? SIGKILL : SIGTERM) != 0) ::kill(pid_, kill ? SIGKILL : SIGTERM);
}

void StationProcess::Stop() { Signal(false); }
void StationProcess::Kill() { Signal(true); }

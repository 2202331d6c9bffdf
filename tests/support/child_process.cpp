/*
 * Starts programs for tests, each in its own process group, with a chosen environment, working
 * directory and redirected standard streams, and tracks how they exit; it also provides temporary
 * directories, file helpers, a line-waiting poll and a free loopback port. Start forks and learns
 * of a failed exec through a close-on-exec pipe. Running polls waitpid without blocking, and Reap
 * records the exit code and run time; Wait, Stop and WaitForLine all build on these two. exitCode_
 * stays -1 until Reap runs, and after that every call treats the child as ended without waiting on
 * it again.
 */
#include "support/child_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace {

// Uses the steady clock, so timeouts and Seconds() are not affected by changes to the wall clock.
double MonotonicSeconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Opens path onto descriptor target in the child (before exec).
void Redirect(const std::string& path, int flags, int target) {
  int fd = open(path.c_str(), flags, 0644);
  // Runs only in the forked child: exit code 126 marks a file or directory that could not be
  // opened, which keeps it apart from 127, the code for a failed exec.
  if (fd < 0) _exit(126);
  if (fd != target) {
    dup2(fd, target);
    close(fd);
  }
}

}  // namespace

TempDir::TempDir(const std::string& prefix) {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. Example: prefix "tktest" with TMPDIR unset gives
  // "/tmp/tktest.XXXXXX", and mkdtemp replaces the six X's.
  std::string pattern = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/" + prefix + ".XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  // On failure root_ stays empty, so Root() returns "" and the destructor removes nothing.
  if (mkdtemp(buffer.data()) != nullptr) root_ = buffer.data();
}

TempDir::~TempDir() {
  if (root_.empty()) return;
  std::error_code ignored;
  // The error_code overload swallows removal failures instead of throwing from a destructor.
  std::filesystem::remove_all(root_, ignored);
}

ChildProcess::~ChildProcess() { Stop(2000); }

bool ChildProcess::Start(const ChildOptions& options) {
  if (options.argv.empty()) return false;
  // Everything the child needs is built before the fork.
  std::vector<std::string> env;
  // Copies the test's environment, leaving out any name that options.env sets, then appends
  // options.env, so a given entry replaces the inherited one instead of duplicating it. Example:
  // "PATH=/x" in options.env drops the inherited PATH entry.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const std::string& add : options.env) replaced = replaced || add.substr(0, add.find('=')) == name;
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), options.env.begin(), options.env.end());
  std::vector<char*> envp;
  // These char* pointers point into env and args, which stay alive through the fork, so the
  // child's copy of memory keeps them valid for execve.
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = options.argv;
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string in = options.stdinPath.empty() ? "/dev/null" : options.stdinPath;
  std::string out = options.outPath.empty() ? "/dev/null" : options.outPath;
  // An empty errPath makes err equal to out; the child detects this by comparing the strings and
  // dup2's fd 1, so both streams share one file offset.
  std::string err = options.errPath.empty() ? out : options.errPath;

  // A pipe closed on exec tells the parent whether the exec succeeded.
  int status[2];
  if (pipe2(status, O_CLOEXEC) != 0) return false;
  // The start time is taken before the fork, so Seconds() covers the child's whole life.
  startSeconds_ = MonotonicSeconds();
  pid_t pid = fork();
  if (pid < 0) {
    close(status[0]);
    close(status[1]);
    return false;
  }
  if (pid == 0) {
    // The child leads a new process group, so Signal and Stop, which use -pid, reach its
    // descendants too.
    setpgid(0, 0);
    signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    // Ignored signals and the blocked-signal mask survive exec, so SIGPIPE is reset to its default
    // and the mask is emptied before the program starts.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    Redirect(in, O_RDONLY, 0);
    Redirect(out, O_WRONLY | O_CREAT | O_APPEND, 1);
    if (err == out) {
      dup2(1, 2);
    } else {
      Redirect(err, O_WRONLY | O_CREAT | O_APPEND, 2);
    }
    // execve does not search PATH, so argv[0] must be a path to the program.
    execve(argv[0], argv.data(), envp.data());
    int error = errno;
    // Reached only when execve failed; the errno goes through the pipe. When exec succeeds, the
    // close-on-exec write end disappears and the parent's read sees end of file.
    ssize_t ignored = write(status[1], &error, sizeof error);
    (void)ignored;
    _exit(127);
  }
  setpgid(pid, pid);  // also here, so that a signal sent at once reaches the group
  close(status[1]);
  int error = 0;
  // Blocks until the exec succeeds (read returns 0) or fails (read returns sizeof error).
  ssize_t n = read(status[0], &error, sizeof error);
  close(status[0]);
  pid_ = pid;
  exitCode_ = -1;
  if (n == static_cast<ssize_t>(sizeof error)) {
    // The failed child exits with 127; waiting here reaps it, and resetting pid_ makes Running and
    // Stop see nothing to do.
    Wait(5000);
    pid_ = -1;
    return false;
  }
  return true;
}

void ChildProcess::Reap(int status) {
  seconds_ = MonotonicSeconds() - startSeconds_;
  // Example: a child killed by SIGTERM (15) gets 143; a status that is neither an exit nor a
  // signal gets 255.
  if (WIFEXITED(status)) exitCode_ = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) exitCode_ = 128 + WTERMSIG(status);
  else exitCode_ = 255;
}

bool ChildProcess::Running() {
  // Once the child is reaped, exitCode_ >= 0 returns early, so waitpid is never called again for
  // that pid.
  if (pid_ <= 0 || exitCode_ >= 0) return false;
  int status = 0;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    Reap(status);
    return false;
  }
  // r == 0 means the child still runs; -1 counts as not running but sets no exit code.
  return r == 0;
}

bool ChildProcess::Wait(int timeoutMs) {
  double end = MonotonicSeconds() + timeoutMs / 1000.0;
  for (;;) {
    // Ended means reaped or never started. Polling every 20 ms means the wait can overrun
    // timeoutMs by up to one sleep.
    if (!Running()) return exitCode_ >= 0 || pid_ <= 0;
    if (MonotonicSeconds() >= end) return false;
    SleepMs(20);
  }
}

void ChildProcess::Signal(int signal) {
  // A negative pid sends the signal to the whole process group.
  if (pid_ > 0 && exitCode_ < 0) kill(-pid_, signal);
}

bool ChildProcess::Stop(int timeoutMs) {
  if (!Running()) return true;
  Signal(SIGTERM);
  if (Wait(timeoutMs)) return true;
  // SIGKILL cannot be caught, so the blocking waitpid that follows returns; the result is still
  // false because SIGTERM alone did not end the child.
  kill(-pid_, SIGKILL);
  int status = 0;
  if (waitpid(pid_, &status, 0) == pid_) Reap(status);
  return false;
}

std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  // A file that cannot be opened gives an empty string.
  text << in.rdbuf();
  return text.str();
}

void WriteFileText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string WaitForLine(const std::string& path, const std::string& needle, int timeoutMs, ChildProcess* child) {
  double end = MonotonicSeconds() + timeoutMs / 1000.0;
  for (;;) {
    // The whole file is reread on each 20 ms round, so any line written since the last round is
    // found.
    std::istringstream lines(ReadFileText(path));
    std::string line;
    while (std::getline(lines, line))
      if (line.find(needle) != std::string::npos) return line;
    if (MonotonicSeconds() >= end) return "";
    // When a child is given and has ended, the wait stops at once instead of running until the
    // timeout.
    if (child != nullptr && !child->Running()) {
      // One more look: the line may have come just before the exit.
      std::istringstream last(ReadFileText(path));
      while (std::getline(last, line))
        if (line.find(needle) != std::string::npos) return line;
      return "";
    }
    SleepMs(20);
  }
}

int UnusedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // Returns 1 when the socket cannot be created, bound or named.
  if (fd < 0) return 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free ephemeral port, and getsockname reads back which one;
  // closing the socket releases the port again.
  address.sin_port = 0;
  socklen_t size = sizeof address;
  int port = 1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
    port = ntohs(address.sin_port);
  close(fd);
  return port;
}

// Programs started as child processes, for tests that drive the built
// programs as a user would.
//
//   ChildProcess bench;
//   bench.Start({.argv = {BinPath("bench/tktest-bench"), "--device.usb_port=0"},
//                .outPath = dir.Path("bench.out")});
//   std::string line = WaitForLine(dir.Path("bench.out"), "ready", 10000, &bench);
//   ...
//   bench.Stop(10000);  // SIGTERM, then SIGKILL if it has not ended
//
// Each child leads a process group of its own; signals and kills go to the
// whole group, and the destructor kills what is left, so that a failing test
// leaves nothing running.
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

// A directory of its own under $TMPDIR (or /tmp), removed with everything
// in it when destroyed.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "tktest");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Root() const { return root_; }
  std::string Path(const std::string& name) const { return root_ + "/" + name; }

 private:
  std::string root_;
};

// Fields left out of a designated initializer keep their empty defaults.
struct ChildOptions {
  std::vector<std::string> argv = {};  // argv[0] is the program's path
  std::vector<std::string> env = {};   // "NAME=value" added to (or replacing in) the test's environment
  std::string cwd = {};                // empty: the test's working directory
  std::string stdinPath = {};          // empty: /dev/null
  std::string outPath = {};            // empty: /dev/null
  std::string errPath = {};            // empty: the same file as outPath
};

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // False (and nothing running) when the program could not be started.
  bool Start(const ChildOptions& options);
  pid_t Pid() const { return pid_; }
  bool Running();
  // Waits at most timeoutMs for the exit; true when it ended.
  bool Wait(int timeoutMs);
  // Exit code, or 128 + signal number; -1 while running or never started.
  int ExitCode() const { return exitCode_; }
  double Seconds() const { return seconds_; }  // start to exit
  // Sends a signal to the child's process group.
  void Signal(int signal);
  // SIGTERM, up to timeoutMs for the exit, then SIGKILL to the group. True
  // when it had ended or ended on the SIGTERM.
  bool Stop(int timeoutMs);

 private:
  void Reap(int status);
  pid_t pid_ = -1;
  int exitCode_ = -1;
  double startSeconds_ = 0;
  double seconds_ = 0;
};

// The file's text ("" when it cannot be read).
std::string ReadFileText(const std::string& path);
void WriteFileText(const std::string& path, const std::string& text);

// Waits up to timeoutMs for a line of the file containing `needle`; returns
// that line, or "" on time-out or when `child` (if given) has ended first.
std::string WaitForLine(const std::string& path, const std::string& needle, int timeoutMs,
                        ChildProcess* child = nullptr);

// A TCP port on 127.0.0.1 that nothing listens on (bound, then released).
int UnusedPort();

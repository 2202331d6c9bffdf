// The rack as an operator sees it: the program on a real pseudo-terminal,
// and what its output draws there (a small terminal: lines, carriage
// return, line feed, cursor up, clear line).
#pragma once
#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class PtyProgram {
 public:
  PtyProgram() = default;
  ~PtyProgram();
  // Starts argv on a new terminal of `columns` columns; env entries are added.
  bool Start(const std::vector<std::string>& argv, const std::vector<std::string>& env, int columns = 150);
  void Type(const std::string& keys);
  std::string Output();  // everything drawn so far
  // Waits up to timeoutMs for the exit; the raw wait status in *status.
  bool Wait(int timeoutMs, int* status);
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int master_ = -1;
  bool reaped_ = false;
  std::mutex lock_;
  std::string output_;
  std::thread reader_;
};

// The screen after `output`: one text per line, trailing blanks removed.
std::vector<std::string> Screen(const std::string& output);
// The screen's line that starts with `prefix` ("" when none).
std::string ScreenLine(const std::vector<std::string>& screen, const std::string& prefix);

// Waits up to timeoutMs until `done` holds for the program's screen.
template <typename Done>
bool WaitForScreen(PtyProgram& program, int timeoutMs, Done done) {
  for (int waited = 0; waited < timeoutMs; waited += 50) {
    if (done(Screen(program.Output()))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done(Screen(program.Output()));
}

// The pids of a process's children (Linux /proc).
std::vector<pid_t> ChildrenOf(pid_t pid);

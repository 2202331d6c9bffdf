// One run of the station program as a child process: its working folder,
// its settings as environment, standard input at end (the final key), its
// standard output and error into one pipe that the rack reads.
//
// POSIX (station_process_posix.cpp): the station leads a process group of
// its own, so that a Ctrl-C at the rack's terminal reaches the rack only
// and the rack stops each station itself; on Linux it also gets SIGTERM
// when the rack dies. Windows (station_process_windows.cpp): a new process
// group on the rack's console; stopping it is a Ctrl-Break.
#pragma once
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

struct StationExit {
  bool signaled = false;  // POSIX: ended by a signal
  int code = 0;           // exit code (Windows: the process's exit code)
  int signal = 0;         // POSIX: the signal
  double cpuSeconds = 0;  // the station's processor time (user + system)
  // The station ended through its own stop handling (SIGINT, SIGTERM,
  // SIGHUP; on Windows the Ctrl-C / Ctrl-Break exit code).
  bool Stopped() const;
  // "exit code 1", "SIGKILL", "SIGSEGV", "exit code 0xC0000005", ...
  std::string Describe() const;
};

class StationProcess {
 public:
  StationProcess() = default;
  ~StationProcess();
  StationProcess(const StationProcess&) = delete;
  StationProcess& operator=(const StationProcess&) = delete;

  // Starts `program` in `folder` with the rack's environment less every
  // station setting, plus `settings`. False with *error when it cannot run.
  bool Start(const std::string& program, const std::string& folder,
             const std::map<std::string, std::string>& settings, std::string* error);
  // Blocks for console output: bytes read, 0 at its end (the station ended
  // or closed it), -1 on a read error.
  long Read(char* buffer, size_t size);
  // After Read's end: waits for the station's exit.
  StationExit Wait();
  // The station's own stop handling (SIGTERM / Ctrl-Break); it finishes a
  // flash page it is writing first. Nothing once it has been waited for.
  void Stop();
  // Ends it at once (SIGKILL / TerminateProcess).
  void Kill();

 private:
  void Signal(bool kill);
  std::mutex lock_;
  bool waited_ = false;  // under lock_: the process is gone
#ifdef _WIN32
  void* process_ = nullptr;
  void* output_ = nullptr;
  unsigned long id_ = 0;
#else
  int pid_ = -1;
  int output_ = -1;
#endif
};

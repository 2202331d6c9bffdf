/*
 * Runs a program on a new pseudo-terminal and replays what it draws. Start forks the program under
 * forkpty and starts a reader thread. That thread appends everything read from the master side to
 * output_ under lock_. Type writes keystrokes to the master, Output copies the buffer, and Wait
 * polls waitpid. The destructor kills an unreaped child, joins the reader and closes the master,
 * so Start must have succeeded before the other calls. Screen turns captured output into lines
 * with a small terminal model, ScreenLine picks one of them, and ChildrenOf lists a process's
 * children from /proc.
 */
#include "rack_pty.h"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <fstream>

// The reader leaves its loop only when read returns 0 or an error. So the child is killed and
// reaped here before the join.
PtyProgram::~PtyProgram() {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    int status;
    Wait(5000, &status);
  }
  if (reader_.joinable()) reader_.join();
  if (master_ >= 0) close(master_);
}

// The strings are copied because execve needs non-const char* pointers into storage that lives
// until the exec.
bool PtyProgram::Start(const std::vector<std::string>& argv, const std::vector<std::string>& env, int columns) {
  std::vector<std::string> args = argv;
  std::vector<char*> cargs;
  for (std::string& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  // The environment is made before the fork: the child of a threaded test
  // only calls exec.
  std::vector<std::string> entries;
  // Any inherited TERM is dropped and TERM=xterm is set. The caller's entries are appended after
  // it.
  for (char** e = environ; *e != nullptr; ++e)
    if (std::string(*e).rfind("TERM=", 0) != 0) entries.push_back(*e);
  entries.push_back("TERM=xterm");
  entries.insert(entries.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (std::string& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  winsize size{};
  size.ws_col = (unsigned short)columns;
  size.ws_row = 50;
  // master_ receives the master side. The child runs with the new terminal as its standard input
  // and output, sized `columns` by 50 rows.
  pid_t pid = forkpty(&master_, nullptr, nullptr, &size);
  if (pid < 0) return false;
  if (pid == 0) {
    // execve does no PATH search, so argv[0] must be a path. Exit status 127 marks a failed exec.
    execve(cargs[0], cargs.data(), envp.data());
    _exit(127);
  }
  pid_ = pid;
  reader_ = std::thread([this] {
    char buffer[4096];
    for (;;) {
      ssize_t got = read(master_, buffer, sizeof buffer);
      if (got <= 0) break;  // EIO once the program and its terminal are gone
      std::lock_guard<std::mutex> guard(lock_);
      output_.append(buffer, size_t(got));
    }
  });
  return true;
}

void PtyProgram::Type(const std::string& keys) {
  ssize_t written = write(master_, keys.data(), keys.size());
  (void)written;
}

std::string PtyProgram::Output() {
  std::lock_guard<std::mutex> guard(lock_);
  return output_;
}

// Polls every 20 ms for timeoutMs/20 + 1 tries, so 5000 gives 251 tries. Even 0 makes one try.
bool PtyProgram::Wait(int timeoutMs, int* status) {
  for (int waited = 0; waited <= timeoutMs; waited += 20) {
    pid_t done = waitpid(pid_, status, WNOHANG);
    if (done == pid_) {
      reaped_ = true;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Only ESC [ digits followed by a letter is read as a sequence. 'A' moves up by the number, where
// 0 or no number means 1, and stops at row 0; the column is kept. "2K" empties the current line,
// and other such sequences are dropped. Ordinary characters overwrite at the cursor, so "abc\rxy"
// gives "xyc".
std::vector<std::string> Screen(const std::string& output) {
  std::vector<std::string> lines(1);
  size_t row = 0, column = 0;
  for (size_t i = 0; i < output.size(); ++i) {
    char c = output[i];
    if (c == '\x1b' && i + 1 < output.size() && output[i + 1] == '[') {
      size_t j = i + 2;
      int number = 0;
      while (j < output.size() && std::isdigit((unsigned char)output[j])) number = number * 10 + (output[j++] - '0');
      // A sequence cut off at the end of the captured output ends the replay.
      if (j >= output.size()) break;
      if (output[j] == 'A') row = row >= size_t(std::max(number, 1)) ? row - size_t(std::max(number, 1)) : 0;
      if (output[j] == 'K' && number == 2) lines[row].clear();
      i = j;
    } else if (c == '\r') {
      column = 0;
    } else if (c == '\n') {
      ++row;
      column = 0;  // the terminal's output processing turns LF into CR LF
      if (row >= lines.size()) lines.resize(row + 1);
    } else {
      // A write past the end of the line pads the gap with spaces first.
      if (lines[row].size() <= column) lines[row].resize(column + 1, ' ');
      lines[row][column++] = c;
    }
  }
  for (std::string& line : lines)
    while (!line.empty() && line.back() == ' ') line.pop_back();
  return lines;
}

std::string ScreenLine(const std::vector<std::string>& screen, const std::string& prefix) {
  for (const std::string& line : screen)
    if (line.rfind(prefix, 0) == 0) return line;
  return "";
}

// Each thread has its own children file, so the lists of all threads are joined. The result is
// empty when the process is gone.
std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> children;
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return children;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream in(tasks + "/" + entry->d_name + "/children");
    pid_t child;
    while (in >> child) children.push_back(child);
  }
  closedir(dir);
  return children;
}

// CommandOutput (command_output.h).
#include "support/command_output.h"

#include <sys/wait.h>

#include <cstdio>

std::string CommandOutput(const std::string& command, int* exitCode) {
  std::string output;
  *exitCode = -1;
  // Appending 2>&1 merges stderr into the captured output. exitCode stays -1 when popen fails or
  // when the shell did not exit normally, for example when it was killed by a signal.
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return output;
  char chunk[4096];
  size_t got;
  while ((got = fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, got);
  int status = pclose(pipe);
  *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return output;
}

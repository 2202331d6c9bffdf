// The station program as a process: version line, report, final key.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct Result {
  int exitCode = -1;
  std::string out;
};

Result RunStation(const std::string& input) {
  // No device answers here: the library's USB endpoint points at a closed port.
  std::string command = "cd " + std::string(TKTEST_BIN_DIR) +
                        " && TKM_USB_ENDPOINT=127.0.0.1:1 TKTEST_RECORD_DIR=off " + "printf '" + input + "' | " +
                        std::string(TKTEST_BIN_DIR) + "/station/tktest";
  Result r;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return r;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) r.out.append(buffer, n);
  int status = pclose(pipe);
  if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
  return r;
}

TEST(StationProgram, PrintsVersionAndReportThenWaitsForTheKey) {
  for (const std::string input : {"\\n", ""}) {  // Enter, and end of input
    Result r = RunStation(input);
    EXPECT_EQ(0, r.exitCode);
    EXPECT_EQ(0u, r.out.find("TKM Version = 1.010000\r\n\r\n"));
    // The last report holds all 32 rows and ends before the key prompt.
    size_t last = r.out.rfind("-TEST-                      -RESULT-    -DETAILS-\r\n");
    ASSERT_NE(std::string::npos, last);
    std::string report = r.out.substr(last);
    int rows = 0;
    for (size_t p = report.find("\r\n "); p != std::string::npos; p = report.find("\r\n ", p + 1)) ++rows;
    EXPECT_EQ(32, rows);
    EXPECT_NE(std::string::npos, r.out.find("Overall Result:           ** Failed **"));
    EXPECT_EQ(r.out.size() - strlen("Press Enter key to contine"), r.out.rfind("Press Enter key to contine"));
  }
}

// Started with a pipe on standard input that stays open: after the report
// and the prompt it waits, and the Enter key ends it with 0.
TEST(StationProgram, WaitsForEnterBeforeItExits) {
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[1]);
    close(out[0]);
    if (chdir(TKTEST_BIN_DIR) != 0) _exit(126);
    setenv("TKM_USB_ENDPOINT", "127.0.0.1:1", 1);
    setenv("TKTEST_RECORD_DIR", "off", 1);  // no records in the build folder
    execl(TKTEST_BIN_DIR "/station/tktest", "tktest", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  const std::string prompt = "Press Enter key to contine";
  std::string text;
  char buffer[4096];
  while (text.size() < prompt.size() || text.compare(text.size() - prompt.size(), prompt.size(), prompt) != 0) {
    pollfd p{out[0], POLLIN, 0};
    ASSERT_GT(poll(&p, 1, 60000), 0) << "no prompt: " << text;
    ssize_t n = read(out[0], buffer, sizeof buffer);
    ASSERT_GT(n, 0) << "output ended before the prompt: " << text;
    text.append(buffer, static_cast<size_t>(n));
  }
  usleep(200 * 1000);
  int status = 0;
  EXPECT_EQ(0, waitpid(pid, &status, WNOHANG)) << "exited without waiting for the key";
  ASSERT_EQ(1, write(in[1], "\n", 1));
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  close(in[1]);
  close(out[0]);
}

}  // namespace

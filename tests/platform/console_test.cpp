// Bounded formatting and copying.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/console.h"

namespace {

TEST(FormatText, FormatsCutsAndAlwaysTerminates) {
  char buffer[8];
  memset(buffer, 'z', sizeof buffer);
  EXPECT_EQ(4, FormatText(buffer, sizeof buffer, "%0.02f", 1.2));
  EXPECT_STREQ("1.20", buffer);
  EXPECT_EQ(7, FormatText(buffer, sizeof buffer, "%s", "0123456789"));
  EXPECT_STREQ("0123456", buffer);
  EXPECT_EQ(-1, FormatText(buffer, 0, "%s", "x"));
  EXPECT_EQ(-1, FormatText(nullptr, 8, "%s", "x"));
  // A formatting error (a wide character the C locale cannot write) gives
  // -1 and an empty, terminated text.
  memset(buffer, 'z', sizeof buffer);
  EXPECT_EQ(-1, FormatText(buffer, sizeof buffer, "%ls", L"\u20AC"));
  EXPECT_STREQ("", buffer);
}

class Capture : public ConsoleSink {
 public:
  void Write(const char* text, size_t length) override { out.append(text, length); }
  std::string out;
};

// The window sequences go out only when standard output is a terminal.
TEST(ConsoleWindow, PlacedOnlyOnATerminal) {
  Capture capture;
  SetConsoleSink(&capture);
  int saved = dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  int master = -1, slave = -1;
  ASSERT_EQ(0, openpty(&master, &slave, nullptr, nullptr, nullptr));
  dup2(slave, STDOUT_FILENO);
  PlaceConsoleWindow(0, 0, 840, 680);
  std::string onTerminal = capture.out;
  capture.out.clear();
  int devNull = open("/dev/null", O_WRONLY);
  dup2(devNull, STDOUT_FILENO);
  PlaceConsoleWindow(0, 0, 840, 680);
  dup2(saved, STDOUT_FILENO);
  SetConsoleSink(nullptr);
  close(saved);
  close(devNull);
  close(slave);
  close(master);
  EXPECT_EQ("\x1b[3;0;0t\x1b[4;680;840t", onTerminal);
  EXPECT_EQ("", capture.out);
}

TEST(CopyText, BoundedCopyAndAppend) {
  char buffer[6];
  EXPECT_EQ(5u, CopyText(buffer, sizeof buffer, "abcdefgh"));
  EXPECT_STREQ("abcde", buffer);
  CopyText(buffer, sizeof buffer, "ab");
  EXPECT_EQ(5u, AppendText(buffer, sizeof buffer, "cdefg"));
  EXPECT_STREQ("abcde", buffer);
  // An unterminated destination is cut at its bound, never read past it.
  memset(buffer, 'q', sizeof buffer);
  EXPECT_EQ(5u, AppendText(buffer, sizeof buffer, "x"));
  EXPECT_EQ('\0', buffer[5]);
}

// Hooks run before time moves (a peer takes what it was asked at the time
// it was asked) and after (what fell due during the sleep is done when the
// sleeper wakes).
TEST(VirtualClock, SleepsMoveTimeAndRunSettleHooksBeforeAndAfter) {
  VirtualClock clock(1'000'000);
  std::vector<int64_t> seenAtHook;
  clock.AddSettleHook([&] { seenAtHook.push_back(clock.NowMs()); });
  SetClock(&clock);
  SleepMs(2500);
  SetClock(nullptr);
  EXPECT_EQ(seenAtHook, (std::vector<int64_t>{1'000'000, 1'002'500}));
  EXPECT_EQ(1'002'500, clock.NowMs());
  EXPECT_EQ(1'002, clock.NowSeconds());
  EXPECT_EQ(2500, clock.SleptMs());
}

}  // namespace

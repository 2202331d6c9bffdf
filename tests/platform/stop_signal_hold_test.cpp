// Stop signals held during a flash write sequence: each runs in a child
// process on its default action, so "held" and "acted on" are what the
// process really does.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/stop_signal_hold.h"

namespace {

struct Outcome {
  std::string marks;  // what the child wrote before it ended
  int signal = 0;     // the signal that ended it, 0 when it exited
};

// Runs body in a child whose stop signals are on their default action; body
// writes single-character marks to fd as it gets past each point.
template <typename Body>
Outcome RunChild(Body body) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    close(pipeFds[0]);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    body(pipeFds[1]);
    _exit(0);
  }
  close(pipeFds[1]);
  Outcome outcome;
  char c;
  while (read(pipeFds[0], &c, 1) == 1) outcome.marks += c;
  close(pipeFds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
  return outcome;
}

void Mark(int fd, char c) { (void)!write(fd, &c, 1); }

class StopSignalHoldTest : public ::testing::TestWithParam<int> {};

INSTANTIATE_TEST_SUITE_P(StopSignals, StopSignalHoldTest, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) { return std::string(sigabbrev_np(info.param)); });

TEST_P(StopSignalHoldTest, ActsOnTheSignalWhenTheHoldEnds) {
  const int sig = GetParam();
  Outcome outcome = RunChild([sig](int fd) {
    {
      StopSignalHold hold;
      raise(sig);
      Mark(fd, 'w');  // still running inside the hold
    }
    Mark(fd, 'a');  // never: the signal ends the process as the hold ends
  });
  EXPECT_EQ(outcome.marks, "w");
  EXPECT_EQ(outcome.signal, sig);
}

TEST_P(StopSignalHoldTest, NestedHoldsActAtTheOutermostEnd) {
  const int sig = GetParam();
  Outcome outcome = RunChild([sig](int fd) {
    {
      StopSignalHold outer;
      {
        StopSignalHold inner;
        raise(sig);
      }
      Mark(fd, 'o');
    }
    Mark(fd, 'a');
  });
  EXPECT_EQ(outcome.marks, "o");
  EXPECT_EQ(outcome.signal, sig);
}

TEST_P(StopSignalHoldTest, OutsideAHoldTheSignalActsAtOnce) {
  const int sig = GetParam();
  Outcome outcome = RunChild([sig](int fd) {
    { StopSignalHold hold; }
    raise(sig);
    Mark(fd, 'a');
  });
  EXPECT_EQ(outcome.marks, "");
  EXPECT_EQ(outcome.signal, sig);
}

TEST(StopSignalHold, OtherSignalsAreNotHeld) {
  Outcome outcome = RunChild([](int fd) {
    StopSignalHold hold;
    raise(SIGUSR1);
    Mark(fd, 'w');
  });
  EXPECT_EQ(outcome.marks, "");
  EXPECT_EQ(outcome.signal, SIGUSR1);
}

}  // namespace

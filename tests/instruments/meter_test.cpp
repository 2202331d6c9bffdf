// The COM port and the multimeter driver over a real pseudo-terminal; the test
// plays the instrument on the master side, the virtual clock carries the waits.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "instruments/meter.h"
#include "instruments/serial_port.h"
#include "platform/clock.h"
#include "platform/console.h"

namespace {

class CaptureSink : public ConsoleSink {
 public:
  void Write(const char* text, size_t length) override { text_.append(text, length); }
  std::string text_;
};

// A pty whose master the test holds; the station opens the slave as COM1.
class FakeInstrument {
 public:
  FakeInstrument() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    grantpt(master_);
    unlockpt(master_);
    path_ = ptsname(master_);
    // Keep one slave descriptor so the master never sees a hang-up between opens.
    slave_ = open(path_.c_str(), O_RDWR | O_NOCTTY);
    termios tio{};
    tcgetattr(slave_, &tio);
    cfmakeraw(&tio);
    tcsetattr(slave_, TCSANOW, &tio);
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  }
  ~FakeInstrument() {
    close(slave_);
    close(master_);
  }
  const std::string& Path() const { return path_; }
  // Collects what the station sent since the last call.
  std::string Drain() {
    std::string out;
    char buf[512];
    for (;;) {
      ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    received_ += out;
    return out;
  }
  // Sends bytes as the instrument and waits (bounded) until the station's
  // side of the line has them queued.
  void Reply(const std::string& text) {
    int before = Queued();
    ASSERT_EQ(write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    for (int i = 0; i < 20000 && Queued() < before + static_cast<int>(text.size()); ++i)
      usleep(100);
  }
  int Queued() const {
    int queued = 0;
    ioctl(slave_, FIONREAD, &queued);
    return queued;
  }
  std::string received_;

 private:
  int master_ = -1, slave_ = -1;
  std::string path_;
};

class MeterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TKTEST_COM1", inst_.Path().c_str(), 1);
    SetClock(&clock_);
    SetConsoleSink(&sink_);
  }
  void TearDown() override {
    clock_.ClearSettleHooks();
    SetConsoleSink(nullptr);
    SetClock(nullptr);
  }
  // Answers *IDN? and CAL:STR? on each settle, as an instrument would.
  void AnswerIdentity(const std::string& idn) {
    clock_.AddSettleHook([this, idn] {
      std::string in = inst_.Drain();
      if (in.find("*IDN?\n") != std::string::npos) WriteAndWait(idn + "\r\n");
      if (in.find("CAL:STR?\n") != std::string::npos) WriteAndWait("\"CAL OK\"\r\n");
    });
  }
  void WriteAndWait(const std::string& text) { inst_.Reply(text); }
  FakeInstrument inst_;
  VirtualClock clock_{1700000000000};
  CaptureSink sink_;
};

TEST_F(MeterTest, OpenFailurePrintsErrno) {
  setenv("TKTEST_COM1", "/nonexistent/tty-for-test", 1);
  {
    Serial s{PortSettings{}};
    EXPECT_TRUE(s.IsOpenFailed());
    EXPECT_EQ(s.QueuedInput(), 0);
  }
  EXPECT_EQ(sink_.text_, "ERROR: Could not open COM1 (char *), " + std::to_string(ENOENT) + "\r\n");
}

TEST_F(MeterTest, SecondOpenOfHeldPortFails) {
  Serial first{PortSettings{}};
  ASSERT_FALSE(first.IsOpenFailed());
  ASSERT_TRUE(first.IsOpen());
  Serial second{PortSettings{}};
  EXPECT_TRUE(second.IsOpenFailed());
  EXPECT_EQ(sink_.text_, "ERROR: Could not open COM1 (char *), " + std::to_string(EBUSY) + "\r\n");
  char buf[8];
  EXPECT_EQ(first.ReadAvailable(buf, sizeof buf), 0);  // nothing received: 0 at once
}

// A path that opens but is no terminal: the time-outs are refused, the port is
// closed at once, and the destructor does not close the descriptor number
// again (by then another file holds it).
TEST_F(MeterTest, RefusedConfigurationClosesOnce) {
  char path[] = "/tmp/tktest-not-a-tty-XXXXXX";
  int tmp = mkstemp(path);
  ASSERT_GE(tmp, 0);
  close(tmp);
  setenv("TKTEST_COM1", path, 1);
  int reused = -1;
  {
    Serial s{PortSettings{}};
    EXPECT_FALSE(s.IsOpenFailed());
    EXPECT_FALSE(s.IsOpen());
    reused = open(path, O_RDONLY);
    ASSERT_GE(reused, 0);
    char buf[4];
    EXPECT_EQ(s.ReadAvailable(buf, sizeof buf), -1);
  }
  EXPECT_NE(fcntl(reused, F_GETFD), -1);  // still open: not closed a second time
  close(reused);
  EXPECT_EQ(sink_.text_, "ERROR: Could not set com port time-outs");
  // The Meter on such a port gets no identification.
  Meter m;
  EXPECT_EQ(m.Connect(), kMeterNotFound);
  EXPECT_EQ(clock_.SleptMs(), 7800);
  unlink(path);
}

TEST_F(MeterTest, PortReleasedAfterDestruction) {
  { Serial first{PortSettings{}}; ASSERT_TRUE(first.IsOpen()); }
  Serial again{PortSettings{}};
  EXPECT_TRUE(again.IsOpen());
  EXPECT_EQ(sink_.text_, "");
}

// What the instrument sent while nobody held the port is not read as an
// answer by the next owner.
TEST_F(MeterTest, PortOpensWithAnEmptyInputQueue) {
  WriteAndWait("+1.00000000E+00\r\n");
  ASSERT_GT(inst_.Queued(), 0);
  Serial s{PortSettings{}};
  ASSERT_TRUE(s.IsOpen());
  EXPECT_EQ(s.QueuedInput(), 0);
}

TEST_F(MeterTest, ConnectWithRealIdentity) {
  AnswerIdentity("HEWLETT-PACKARD,34401A,0,11-5-2");
  Meter m;
  EXPECT_EQ(m.Connect(), 0);
  EXPECT_STREQ(m.Identity(), "HEWLETT-PACKARD,34401A,0,11-5-2\r\n");
  EXPECT_STREQ(m.CalString(), "\"CAL OK\"\r\n");
  EXPECT_EQ(clock_.SleptMs(), 2600);
  inst_.Drain();
  EXPECT_EQ(inst_.received_, "SYST:LOC\nSYST:REM\n*RST\n*CLS\n*IDN?\nCAL:STR?\n");
  // A second Connect sends nothing and returns 0.
  inst_.received_.clear();
  EXPECT_EQ(m.Connect(), 0);
  inst_.Drain();
  EXPECT_EQ(inst_.received_, "");
  EXPECT_EQ(clock_.SleptMs(), 2600);
}

TEST_F(MeterTest, IdentityLengthDecidesFound) {
  struct Case { const char* reply; int code; int64_t sleptMs; };
  // The reply is the text plus CR LF: 7+2 = 9 characters is too short, 8+2 = 10 is found.
  for (const Case& c : {Case{"ABCDEFG", kMeterNotFound, 7800}, Case{"ABCDEFGH", 0, 2600}}) {
    SCOPED_TRACE(c.reply);
    clock_.ClearSettleHooks();
    AnswerIdentity(c.reply);
    int64_t before = clock_.SleptMs();
    inst_.received_.clear();
    Meter m;
    EXPECT_EQ(m.Connect(), c.code);
    EXPECT_EQ(clock_.SleptMs() - before, c.sleptMs);
    m.Disconnect();
  }
}

TEST_F(MeterTest, ConnectPortFailure) {
  setenv("TKTEST_COM1", "/nonexistent/tty-for-test", 1);
  Meter m;
  EXPECT_EQ(m.Connect(), kMeterPortFailed);
  EXPECT_EQ(clock_.SleptMs(), 0);
  m.Disconnect();  // nothing to send on a port that never opened
  EXPECT_NE(sink_.text_.find("ERROR: Could not open COM1 (char *), "), std::string::npos);
}

TEST_F(MeterTest, DisconnectSendsLocalAndClosesPort) {
  AnswerIdentity("HEWLETT-PACKARD,34401A");
  Meter m;
  ASSERT_EQ(m.Connect(), 0);
  inst_.Drain();
  inst_.received_.clear();
  m.Disconnect();
  inst_.Drain();
  EXPECT_EQ(inst_.received_, "SYST:LOC\n");
  Serial again{PortSettings{}};  // the port is free again
  EXPECT_TRUE(again.IsOpen());
}

class ConnectedMeterTest : public MeterTest {
 protected:
  void SetUp() override {
    MeterTest::SetUp();
    AnswerIdentity("HEWLETT-PACKARD,34401A");
    ASSERT_EQ(meter_.Connect(), 0);
    clock_.ClearSettleHooks();
    inst_.Drain();
    inst_.received_.clear();
  }
  Meter meter_;
};

TEST_F(ConnectedMeterTest, RangeAndSampleLimit) {
  meter_.ConfigureRange(1);
  meter_.SetNumSamples(65);
  inst_.Drain();
  EXPECT_EQ(inst_.received_,
            ":CONF:VOLT:DC 1.00E+0,1.00E-6;:VOLT:DC:NPLC 100.00;:DET:BAND 3;:ZERO:AUTO OFF;"
            ":INP:IMP:AUTO OFF;\nTrig:Count 64\n");
  EXPECT_EQ(sink_.text_,
            "From SetNumSamples: Meter class only built to handle 64 samples at a time.\r\n");
  EXPECT_EQ(meter_.SamplesPerRead(), 64);
}

TEST_F(ConnectedMeterTest, SetNumSamplesWithoutRangeExits) {
  // The child prints through a sink on standard error, where the death test looks.
  struct StderrSink : ConsoleSink {
    void Write(const char* text, size_t length) override {
      ssize_t n = write(2, text, length);
      (void)n;
    }
  };
  EXPECT_EXIT(
      {
        static StderrSink toStderr;
        SetConsoleSink(&toStderr);
        meter_.SetNumSamples(2);
      },
      ::testing::ExitedWithCode(1), "^Must config before setting number of samples$");
}

TEST_F(ConnectedMeterTest, ReadingWaitsForAllFields) {
  meter_.ConfigureRange(0);
  meter_.SetNumSamples(4);
  const std::string values = "+1.00000000E+00,-2.50000000E-01,+7.99912345E+00,+3.00000000E-03\r\n";
  ASSERT_EQ(values.size(), 65u);
  meter_.StartReading();
  inst_.Drain();
  EXPECT_NE(inst_.received_.find("READ?\n"), std::string::npos);
  // 63 bytes queued: ReadSamples takes nothing yet.
  WriteAndWait(values.substr(0, 63));
  double out[4] = {9, 9, 9, 9};
  bool done = false;
  meter_.ReadSamples(out, done);
  EXPECT_FALSE(done);
  EXPECT_EQ(out[0], 9);
  EXPECT_EQ(inst_.Queued(), 63);
  // 64 bytes (the line feed not yet there): the four values are taken.
  WriteAndWait(values.substr(63, 1));
  meter_.ReadSamples(out, done);
  EXPECT_TRUE(done);
  EXPECT_DOUBLE_EQ(out[0], 1.0);
  EXPECT_DOUBLE_EQ(out[1], -0.25);
  EXPECT_DOUBLE_EQ(out[2], 7.99912345);
  EXPECT_DOUBLE_EQ(out[3], 0.003);
  EXPECT_EQ(inst_.Queued(), 0);
  // The late line feed is dropped by the next reading, before its READ?.
  WriteAndWait("\n");
  meter_.StartReading();
  EXPECT_EQ(inst_.Queued(), 0);
}

// The time limit counts whole seconds of calendar time: a reading is over
// once more than 20 of them have passed since READ? went out.
TEST_F(ConnectedMeterTest, TimeLimitIsMoreThanTwentySeconds) {
  meter_.ConfigureRange(0);
  meter_.SetNumSamples(1);
  clock_.Advance(1000 - clock_.NowMs() % 1000);  // on a whole second
  meter_.StartReading();
  double out[1] = {5};
  bool done = false;
  clock_.Advance(20999);
  meter_.ReadSamples(out, done);
  EXPECT_FALSE(done);
  clock_.Advance(1);
  meter_.ReadSamples(out, done);
  EXPECT_TRUE(done);
  EXPECT_TRUE(meter_.LastReadingTimedOut());
  EXPECT_EQ(out[0], 5);  // nothing stored
  // The abandoned reading is cleared at the instrument (Ctrl-C) once only.
  inst_.Drain();
  meter_.ReadSamples(out, done);
  inst_.Drain();
  EXPECT_EQ(std::count(inst_.received_.begin(), inst_.received_.end(), '\x03'), 1);
}

TEST_F(ConnectedMeterTest, TakeReadingAnswered) {
  meter_.ConfigureRange(2);
  meter_.SetNumSamples(2);
  clock_.AddSettleHook([this] {
    if (inst_.Drain().find("READ?\n") != std::string::npos)
      WriteAndWait("+5.00000000E-02,+6.00000000E-02\r\n");
  });
  double out[2] = {};
  EXPECT_EQ(meter_.TakeReading(out), 2);
  EXPECT_FALSE(meter_.LastReadingTimedOut());
  EXPECT_DOUBLE_EQ(out[0], 0.05);
  EXPECT_DOUBLE_EQ(out[1], 0.06);
}

TEST_F(ConnectedMeterTest, SilentMeterTimesOut) {
  meter_.ConfigureRange(0);
  meter_.SetNumSamples(3);
  // A partial reply that never completes.
  clock_.AddSettleHook([this] {
    if (inst_.Drain().find("READ?\n") != std::string::npos) WriteAndWait("+1.00000000E+00,");
  });
  int64_t before = clock_.NowMs();
  double out[3] = {1, 2, 3};
  EXPECT_EQ(meter_.TakeReading(out), 0);
  EXPECT_TRUE(meter_.LastReadingTimedOut());
  EXPECT_GT(clock_.NowMs() - before, 20000);
  EXPECT_LT(clock_.NowMs() - before, 22000);
  for (double v : out) EXPECT_TRUE(std::isnan(v));
}

// ---- Misbehaving instrument ----
//
// An instrument on the pty that answers identification at once and each
// READ? with a scripted answer after a delay on the virtual clock. Like the
// real instrument it drops its unsent answers on Ctrl-C (device clear).
// Readings are numbered from 1; unscripted readings answer promptly with
// their own number: "+k.00000000E+00,+k.50000000E+00".
class ScriptedInstrument {
 public:
  struct Answer {
    std::string text;
    int64_t delayMs;
  };
  ScriptedInstrument(FakeInstrument& inst, VirtualClock& clock) : inst_(inst), clock_(clock) {
    clock_.AddSettleHook([this] { Serve(); });
  }
  // The answer to reading number k (1-based), in parts.
  void Script(int k, std::vector<Answer> parts) { script_[k] = std::move(parts); }
  static std::string Values(int k) {
    return "+" + std::to_string(k) + ".00000000E+00,+" + std::to_string(k) + ".50000000E+00\r\n";
  }

 private:
  void Serve() {
    for (char c : inst_.Drain()) {
      if (c == '\x03') {
        pending_.clear();
        line_.clear();
      } else if (c == '\n') {
        Command(line_);
        line_.clear();
      } else {
        line_.push_back(c);
      }
    }
    while (!pending_.empty() && pending_.front().delayMs <= clock_.NowMs()) {
      inst_.Reply(pending_.front().text);
      pending_.erase(pending_.begin());
    }
  }
  void Command(const std::string& line) {
    int64_t now = clock_.NowMs();
    if (line == "*IDN?") pending_.push_back({"HEWLETT-PACKARD,34401A,0,11-5-2\r\n", now});
    if (line == "CAL:STR?") pending_.push_back({"\"CAL OK\"\r\n", now});
    if (line != "READ?") return;
    ++readings_;
    auto scripted = script_.find(readings_);
    std::vector<Answer> parts = scripted != script_.end() ? scripted->second
                                                          : std::vector<Answer>{{Values(readings_), 100}};
    for (const Answer& part : parts)
      if (!part.text.empty()) pending_.push_back({part.text, now + part.delayMs});
    std::stable_sort(pending_.begin(), pending_.end(),
                     [](const Answer& a, const Answer& b) { return a.delayMs < b.delayMs; });
  }

  FakeInstrument& inst_;
  VirtualClock& clock_;
  std::map<int, std::vector<Answer>> script_;
  std::vector<Answer> pending_;  // delayMs holds the time each is due
  std::string line_;
  int readings_ = 0;
};

struct PeerCase {
  const char* name;
  bool present;         // false: COM1 names no device until the instrument appears
  std::string answer;   // the answer to the first reading ("" none)
  int64_t delayMs;      // when it comes after READ?
  std::string rest;     // more of that answer, 25 s after READ? ("" none)
  int connect;          // Connect's result
  bool waitsTheLimit;   // the first reading runs into the 20 s limit
};

void PrintTo(const PeerCase& c, std::ostream* os) { *os << c.name; }

class MeterPeerTest : public MeterTest, public ::testing::WithParamInterface<PeerCase> {};

// Each case: the first reading ends with a defined outcome and no value
// (the values stay NaN), and the readings that follow on a good line get
// their own answers, never a late or leftover one. The second answer comes
// 6 s after its READ?, so an answer to the first reading that came late
// (after 25 s) would arrive while the second reading waits.
TEST_P(MeterPeerTest, FirstReadingFailsCleanlyAndTheNextOnesGetTheirOwnAnswers) {
  const PeerCase& c = GetParam();
  ScriptedInstrument peer(inst_, clock_);
  peer.Script(1, {{c.answer, c.delayMs}, {c.rest, 25000}});
  peer.Script(2, {{ScriptedInstrument::Values(2), 6000}});
  if (!c.present) setenv("TKTEST_COM1", "/nonexistent/tty-for-test", 1);

  auto meter = std::make_unique<Meter>();
  EXPECT_EQ(meter->Connect(), c.connect);
  meter->ConfigureRange(0);
  meter->SetNumSamples(2);
  double v[2] = {7, 7};
  int64_t before = clock_.NowMs();
  EXPECT_EQ(meter->TakeReading(v), 0);
  int64_t took = clock_.NowMs() - before;
  EXPECT_EQ(meter->LastReadingTimedOut(), c.waitsTheLimit);
  if (c.waitsTheLimit) {
    EXPECT_GT(took, 20000);
    EXPECT_LT(took, 22000);
  } else {
    EXPECT_LT(took, 1000);  // refused at once, no wait for the limit
  }
  for (int i = 0; i < meter->SamplesPerRead(); ++i) EXPECT_TRUE(std::isnan(v[i])) << i;

  if (!c.present) {  // the instrument is plugged in: a new connection
    setenv("TKTEST_COM1", inst_.Path().c_str(), 1);
    meter = std::make_unique<Meter>();
    ASSERT_EQ(meter->Connect(), 0);
    meter->ConfigureRange(0);
    meter->SetNumSamples(2);
    peer.Script(1, {{ScriptedInstrument::Values(2), 6000}});
    peer.Script(2, {{ScriptedInstrument::Values(3), 100}});
  }
  for (int k = 2; k <= 3; ++k) {
    SCOPED_TRACE(k);
    ASSERT_EQ(meter->TakeReading(v), 2);
    EXPECT_FALSE(meter->LastReadingTimedOut());
    EXPECT_DOUBLE_EQ(v[0], k);
    EXPECT_DOUBLE_EQ(v[1], k + 0.5);
  }
  meter->Disconnect();
}

const std::string kGood = ScriptedInstrument::Values(1);

INSTANTIATE_TEST_SUITE_P(
    Peers, MeterPeerTest,
    ::testing::Values(
        PeerCase{"MissingMeter", false, "", 0, "", kMeterPortFailed, true},
        PeerCase{"NoAnswer", true, "", 0, "", 0, true},
        PeerCase{"PartialReply", true, kGood.substr(0, 20), 100, "", 0, true},
        PeerCase{"PartialReplyThenTheRestLate", true, kGood.substr(0, 20), 100, kGood.substr(20), 0, true},
        PeerCase{"NoiseBeforeTheReply", true, "\x11\xFF~" + kGood, 100, "", 0, false},
        PeerCase{"NoiseAfterTheFirstValue", true, kGood.substr(0, 16) + "\x11" + kGood.substr(16), 100, "", 0, false},
        PeerCase{"MoreValuesThanAskedFor", true, "+1.00000000E+00,+1.50000000E+00,+1.70000000E+00\r\n", 100, "",
                 0, false},
        PeerCase{"FieldThatIsNoNumber", true, "+1.00000000E+00,OVERLOAD-------\r\n", 100, "", 0, false},
        PeerCase{"LateReply", true, kGood, 25000, "", 0, true}),
    [](const ::testing::TestParamInfo<PeerCase>& info) { return std::string(info.param.name); });

// A reply is taken in the millisecond its last byte arrives, however it is
// cut into pieces on the line; before that the driver waits on the port.
TEST_F(MeterTest, ReplyIsTakenWhenItsLastByteArrives) {
  struct Case {
    const char* what;
    std::vector<ScriptedInstrument::Answer> parts;  // delays after READ?
    int64_t lastMs;
  };
  const std::string reply = ScriptedInstrument::Values(1);  // 33 bytes
  std::vector<ScriptedInstrument::Answer> byteByByte;
  for (size_t i = 0; i < reply.size(); ++i) byteByByte.push_back({reply.substr(i, 1), 50 + static_cast<int64_t>(i)});
  const Case cases[] = {
      {"whole", {{reply, 100}}, 100},
      {"two pieces", {{reply.substr(0, 20), 100}, {reply.substr(20), 137}}, 137},
      {"all but the line feed, which comes late", {{reply.substr(0, 32), 60}, {"\n", 900}}, 60},
      {"byte by byte", byteByByte, 50 + 31},  // the 32nd byte completes the values
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clock_.ClearSettleHooks();
    ScriptedInstrument peer(inst_, clock_);
    peer.Script(1, c.parts);
    Meter meter;
    ASSERT_EQ(meter.Connect(), 0);
    meter.ConfigureRange(0);
    meter.SetNumSamples(2);
    double v[2] = {};
    int64_t before = clock_.NowMs();
    ASSERT_EQ(meter.TakeReading(v), 2);
    EXPECT_EQ(clock_.NowMs() - before, c.lastMs);
    EXPECT_DOUBLE_EQ(v[0], 1.0);
    EXPECT_DOUBLE_EQ(v[1], 1.5);
    meter.Disconnect();
  }
}

// On the real clock: the port's wait sleeps until new bytes come (the part
// of a reply already queued does not wake it again), and it keeps its
// time-out when nothing comes.
TEST_F(MeterTest, PortWaitsForNewInputOnTheRealClock) {
  SetClock(nullptr);
  Serial port{PortSettings{}};
  ASSERT_TRUE(port.IsOpen());
  using Steady = std::chrono::steady_clock;
  auto start = Steady::now();
  EXPECT_EQ(port.WaitForInput(150), 0);
  EXPECT_GE(Steady::now() - start, std::chrono::milliseconds(150));

  WriteAndWait("+1.00000000E+00,");
  EXPECT_EQ(port.WaitForInput(1000), 1);  // the first piece
  std::thread rest([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    WriteAndWait("+1.50000000E+00\r\n");
  });
  start = Steady::now();
  EXPECT_EQ(port.WaitForInput(5000), 1);  // only the second piece wakes it
  auto waited = Steady::now() - start;
  rest.join();
  EXPECT_GE(waited, std::chrono::milliseconds(250));
  EXPECT_EQ(port.QueuedInput(), 33);
  SetClock(&clock_);
}

}  // namespace

#include "bench/virtual_meter.h"

#ifndef _WIN32
#include <sys/prctl.h>
#endif

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>

#include "bench/meter_port.h"
#include "platform/clock.h"

namespace {

enum class Mode { kNormal, kAbsent, kSilent, kSlow, kNoisy, kShortIdn, kFirstOff };

constexpr const char* kIdentity = "HEWLETT-PACKARD,34401A,0,11-5-2\r\n";
constexpr const char* kShortIdentity = "HP34401\r\n";  // 9 characters
constexpr const char* kCalString = "\"TKTEST BENCH METER\"\r\n";
constexpr const char* kAbsentPath = "/dev/tktest-meter-absent";
constexpr int kMaxTriggerCount = 512;
constexpr char kDeviceClear = 0x03;  // Ctrl-C on the serial line

std::string OptionText(const std::vector<std::string>& options, const std::string& key,
                       const std::string& def) {
  std::string result = def;
  for (const std::string& opt : options) {
    std::string o = opt;
    if (o.rfind("--", 0) == 0) o = o.substr(2);
    if (o.size() > key.size() && o.compare(0, key.size(), key) == 0 && o[key.size()] == '=')
      result = o.substr(key.size() + 1);  // the last one given wins
  }
  return result;
}

double OptionNumber(const std::vector<std::string>& options, const std::string& key, double def) {
  std::string text = OptionText(options, key, "");
  if (text.empty()) return def;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  return (end != nullptr && *end == '\0') ? v : def;
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// One value as the meter prints it: 15 characters, e.g. +7.99912345E+00.
std::string FormatValue(double v) {
  if (!std::isfinite(v) || std::fabs(v) >= 9.9e37) v = 9.9e37;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%+.8E", v);
  return std::string(buf).substr(0, 15);
}

}  // namespace

struct VirtualMeter::State {
  std::mutex mutex;
  Mode mode = Mode::kNormal;
  std::function<double()> source;
  MeterPort port;
  std::string portName;  // Windows: the COM port the meter answers on
  std::string slavePath;
  std::string lineBuffer;
  int triggerCount = 1;
  double range = 0;  // 0: no range line yet, nothing clipped
  bool firstPending = false;
  double sampleMs = 0, noiseVolts = 1e-3, firstOffVolts = 0.01;
  double charUs = 0;  // one character on the line (meter.baud), 0: no line time
  std::atomic<int64_t> modelledReplyUs{0};
  std::mt19937 rng{12345};
  struct Pending { int64_t dueUs; std::string text; };
  std::deque<Pending> pending;
  bool synchronous = false;
  std::atomic<bool> stop{false};
  std::atomic<bool> threadStop{false};
  std::atomic<int> identityQueries{0};
  std::atomic<int> readingsServed{0};

  double Measure() {
    double v = source ? source() : 0.0;
    if (mode == Mode::kNoisy) {
      std::uniform_real_distribution<double> d(-noiseVolts, noiseVolts);
      v += d(rng);
    }
    if (firstPending) {
      if (mode == Mode::kFirstOff) v += firstOffVolts;
      firstPending = false;
    }
    if (range > 0 && std::fabs(v) > range * 1.2) v = 9.9e37;  // overload
    return v;
  }

  // An answer is written when its last character would have arrived: the
  // command line's characters, the measuring time, then the answer's own.
  int64_t Queue(std::string text, int64_t commandChars, double measureMs) {
    int64_t delayUs = static_cast<int64_t>(std::llround(
        measureMs * 1000 + charUs * static_cast<double>(commandChars + static_cast<int64_t>(text.size()))));
    pending.push_back({GetClock().NowUs() + delayUs, std::move(text)});
    return delayUs;
  }

  void Command(const std::string& raw) {
    const int64_t chars = static_cast<int64_t>(raw.size()) + 1;  // with its line feed
    std::string line = raw;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    std::string up = Upper(line);
    if (up == "*IDN?") {
      identityQueries++;
      Queue(mode == Mode::kShortIdn ? kShortIdentity : kIdentity, chars, 0);
    } else if (up == "CAL:STR?") {
      Queue(kCalString, chars, 0);
    } else if (up == "*RST") {
      triggerCount = 1;
      range = 0;
    } else if (up.rfind("TRIG:COUN", 0) == 0) {
      size_t sp = up.find(' ');
      int n = sp == std::string::npos ? 1 : std::atoi(up.c_str() + sp + 1);
      triggerCount = n < 1 ? 1 : (n > kMaxTriggerCount ? kMaxTriggerCount : n);
    } else if (up.rfind(":CONF:VOLT:DC", 0) == 0 || up.rfind("CONF:VOLT:DC", 0) == 0) {
      size_t sp = up.find(' ');
      range = sp == std::string::npos ? 0 : std::fabs(std::strtod(up.c_str() + sp + 1, nullptr));
      firstPending = true;
      triggerCount = 1;  // CONFigure presets one trigger, as the instrument does
    } else if (up == "READ?") {
      std::string reply;
      for (int i = 0; i < triggerCount; ++i) {
        if (i > 0) reply += ",";
        reply += FormatValue(Measure());
      }
      reply += "\r\n";
      readingsServed++;
      modelledReplyUs += Queue(reply, chars, sampleMs * triggerCount);
    }
    // SYST:LOC, SYST:REM, *CLS and anything else: accepted, no answer.
  }

  void Send(const std::string& text) {
    int before = port.StationQueued();
    size_t done = port.Write(text.data(), text.size());
    if (!synchronous) return;
    // Answering before the station looks: wait (bounded) until the bytes
    // have crossed the pty and sit in the station side's input queue.
    for (int i = 0; i < 20000 && port.StationQueued() < before + static_cast<int>(done); ++i)
      std::this_thread::sleep_for(std::chrono::microseconds(100));
  }

  // Reads what the station sent, answers commands, sends replies that are due.
  void Serve() {
    if (!port.IsOpen()) return;
    char buf[512];
    for (;;) {
      int n = port.Read(buf, sizeof buf);
      if (n <= 0) break;
      for (int i = 0; i < n; ++i) {
        char c = buf[i];
        if (c == kDeviceClear) {
          // Device clear: the measurement in progress and every answer not
          // yet sent are dropped, and so is a command line cut short.
          lineBuffer.clear();
          pending.clear();
        } else if (c == '\n') {
          if (mode != Mode::kSilent) Command(lineBuffer);
          lineBuffer.clear();
        } else if (lineBuffer.size() < 65536) {  // garbage without line ends is cut
          lineBuffer.push_back(c);
        }
      }
    }
    int64_t now = GetClock().NowUs();
    while (!pending.empty() && pending.front().dueUs <= now) {
      Send(pending.front().text);
      pending.pop_front();
    }
  }
};

VirtualMeter::VirtualMeter(const std::vector<std::string>& options,
                           std::function<double()> inputVolts)
    : state_(std::make_shared<State>()) {
  State& s = *state_;
  s.source = std::move(inputVolts);
  std::string mode = OptionText(options, "meter.mode", "normal");
  if (mode == "absent") s.mode = Mode::kAbsent;
  else if (mode == "silent") s.mode = Mode::kSilent;
  else if (mode == "slow") s.mode = Mode::kSlow;
  else if (mode == "noisy") s.mode = Mode::kNoisy;
  else if (mode == "short_idn") s.mode = Mode::kShortIdn;
  else if (mode == "first_off") s.mode = Mode::kFirstOff;
  s.sampleMs = OptionNumber(options, "meter.sample_ms", s.mode == Mode::kSlow ? 2000 : 0);
  s.noiseVolts = OptionNumber(options, "meter.noise_volts", 1e-3);
  double baud = OptionNumber(options, "meter.baud", 0);
  // A character is 11 bits on the line: start bit, 8 data bits, 2 stop bits.
  if (baud > 0) s.charUs = 11e6 / baud;
  s.firstOffVolts = OptionNumber(options, "meter.first_off_volts", 0.01);
  s.rng.seed(static_cast<uint32_t>(OptionNumber(options, "meter.seed", 12345)));
  s.portName = OptionText(options, "meter.port", "");
}

VirtualMeter::~VirtualMeter() { Stop(); }

int VirtualMeter::Start() {
  int result = StartPort();
  auto* vclock = dynamic_cast<VirtualClock*>(&GetClock());
  if (result == 0 && vclock != nullptr && state_->port.IsOpen() && !thread_.joinable())
    UseVirtualClock(*vclock);
  return result;
}

void VirtualMeter::UseVirtualClock(VirtualClock& clock) {
  // A meter that cannot see the station's input queue (a COM port pair)
  // cannot answer within a sleep; its thread serves on the real clock.
  if (state_->port.StationQueued() < 0) return;
  StopThread();
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->synchronous) return;
  state_->synchronous = true;
  // The hook holds the state weakly: a clock that outlives this meter finds
  // nothing to serve.
  std::weak_ptr<State> weak = state_;
  clock.AddSettleHook([weak] {
    std::shared_ptr<State> st = weak.lock();
    if (!st) return;
    std::lock_guard<std::mutex> l(st->mutex);
    if (!st->stop) st->Serve();
  });
}

void VirtualMeter::StopThread() {
  state_->threadStop = true;
  if (thread_.joinable()) thread_.join();
}

int VirtualMeter::StartPort() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  State& s = *state_;
  if (s.port.IsOpen() || s.mode == Mode::kAbsent) return 0;
  if (int error = s.port.Open(s.portName); error != 0) return error;
  s.slavePath = s.port.StationSide();
  s.stop = false;

  if (dynamic_cast<VirtualClock*>(&GetClock()) == nullptr || s.port.StationQueued() < 0) {
    s.threadStop = false;
    std::shared_ptr<State> st = state_;
    thread_ = std::thread([st] {
#ifndef _WIN32
      prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);  // answers go out when due, not up to 50 us later
#endif
      while (!st->stop && !st->threadStop) {
        // Wake for the station's next bytes, or when the next answer is due.
        int64_t waitUs = 10000;
        {
          std::lock_guard<std::mutex> l(st->mutex);
          if (!st->pending.empty()) {
            int64_t left = st->pending.front().dueUs - GetClock().NowUs();
            waitUs = left < 0 ? 0 : (left < waitUs ? left : waitUs);
          }
        }
        st->port.WaitInput(waitUs);
        std::lock_guard<std::mutex> l(st->mutex);
        if (!st->stop) st->Serve();
      }
    });
    return 0;
  }
  return 0;
}

void VirtualMeter::Stop() {
  state_->stop = true;
  StopThread();
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->port.Close();
  state_->synchronous = false;
}

std::string VirtualMeter::SlavePath() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->mode == Mode::kAbsent || state_->slavePath.empty()) return kAbsentPath;
  return state_->slavePath;
}

int VirtualMeter::IdentityQueries() const { return state_->identityQueries.load(); }
int VirtualMeter::ReadingsServed() const { return state_->readingsServed.load(); }
int64_t VirtualMeter::ModelledReplyUs() const { return state_->modelledReplyUs.load(); }

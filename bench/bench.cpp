/*
 * Runs the virtual bench in-process. The constructor wires the configuration, the device, the
 * Modbus server and a shared context that modules fill in. Start installs the modules, opens the
 * listeners and starts a ticker thread that calls Tick. A restart requested by the device sets a
 * deadline and a restarting flag under restartMutex_ and makes the server vanish. Tick, called by
 * the ticker or by an attached virtual clock's settle hook, clears the flag once the deadline has
 * passed, runs every module's OnRestart under the device mutex and brings the listeners back.
 */
#include "bench/bench.h"

#ifndef _WIN32
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/virtual_meter.h"
#include "platform/clock.h"

// UnknownOptionKeys adds each module's declared keys to these.
std::vector<std::string> BenchCoreOptionKeys() {
  return {"device.usb_port",    "device.tcp_port",     "device.restart_ms", "fault.error",
          "fault.flash_busy_at", "fault.drop_after",    "fault.vanish_after", "fault.restart_after",
          "fault.stall_write",   "device.bare",         "cal.model",          "flash.dump"};
}

Bench::Bench(std::vector<std::string> options)
    : config_(options),
      device_(config_),
      server_(device_, config_),
      context_{device_, config_, server_, nullptr, std::string(), nullptr} {
  restartMs_ = static_cast<int>(config_.Number("device.restart_ms", 2000));
  // A negative value such as -5 becomes 0, so a restart completes at the very next Tick.
  if (restartMs_ < 0) restartMs_ = 0;
  device_.SetRestartHandler([this] { Restart(); });
}

Bench::~Bench() { Stop(); }

int Bench::Start() {
  if (running_) return 0;
  // device.bare=1: the core alone (register store and flash), for tests of
  // the link itself.
  if (!config_.Flag("device.bare")) modules_ = MakeBenchModules(config_);
  for (auto& module : modules_) module->Install(context_);
  int usbPort = static_cast<int>(config_.Number("device.usb_port", 0));
  int tcpPort = static_cast<int>(config_.Number("device.tcp_port", 0));
  // If this fails, the modules installed above are stopped and dropped and running_ stays false,
  // so a later Start installs fresh ones.
  int code = server_.Start(usbPort, tcpPort, &error_);
  if (code != 0) {
    for (auto& module : modules_) module->Stop();
    modules_.clear();
    return code;
  }
  running_ = true;
  ticker_ = std::thread([this] {
#ifndef _WIN32
    // A timer slack of 1 ns makes the short sleeps below wake close to their deadline.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
#endif
    while (running_.load()) {
      Tick();
      // Every 5 ms, or at the moment a restart is over: the device comes
      // back when its modelled restart time is up, not a tick later.
      int64_t pauseUs = 5000;
      if (restarting_.load()) {
        std::lock_guard<std::mutex> lock(restartMutex_);
        int64_t left = restartUntilUs_ - NowUs();
        // For example, with 1.2 ms of restart left the ticker sleeps 1200 us instead of 5000, and
        // with the deadline already past it sleeps 0.
        if (left < pauseUs) pauseUs = left < 0 ? 0 : left;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(pauseUs));
    }
  });
  return 0;
}

void Bench::Stop() {
  // The exchange makes a second Stop, including the destructor's, a no-op. The ticker is joined
  // before the server and modules stop, so Tick cannot call OnRestart on modules being cleared.
  if (!running_.exchange(false)) return;
  if (ticker_.joinable()) ticker_.join();
  server_.Stop();
  for (auto& module : modules_) module->Stop();
  modules_.clear();
}

int Bench::SaveFlash(const std::string& path) {
  std::vector<uint8_t> image(kFlashSize);
  {
    std::lock_guard<std::recursive_mutex> lock(device_.Mutex());
    device_.Flash().Read(0, image.data(), kFlashSize);
  }
  // Written beside the target and renamed, so a reader never sees half an image.
  std::string partial = path + ".partial";
  FILE* file = fopen(partial.c_str(), "wb");
  if (file == nullptr) return errno;
  int error = 0;
  // A short write may leave errno at 0, so EIO stands in as the error.
  if (fwrite(image.data(), 1, image.size(), file) != image.size()) error = errno != 0 ? errno : EIO;
  if (fclose(file) != 0 && error == 0) error = errno;
  if (error == 0 && rename(partial.c_str(), path.c_str()) != 0) error = errno;
  // On any failure the partial file is removed and the existing target is left as it was.
  if (error != 0) remove(partial.c_str());
  return error;
}

std::string Bench::UsbEndpoint() const { return "127.0.0.1:" + std::to_string(UsbPort()); }

namespace {

void SetEnvironment(const char* name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(name, value.c_str());
#else
  setenv(name, value.c_str(), 1);
#endif
}

}  // namespace

void Bench::ExportStationEnvironment() const {
  SetEnvironment("TKM_USB_ENDPOINT", UsbEndpoint());
  SetEnvironment("TKM_TCP_PORT", std::to_string(TcpPort()));
  // (The station on Windows opens COM1 itself and reads no TKTEST_COM1.)
  if (!context_.meterPath.empty()) SetEnvironment("TKTEST_COM1", context_.meterPath);
}

std::vector<std::string> Bench::UnknownOptionKeys() const {
  std::vector<std::string> known = BenchCoreOptionKeys();
  // A throwaway module set, built from a config holding only cal.model=1, supplies the declared
  // keys. This is why OptionKeys must not depend on Install.
  for (auto& module : MakeBenchModules(BenchConfig({"cal.model=1"})))
    for (auto& key : module->OptionKeys()) known.push_back(key);
  std::vector<std::string> unknown;
  for (auto& key : config_.Keys()) {
    bool found = false;
    // For "jig.*" the first size-1 characters, "jig.", must start the key: "jig.fitted" matches,
    // but "jig" alone does not.
    for (auto& k : known) {
      // "jig.*" declares every key under jig.
      bool prefix = k.size() >= 2 && k.compare(k.size() - 2, 2, ".*") == 0 &&
                    key.compare(0, k.size() - 1, k, 0, k.size() - 1) == 0;
      found = found || k == key || prefix;
    }
    if (!found) unknown.push_back(key);
  }
  return unknown;
}

void Bench::Restart() {
  {
    std::lock_guard<std::mutex> lock(restartMutex_);
    // A Restart during a restart pushes the deadline out from now and counts again.
    restartUntilUs_ = NowUs() + static_cast<int64_t>(restartMs_) * 1000;
    restarting_ = true;
    restarts_++;
  }
  server_.Vanish();
}

void Bench::Tick() {
  {
    std::lock_guard<std::mutex> lock(restartMutex_);
    // The flag is cleared under the lock, so only one caller, the ticker or the clock hook,
    // completes a given restart.
    if (!restarting_.load() || NowUs() < restartUntilUs_) return;
    restarting_ = false;
  }
  {
    std::lock_guard<std::recursive_mutex> lock(device_.Mutex());
    // Modules reload in install order, and only then does the server accept connections again.
    for (auto& module : modules_) module->OnRestart();
  }
  server_.Reappear();
}

int Bench::MeterReadings() const { return context_.meter != nullptr ? context_.meter->ReadingsServed() : 0; }

int64_t Bench::MeterModelledUs() const { return context_.meter != nullptr ? context_.meter->ModelledReplyUs() : 0; }

void Bench::AttachClock(VirtualClock* clock) {
  context_.virtualClock = clock;
  // The hook captures this, so it must be cleared before the bench is destroyed.
  if (clock != nullptr) clock->AddSettleHook([this] { Tick(); });
}

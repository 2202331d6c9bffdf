// tktest-bench: the virtual bench as a program. Options are --key=value (or
// --set key=value); it prints one line saying where it listens once ready
// and runs until SIGTERM or SIGINT. With --flash.dump=FILE it writes the
// device's flash (4 MB, address 0 first) to FILE when it stops, so that what
// a station left in the device can be inspected afterwards. When it stops it
// prints one more line with what it modelled on the way ("tktest-bench
// stopping restarts=N restart_ms=MS meter_readings=N meter_modelled_us=US"),
// which scripts/bench-station.sh counts into a run's floor.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "bench/bench.h"

int main(int argc, char** argv) {
  std::vector<std::string> options;
  bool hasUsb = false, hasTcp = false, hasCal = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      printf("usage: tktest-bench [--key=value ...]\n  core keys:");
      for (auto& key : BenchCoreOptionKeys()) printf(" %s", key.c_str());
      printf("\n  module keys (N: a number):");
      // Numbered keys (a channel, a range) are shown once, as a pattern.
      std::set<std::string> shown;
      for (auto& module : MakeBenchModules(BenchConfig({"cal.model=1"}))) {
        for (const std::string& key : module->OptionKeys()) {
          std::string pattern;
          for (size_t k = 0; k < key.size(); ++k) {
            bool digit = key[k] >= '0' && key[k] <= '9';
            bool field = k == 0 || key[k - 1] == '.';
            size_t end = k;
            while (end < key.size() && key[end] >= '0' && key[end] <= '9') ++end;
            if (digit && field && (end == key.size() || key[end] == '.')) {
              pattern += 'N';
              k = end - 1;
            } else {
              pattern += key[k];
            }
          }
          if (shown.insert(pattern).second) printf(" %s", pattern.c_str());
        }
      }
      printf("\n");
      return 0;
    }
    hasUsb = hasUsb || arg.find("device.usb_port=") != std::string::npos;
    hasTcp = hasTcp || arg.find("device.tcp_port=") != std::string::npos;
    hasCal = hasCal || arg.find("cal.model=") != std::string::npos;
    options.push_back(arg);
  }
  // The program's own ports: where a station on its defaults looks.
  if (!hasUsb) options.insert(options.begin(), "device.usb_port=5020");
  if (!hasTcp) options.insert(options.begin(), "device.tcp_port=502");
  // The program is a whole bench: the calibration path and the multimeter
  // are on unless --cal.model=0 asks for the device and jig alone.
  if (!hasCal) options.insert(options.begin(), "cal.model=1");

  // Signals are taken by sigwait below; block them before threads start.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  Bench bench(options);
  for (auto& error : bench.Config().Errors()) fprintf(stderr, "tktest-bench: %s\n", error.c_str());
  std::vector<std::string> unknown = bench.UnknownOptionKeys();
  for (auto& key : unknown) fprintf(stderr, "tktest-bench: unknown option %s\n", key.c_str());
  if (!unknown.empty() || !bench.Config().Errors().empty()) return 2;
  int code = bench.Start();
  if (code != 0) {
    fprintf(stderr, "tktest-bench: %s\n", bench.Error().c_str());
    return 1;
  }
  std::string meter = bench.MeterPath().empty() ? "none" : bench.MeterPath();
  printf("tktest-bench ready usb=%s ethernet=127.0.0.2:%d wifi=127.0.0.3:%d meter=%s\n",
         bench.UsbEndpoint().c_str(), bench.TcpPort(), bench.TcpPort(), meter.c_str());
  fflush(stdout);
  int received = 0;
  sigwait(&signals, &received);
  // What the bench modelled on the way, for the station benchmark's floor.
  printf("tktest-bench stopping restarts=%d restart_ms=%d meter_readings=%d meter_modelled_us=%lld\n",
         bench.Restarts(), bench.RestartMs(), bench.MeterReadings(),
         static_cast<long long>(bench.MeterModelledUs()));
  fflush(stdout);
  bench.Stop();
  std::string dump = bench.Config().Text("flash.dump");
  if (!dump.empty()) {
    int error = bench.SaveFlash(dump);
    if (error != 0) {
      fprintf(stderr, "tktest-bench: cannot write %s: %s\n", dump.c_str(), strerror(error));
      return 1;
    }
  }
  return 0;
}

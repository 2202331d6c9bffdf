/*
 * Reads each setting from the environment at the moment it is called. An empty value counts as
 * unset, and any value out of range falls back to the default.
 */
#include "tkm/settings.h"

#include <cmath>
#include <cstdlib>

namespace tkm {
namespace {

constexpr int kDefaultTimeoutMs = 3000;
constexpr int kDefaultReconnectMs = 10000;
constexpr long kMaxTimeoutMs = 3600000;
// One feedback exchange per scan: the rate a local link holds comfortably.
constexpr double kDefaultMaxScanRate = 2000.0;
constexpr double kHighestMaxScanRate = 3600000.0;

const char* Setting(const char* name) {
  const char* text = getenv(name);
  return text != nullptr && *text != '\0' ? text : nullptr;
}

int MillisecondsSetting(const char* name, int fallback) {
  const char* text = Setting(name);
  if (text == nullptr) return fallback;
  char* end = nullptr;
  long value = strtol(text, &end, 10);
  // Text after the digits is ignored, so "50ms" gives 50. A negative value, a non-number or a
  // value over an hour gives the fallback.
  if (end == text || value < 0 || value > kMaxTimeoutMs) return fallback;
  return static_cast<int>(value);
}

}  // namespace

std::string TrimSpace(const char* text) {
  std::string s(text);
  size_t begin = s.find_first_not_of(" \t\r\n\v\f");
  // All-white-space text gives an empty string.
  if (begin == std::string::npos) return std::string();
  size_t end = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(begin, end - begin + 1);
}

std::string UsbEndpointSetting() {
  const char* text = Setting("TKM_USB_ENDPOINT");
  return text != nullptr ? TrimSpace(text) : std::string("127.0.0.1:5020");
}

int TcpPortSetting() {
  const char* text = Setting("TKM_TCP_PORT");
  if (text == nullptr) return 502;
  char* end = nullptr;
  long port = strtol(text, &end, 10);
  // As for times, trailing text is ignored, so "5020x" gives 5020.
  if (end == text || port < 1 || port > 65535) return 502;
  return static_cast<int>(port);
}

int ConnectTimeoutMsSetting() { return MillisecondsSetting("TKM_CONNECT_TIMEOUT_MS", kDefaultTimeoutMs); }
int ReplyTimeoutMsSetting() { return MillisecondsSetting("TKM_REPLY_TIMEOUT_MS", kDefaultTimeoutMs); }
int ReconnectMsSetting() { return MillisecondsSetting("TKM_RECONNECT_MS", kDefaultReconnectMs); }

double MaxScanRateSetting() {
  const char* text = Setting("TKM_MAX_SCAN_RATE");
  if (text == nullptr) return kDefaultMaxScanRate;
  char* end = nullptr;
  double rate = strtod(text, &end);
  // 0 is allowed; infinity, NaN and overflow fall back to 2000.
  if (end == text || !std::isfinite(rate) || rate < 0 || rate > kHighestMaxScanRate) return kDefaultMaxScanRate;
  return rate;
}

}  // namespace tkm

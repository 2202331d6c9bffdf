// The environment settings the device library reads (all optional; tkm.h
// lists them with their defaults). Each is read at the moment it is needed,
// so a setting changed between calls takes effect on the next open or start.
#pragma once
#include <string>

namespace tkm {

// Text without leading and trailing white space (a configuration value comes
// with its line end).
std::string TrimSpace(const char* text);

// TKM_USB_ENDPOINT as HOST:PORT text, trimmed; "127.0.0.1:5020" when unset.
std::string UsbEndpointSetting();
// TKM_TCP_PORT: 1 to 65535; 502 when unset or not such a number.
int TcpPortSetting();
// TKM_CONNECT_TIMEOUT_MS, TKM_REPLY_TIMEOUT_MS, TKM_RECONNECT_MS: 0 to
// 3600000 ms; the default when unset or out of range.
int ConnectTimeoutMsSetting();
int ReplyTimeoutMsSetting();
int ReconnectMsSetting();
// TKM_MAX_SCAN_RATE in scans per second: 0 (no limit) to 3600000; 2000 when
// unset or out of range.
double MaxScanRateSetting();

}  // namespace tkm

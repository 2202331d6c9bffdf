// WiFi test: checks the Pro variant's WiFi module end to end. Over USB it
// checks the module's firmware version, writes the station's network
// settings and waits for the module to associate; then it opens a second
// connection to the device through its WiFi address, reads three registers
// over it and closes it again.
#include <cstdint>
#include <cstring>

#include "steps/address_text.h"
#include "device/feedback.h"
#include "device/register_map.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "sequencer/step_endings.h"
#include "server/config_table.h"
#include "steps/steps.h"
#include "tkm/tkm.h"

namespace {

constexpr float kMinWifiVersion = 3.1199f;
constexpr uint32_t kWaitAfterSettingsMs = 8000;
constexpr int kStatusPolls = 30;
constexpr uint32_t kStatusPollWaitMs = 1000;
constexpr int kAssociationAttempts = 5;
constexpr int kOpenTries = 20;
constexpr uint32_t kOpenWaitMs = 1000;
constexpr int kReadTries = 20;
constexpr uint32_t kReadWaitMs = 100;
constexpr uint32_t kWaitBeforeCloseMs = 1000;


constexpr int kTextSize = 128;
constexpr int kFieldBytes = 50;  // name and password: 25 registers each

// The station's WiFi settings from the configuration file. "Read Config
// File" has made sure every key exists; the texts keep their trailing line
// feed (the name and password go to the device with it, and the library
// trims it from the address).
struct WifiSettings {
  char ssid[kTextSize] = {};
  char pass[kTextSize] = {};
  char address[kTextSize] = {};
  double ip = 0;
  double dhcp = 0;
  double subnet = 0;
  double gateway = 0;
};

void ReadWifiSettings(WifiSettings* settings) {
  ConfigGetText("SSID", settings->ssid);
  ConfigGetText("PASS", settings->pass);
  ConfigGetText("Wireless_IP", settings->address);
  ConfigGetNumber("Wireless_IP", &settings->ip);
  ConfigGetNumber("Wireless_DHCP", &settings->dhcp);
  ConfigGetNumber("Wireless_SubNet", &settings->subnet);
  ConfigGetNumber("Wireless_Gateway", &settings->gateway);
  // The buffers are 128 bytes; make sure the address text is terminated
  // whatever the look-up left in it.
  settings->address[kTextSize - 1] = '\0';
}

int ReadWifiVersion(int handle, float* version) {
  FeedbackOp op;
  MakeReadOp(&op, kRegWifiVersion, 2, kTypeFloat);
  int code = FeedbackTransaction(handle, 1, &op);
  if (code == 0) *version = *op.floatValues;
  return code;
}

// Name, password, addresses, DHCP flag and the apply request, over USB.
int WriteWifiSettings(int usb, const WifiSettings& settings) {
  FeedbackOp op;
  MakeWriteBytesOp(&op, kRegWifiSsid, kFieldBytes / 2, reinterpret_cast<const uint8_t*>(settings.ssid));
  int code = FeedbackTransaction(usb, 1, &op);
  if (code != 0) return code;
  MakeWriteBytesOp(&op, kRegWifiPassword, kFieldBytes / 2, reinterpret_cast<const uint8_t*>(settings.pass));
  code = FeedbackTransaction(usb, 1, &op);
  if (code != 0) return code;
  FeedbackOp writes[5];
  MakeWriteOp(&writes[0], kRegWifiIp, 2, kTypeU32, settings.ip);
  MakeWriteOp(&writes[1], kRegWifiSubnet, 2, kTypeU32, settings.subnet);
  MakeWriteOp(&writes[2], kRegWifiGateway, 2, kTypeU32, settings.gateway);
  MakeWriteOp(&writes[3], kRegWifiDhcp, 1, kTypeU16, settings.dhcp);
  MakeWriteOp(&writes[4], kRegWifiApply, 2, kTypeU32, 1);
  return FeedbackTransaction(usb, 5, writes);
}

// Writes the settings and polls the module's status, up to five times,
// until it reports itself associated. Only 2900 ends the polls; 2902 may
// still turn into 2900. Returns 0 (the last status in *status) or the
// failed exchange's code.
int Associate(int usb, const WifiSettings& settings, uint32_t* status) {
  for (int attempt = 0; attempt < kAssociationAttempts; ++attempt) {
    int code = WriteWifiSettings(usb, settings);
    if (code != 0) return code;
    SleepMs(kWaitAfterSettingsMs);
    ConsolePrint(" 1");
    for (int poll = 0; poll < kStatusPolls; ++poll) {
      SleepMs(kStatusPollWaitMs);
      FeedbackOp op;
      MakeReadOp(&op, kRegWifiStatus, 2, kTypeU32);
      code = FeedbackTransaction(usb, 1, &op);
      if (code != 0) return code;
      *status = *op.u32Values;
      if (*status == kWifiStatusAssociated) return 0;
    }
  }
  return 0;
}

// Opens the connection through the WiFi address (with DHCP, the address the
// device obtained, read anew before every try) into *wifi. Tries again
// while nothing answers, up to 20 times. Returns 0 or the last code.
int OpenWifiConnection(int usb, WifiSettings* settings, int32_t* wifi) {
  for (int attempt = 1;; ++attempt) {
    ConsolePrint(" .");
    if (settings->dhcp != 0) {
      FeedbackOp op;
      MakeReadOp(&op, kRegWifiAddressObtained, 2, kTypeU32);
      int code = FeedbackTransaction(usb, 1, &op);
      if (code != 0) return code;
      DottedAddressText(*op.u32Values, settings->address, sizeof settings->address);
    }
    SleepMs(kOpenWaitMs);
    int code = TKM_OpenS("TKM_dtQ5", "TKM_ctTCP", settings->address, wifi);
    if (code == 0) return 0;
    if (code != TKM_NO_DEVICE || attempt >= kOpenTries) return code;
  }
}

// Over the WiFi connection: AIN14, the WiFi version and the interface the
// request came in on, tried up to 20 times. Returns 0 or the last code.
int ReadOverWifi(int wifi, float* version, uint32_t* interface) {
  FeedbackOp reads[3];
  int code = 0;
  for (int attempt = 0; attempt < kReadTries; ++attempt) {
    MakeReadOp(&reads[0], AinVolts(14), 2, kTypeFloat);
    MakeReadOp(&reads[1], kRegWifiVersion, 2, kTypeFloat);
    MakeReadOp(&reads[2], kRegRequestInterface, 2, kTypeU32);
    code = FeedbackTransaction(wifi, 3, reads);
    SleepMs(kReadWaitMs);
    if (code == 0) break;
  }
  if (code != 0) return code;
  *version = *reads[1].floatValues;
  *interface = *reads[2].u32Values;
  return 0;
}

}  // namespace

int32_t StepWifiTest(StepContext* context) {
  WifiSettings settings;
  context->EL = kLevelPassed;
  if (!context->isPro) return StepPassed(context, "WiFi is Pro only.");
  ReadWifiSettings(&settings);

  const int usb = context->handle;
  float version = 0;
  int code = ReadWifiVersion(usb, &version);
  if (code != 0) return StepCommError(context, code);
  // Compared as floats: the register holds a float, and 3.1199 itself must pass.
  if (version < kMinWifiVersion) return StepFailedWith(context, "WiFi Ver too low:", " %0.2f", double(version));

  ConsolePrint("WiFi Step");
  uint32_t status = 0;
  code = Associate(usb, settings, &status);
  if (code != 0) return StepCommError(context, code);
  if (status == kWifiStatusNoMatch) return StepFailedWith(context, "Failed to Associate: ", "%i", static_cast<int>(status));
  ConsolePrint(" 2");
  if (status != kWifiStatusAssociated) {
    return StepFailedWith(context, "Failed to Associate: ", "%i", static_cast<int>(status));
  }
  ConsolePrint(" 3");

  code = OpenWifiConnection(usb, &settings, &context->wifiHandle);
  if (code != 0) return StepCommError(context, code);
  ConsolePrint(" 4");
  uint32_t interface = 0;
  code = ReadOverWifi(context->wifiHandle, &version, &interface);
  if (code != 0) return StepCommError(context, code);
  if (interface != kInterfaceWifi) {
    return StepFailedWith(context, "Failed to connect to WiFi.", " %0.2f", double(version));
  }
  if (version < kMinWifiVersion) return StepFailedWith(context, "WiFi Ver too low:", " %0.2f", double(version));
  StepPassedWith(context, "WiFi Good. Ver:", " %0.2f", double(version));

  ConsolePrint(" 5");
  ConsolePrint(" 6");
  SleepMs(kWaitBeforeCloseMs);
  ConsolePrint(" 7");
  TKM_Close(context->wifiHandle);
  ConsolePrint(" 8\r\n");
  return 0;
}

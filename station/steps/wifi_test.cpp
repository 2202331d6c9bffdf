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

constexpr uint32_t kStatusAssociated = 2900;
constexpr uint32_t kStatusFailed = 2902;

constexpr int kTextSize = 128;
constexpr int kFieldBytes = 50;  // name and password: 25 registers each

}  // namespace

int32_t StepWifiTest(StepContext* context) {
  char ssid[kTextSize];
  char pass[kTextSize];
  char addressText[kTextSize];
  std::memset(ssid, 0, sizeof ssid);
  std::memset(pass, 0, sizeof pass);
  std::memset(addressText, 0, sizeof addressText);
  context->EL = kLevelPassed;

  if (!context->isPro) {
    CopyText(context->Msg, kMsgTextBound, "WiFi is Pro only.");
    return 0;
  }

  // "Read Config File" has made sure every key exists; the texts keep their
  // trailing line feed (the name and password go to the device with it, and
  // the library trims it from the address).
  double ipNumber = 0, dhcpNumber = 0, subnetNumber = 0, gatewayNumber = 0;
  ConfigGetText("SSID", ssid);
  ConfigGetText("PASS", pass);
  ConfigGetText("Wireless_IP", addressText);
  ConfigGetNumber("Wireless_IP", &ipNumber);
  ConfigGetNumber("Wireless_DHCP", &dhcpNumber);
  ConfigGetNumber("Wireless_SubNet", &subnetNumber);
  ConfigGetNumber("Wireless_Gateway", &gatewayNumber);
  // The buffers are 128 bytes; make sure the address text is terminated
  // whatever the look-up left in it.
  addressText[kTextSize - 1] = '\0';

  const int usb = context->handle;
  FeedbackOp op;
  MakeReadOp(&op, kRegWifiVersion, 2, kTypeFloat);
  int code = FeedbackTransaction(usb, 1, &op);
  if (code != 0) return StepCommError(context, code);
  float version = *op.floatValues;
  // Compared as floats: the register holds a float, and 3.1199 itself must pass.
  if (version < kMinWifiVersion) return StepFailedWith(context, "WiFi Ver too low:", " %0.2f", double(version));

  ConsolePrint("WiFi Step");
  uint32_t status = 0;
  for (int attempt = 0; attempt < kAssociationAttempts; ++attempt) {
    MakeWriteBytesOp(&op, kRegWifiSsid, kFieldBytes / 2, reinterpret_cast<const uint8_t*>(ssid));
    code = FeedbackTransaction(usb, 1, &op);
    if (code != 0) return StepCommError(context, code);
    MakeWriteBytesOp(&op, kRegWifiPassword, kFieldBytes / 2, reinterpret_cast<const uint8_t*>(pass));
    code = FeedbackTransaction(usb, 1, &op);
    if (code != 0) return StepCommError(context, code);

    FeedbackOp settings[5];
    MakeWriteOp(&settings[0], kRegWifiIp, 2, kTypeU32, ipNumber);
    MakeWriteOp(&settings[1], kRegWifiSubnet, 2, kTypeU32, subnetNumber);
    MakeWriteOp(&settings[2], kRegWifiGateway, 2, kTypeU32, gatewayNumber);
    MakeWriteOp(&settings[3], kRegWifiDhcp, 1, kTypeU16, dhcpNumber);
    MakeWriteOp(&settings[4], kRegWifiApply, 2, kTypeU32, 1);
    code = FeedbackTransaction(usb, 5, settings);
    if (code != 0) return StepCommError(context, code);

    SleepMs(kWaitAfterSettingsMs);
    ConsolePrint(" 1");
    // Only 2900 ends the polls; 2902 may still turn into 2900.
    for (int poll = 0; poll < kStatusPolls; ++poll) {
      SleepMs(kStatusPollWaitMs);
      MakeReadOp(&op, kRegWifiStatus, 2, kTypeU32);
      code = FeedbackTransaction(usb, 1, &op);
      if (code != 0) return StepCommError(context, code);
      status = *op.u32Values;
      if (status == kStatusAssociated) break;
    }
    if (status == kStatusAssociated) break;
  }

  if (status == kStatusFailed) return StepFailedWith(context, "Failed to Associate: ", "%i", static_cast<int>(status));
  ConsolePrint(" 2");
  if (status != kStatusAssociated) return StepFailedWith(context, "Failed to Associate: ", "%i", static_cast<int>(status));
  ConsolePrint(" 3");

  for (int attempt = 1;; ++attempt) {
    ConsolePrint(" .");
    if (dhcpNumber != 0) {
      // The address the device obtained; read anew before every try.
      MakeReadOp(&op, kRegWifiAddressObtained, 2, kTypeU32);
      code = FeedbackTransaction(usb, 1, &op);
      if (code != 0) return StepCommError(context, code);
      DottedAddressText(*op.u32Values, addressText, sizeof addressText);
    }
    SleepMs(kOpenWaitMs);
    code = TKM_OpenS("TKM_dtQ5", "TKM_ctTCP", addressText, &context->wifiHandle);
    if (code == 0) break;
    if (code != TKM_NO_DEVICE || attempt >= kOpenTries) return StepCommError(context, code);
  }

  ConsolePrint(" 4");
  FeedbackOp reads[3];
  for (int attempt = 0; attempt < kReadTries; ++attempt) {
    MakeReadOp(&reads[0], AinVolts(14), 2, kTypeFloat);
    MakeReadOp(&reads[1], kRegWifiVersion, 2, kTypeFloat);
    MakeReadOp(&reads[2], kRegRequestInterface, 2, kTypeU32);
    code = FeedbackTransaction(context->wifiHandle, 3, reads);
    SleepMs(kReadWaitMs);
    if (code == 0) break;
  }
  if (code != 0) return StepCommError(context, code);

  version = *reads[1].floatValues;
  if (*reads[2].u32Values != kInterfaceWifi) return StepFailedWith(context, "Failed to connect to WiFi.", " %0.2f", double(version));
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

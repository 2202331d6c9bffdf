// Station configuration file step.
#include "platform/console.h"
#include "sequencer/step_endings.h"
#include "server/config_table.h"
#include "steps/steps.h"

int32_t StepReadConfigFile(StepContext* context) {
  int count = 0;
  // ReadConfigFile returns 1 when the configuration file could not be opened.
  int code = ReadConfigFile(&count);
  context->EL = kLevelPassed;
  if (code == 1) {
    // The level is Fatal, though the step returns 0; the sequencer ignores the return value.
    StepFailed(context, "Could not read ConfigFile");
    return 0;
  }
  static const char* const kKeys[] = {"SSID", "PASS", "Wireless_IP", "Wireless_SubNet",
                                      "Wireless_Gateway", "Wireless_DHCP", "Ethernet_IP",
                                      "Ethernet_DHCP"};
  // Only the presence of each key is checked; the first missing key ends the step as Fatal.
  for (const char* key : kKeys) {
    double number = 0;
    if (ConfigGetNumber(key, &number) != 0) return StepFailedWith(context, "", "Config field %s not found.", key);
  }
  // EL stays Passed from the assignment above.
  FormatText(context->Msg, kMsgSize, "Entries Found: %i, %llX", count, 0ULL);
  return 0;
}

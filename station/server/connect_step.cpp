// Test server connect step.
#include "platform/console.h"
#include "sequencer/version.h"
#include "server/test_server_link.h"
#include "steps/steps.h"

namespace {
// The station's name, version, identifier and password towards the server.
const ServerLogin kStationLogin{"TKTestQ5", kShellVersion, 5890, 0x3C61E92F};
}  // namespace

int32_t StepConnectToServer(StepContext* context) {
  // The link lives until the program ends. A repeated run of the step reuses
  // the link already there instead of leaking it.
  if (context->server == nullptr) context->server = new TestServerLink();
  int code = context->server->Connect(kStationLogin);
  char message[200];
  if (code != 0) {
    context->EL = kLevelFatal;
    FormatText(message, sizeof(message), "Connection Error (%i)", code);
  } else {
    context->EL = kLevelPassed;
    CopyText(message, sizeof(message), "Connected to Server");
  }
  CopyText(context->Msg, kMsgTextBound, message);
  return 0;
}

// Test server connect step.
#include "platform/console.h"
#include "server/station_identity.h"
#include "server/test_server_link.h"
#include "steps/steps.h"

int32_t StepConnectToServer(StepContext* context) {
  // The link lives until the program ends. A repeated run of the step reuses
  // the link already there instead of leaking it.
  if (context->server == nullptr) context->server = new TestServerLink();
  int code = context->server->Connect(ServerLogin{kLoginProgramName, kLoginProgramVersion, kStationId, kStationPassword});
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

// Test server connect step.
#include "platform/console.h"
#include "sequencer/step_endings.h"
#include "server/station_identity.h"
#include "server/test_server_link.h"
#include "steps/steps.h"

int32_t StepConnectToServer(StepContext* context) {
  // The link lives until the program ends. A repeated run of the step reuses
  // the link already there instead of leaking it.
  if (context->server == nullptr) context->server = new TestServerLink();
  int code = context->server->Connect(ServerLogin{kLoginProgramName, kLoginProgramVersion, kStationId, kStationPassword});
  if (code != 0) {
    StepFailedWith(context, "Connection Error ", "(%i)", code);
    return 0;
  }
  return StepPassed(context, "Connected to Server");
}

// nvhkmngr: the hook layer service. The protection service's parts
// (service_parts.h, ServiceParts) with the hook layer's in their places, in
// start-up order, start in the program frame's life and stop in reverse at
// its cleanup; between them the hook layer's worker is the service's body.
#include "service/nvhkmngr/hook_parts.h"
#include "service/process/alert_catalogue.h"  // the program's alert ids, checked at compile time
#include "service/process/nvavmsed.h"
#include "service/process/service_parts.h"
#include "service/process/service_state.h"

int main(int argc, char** argv) {
  using namespace velmoran::nvavmsed;
  using namespace velmoran::nvhkmngr;
  // The global storage, filled by the hook layer's enumeration.
  const StorageHooks storage = HookStorageHooks();
  ServiceParts service(storage, HookQuarantinePlugInClass(), &HookAgentCallback, &HookPolicyReaction);
  CommandEventPart commandEvent;
  OutSpoolSenderPart outSpoolSender;
  velmoran::program::PartList parts(
      service.inOrder({.afterEvents = {&commandEvent}, .afterQuarantineClient = {&outSpoolSender}}));
  // The worker, once the global storage is filled.
  HookServiceBody body;
  const NvavmsedProgram program{.parts = parts,
                                .application = service.application,
                                .classes = service.classes,
                                .storage = storage,
                                .body = [&body] { body.run(); }};
  return velmoran::program::RunProgram({.name = kServiceName, .parts = parts, .hooks = NvavmsedHooks(program)}, argc,
                                       argv);
}

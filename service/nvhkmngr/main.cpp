// nvhkmngr: the hook layer service. The protection service's parts and the
// hook layer's, in start-up order, start in the program frame's life and
// stop in reverse at its cleanup; between them the hook layer's worker is
// the service's body.
#include "quarantine-client/quarantine_client_part.h"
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
  ServiceEventsPart events;
  CommandEventPart commandEvent;
  OutsideLibrariesPart outsideLibraries;
  ComSecurityPart application;
  LanguagePart language;
  AlertChannelPart alertChannel;
  SettingsPart settings;
  ExclusionManagerPart exclusionManager;
  GlobalStoragePart globalStorage(storage);
  OidNamesPart oidNames;
  RunningReportPart running;
  AgentProviderPart provider(settings, &HookAgentCallback);
  StatisticsHandlerPart statisticsHandler;
  velmoran::quarantine::QuarantineClientPart quarantineClient({.client = {.promptReplay = true}});
  OutSpoolSenderPart outSpoolSender;
  ComClassesPart classes(storage, HookQuarantinePlugInClass());
  StoreLibrariesPart storeLibraries;
  velmoran::program::PartList parts({&events, &commandEvent, &outsideLibraries, &application, &language,
                                     &alertChannel, &settings, &exclusionManager, &globalStorage, &oidNames, &running,
                                     &provider, &statisticsHandler, &quarantineClient, &outSpoolSender, &classes,
                                     &storeLibraries});
  // The worker, once the global storage is filled.
  HookServiceBody body;
  const NvavmsedProgram program{parts, application, classes, storage, nullptr, nullptr, nullptr, [&body] { body.run(); }};
  return velmoran::program::RunProgram({kServiceName, parts, NvavmsedHooks(program)}, argc, argv);
}

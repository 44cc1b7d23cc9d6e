// nvavmsed: the protection service. Its parts, in start-up order, start in
// the program frame's life and stop in reverse at its cleanup.
#include "quarantine-client/quarantine_client_part.h"
#include "service/process/alert_catalogue.h"  // the program's alert ids, checked at compile time
#include "service/process/nvavmsed.h"
#include "service/process/service_parts.h"
#include "service/process/service_state.h"
#include "service/process/storage_hooks.h"

int main(int argc, char** argv) {
  using namespace velmoran::nvavmsed;
  // The global storage of mailboxes, public folders and recipients.
  const StorageHooks storage = GlobalStorageHooks();
  ServiceEventsPart events;
  OutsideLibrariesPart outsideLibraries;
  ComSecurityPart application;
  LanguagePart language;
  AlertChannelPart alertChannel;
  SettingsPart settings;
  ExclusionManagerPart exclusionManager;
  GlobalStoragePart globalStorage(storage);
  OidNamesPart oidNames;
  RunningReportPart running;
  AgentProviderPart provider(settings);
  StatisticsHandlerPart statisticsHandler;
  velmoran::quarantine::QuarantineClientPart quarantineClient({.client = {.promptReplay = true}});
  ComClassesPart classes(storage, QuarantinePlugInClass());
  StoreLibrariesPart storeLibraries;
  velmoran::program::PartList parts({&events, &outsideLibraries, &application, &language, &alertChannel, &settings,
                                     &exclusionManager, &globalStorage, &oidNames, &running, &provider, &statisticsHandler,
                                     &quarantineClient, &classes, &storeLibraries});
  // Started once the global storage is filled.
  ServiceThreads threads;
  const NvavmsedProgram program{parts, application, classes, storage, [] { velmoran::control::RegisterHooks(); },
                                [] { velmoran::control::UnregisterHooks(); }, &threads, {}};
  return velmoran::program::RunProgram({kServiceName, parts, NvavmsedHooks(program)}, argc, argv);
}

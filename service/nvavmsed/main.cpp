// nvavmsed: the protection service. Its parts (service_parts.h,
// ServiceParts), in start-up order, start in the program frame's life and
// stop in reverse at its cleanup.
#include "service/process/alert_catalogue.h"  // the program's alert ids, checked at compile time
#include "service/process/nvavmsed.h"
#include "service/process/service_parts.h"
#include "service/process/service_state.h"
#include "service/process/storage_hooks.h"

int main(int argc, char** argv) {
  using namespace velmoran::nvavmsed;
  // The global storage of mailboxes, public folders and recipients.
  const StorageHooks storage = GlobalStorageHooks();
  ServiceParts service(storage, QuarantinePlugInClass());
  velmoran::program::PartList parts(service.inOrder());
  // Started once the global storage is filled.
  ServiceThreads threads;
  const NvavmsedProgram program{.parts = parts,
                                .application = service.application,
                                .classes = service.classes,
                                .storage = storage,
                                .registerHooks = [] { velmoran::control::RegisterHooks(); },
                                .unregisterHooks = [] { velmoran::control::UnregisterHooks(); },
                                .threads = &threads};
  return velmoran::program::RunProgram({.name = kServiceName, .parts = parts, .hooks = NvavmsedHooks(program)}, argc,
                                       argv);
}

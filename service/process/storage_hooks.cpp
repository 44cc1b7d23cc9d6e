#include "service/process/storage_hooks.h"

#include "lib/service/storage/global_storage.h"
#include "lib/service/storage/storage_classes.h"
#include "lib/directory/recip_storage.h"

namespace velmoran::nvavmsed {

StorageHooks GlobalStorageHooks() {
  StorageHooks hooks;
  hooks.init = [] {
    // The release road inside the service resolves legacy DNs through the
    // storage directly, not over platform/com.
    directory::SetRecipStorageFactory(&storage::CreateInProcessRecipStorage);
    return storage::GlobalStorageInit();
  };
  hooks.cleanup = [] {
    storage::GlobalStorageCleanup();
    directory::SetRecipStorageFactory(nullptr);
  };
  hooks.pollCounters = [](uint32_t& mailboxPolls, uint32_t& publicFolderPolls) {
    storage::GlobalStorageRef store;
    if (!store) return false;
    mailboxPolls = store->GetMailboxPollingIterations();
    publicFolderPolls = store->GetPubFolderPollingIterations();
    return true;
  };
  hooks.addClasses = [](velmoran::service::ServedClasses& classes) {
    for (velmoran::service::ServedClass& cls : storage::StorageClasses()) classes.push_back(std::move(cls));
  };
  return hooks;
}

}  // namespace velmoran::nvavmsed

#include "service/nvavmsed/storage_hooks.h"

namespace velmoran::nvavmsed {

StorageHooks EmptyStorageHooks() {
  StorageHooks hooks;
  hooks.init = [] { return true; };
  hooks.cleanup = [] {};
  hooks.pollCounters = [](uint32_t& mailboxPolls, uint32_t& publicFolderPolls) {
    mailboxPolls = 1;
    publicFolderPolls = 1;
    return true;
  };
  hooks.addClasses = [](velmoran::service::ServedClasses&) {};
  return hooks;
}

}  // namespace velmoran::nvavmsed

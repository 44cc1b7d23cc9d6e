#pragma once
// What the service needs of its global storage of mailboxes, public folders
// and recipients, handed in by the program's main: set it up and tear it
// down, look at its first enumeration, and add its classes to those the
// service serves. main hands in GlobalStorageHooks(), the process's global
// storage (lib/service/storage); tests hand in their own.
//
// The functions are called on the service's main thread (start-up, the wait
// for the first enumeration, cleanup); a missing one counts as absent.
#include <cstdint>
#include <functional>

#include "lib/service/common/com_server.h"

namespace velmoran::nvavmsed {

struct StorageHooks {
  // Makes the storage and starts its polling; false when it cannot.
  std::function<bool()> init;
  std::function<void()> cleanup;
  // Takes a counted reference to the storage, reads how many mailbox and
  // public-folder polls it has finished, and releases it; false when there
  // is no storage.
  std::function<bool(uint32_t& mailboxPolls, uint32_t& publicFolderPolls)> pollCounters;
  // Adds the storage's classes to those the service serves.
  std::function<void(velmoran::service::ServedClasses&)> addClasses;
};

StorageHooks GlobalStorageHooks();

}  // namespace velmoran::nvavmsed

#pragma once
// The storage of this mail server through its management objects
// (standins/exchange/cdoexm/cdoexm.h) and the directory: its storage groups,
// the mailbox and public stores of a group, and the public stores this
// server owns with their folder trees. The hook layer preloads the
// libraries and walks the public folders with these; the sink itself does
// not call them.
//
// A caller passes a callback and a context and gets one call per object
// found; a callback result of kWalkStop (0x8007045B) ends the whole
// enumeration, which then returns it, and any other result is ignored.
// Stores are reported only when online (Status 0) and enabled. A null
// object or callback gives E_INVALIDARG; an exception inside gives E_FAIL.
//
// Public folders: the callback is the directory's folder callback
// (lib/directory/store_folders.h). A negative depth reports
// each folder tree's top once (the tree's name, its root folder URL and a
// null connection); a depth of 0 or more walks the folders below the tree's
// root with the directory's folder walk, which reports every folder with
// its connection (the walk has no depth limit of its own but the store's).
//
// Process state: the preloaded management object and store connection,
// kept from PreloadE2KLibraries to FreePreloadedE2KLibraries under one
// lock. Objects handed to a callback are valid during the call only. Text is
// UTF-8.
#include "platform/types.h"
#include "lib/directory/mail_users.h"
#include "lib/directory/store_folders.h"
#include "standins/exchange/cdoexm/cdoexm.h"

namespace velmoran::smtpsink {

using directory::kWalkStop;

using StorageGroupCallback = HRESULT (*)(exchange::cdoexm::IStorageGroup* group, void* context);
using MailboxStoreCallback = HRESULT (*)(exchange::cdoexm::IMailboxStoreDB* store, void* context);
using PublicStoreCallback = HRESULT (*)(exchange::cdoexm::IPublicStoreDB* store, void* context);

// What EnumPublicFolders hands to EnumPFStoreDBs for each store.
struct PublicFolderWalk {
  directory::FolderCallback callback = nullptr;
  int depth = -1;
  void* context = nullptr;
};

// Makes the management object and the store connection when missing (kept)
// and the store provider's object (released at once); true when all could
// be made.
bool PreloadE2KLibraries();
void FreePreloadedE2KLibraries();

HRESULT EnumStorageGroups(exchange::cdoexm::IExchangeServer* server, StorageGroupCallback callback, void* context);
HRESULT EnumMailboxStoreDBs(exchange::cdoexm::IStorageGroup* group, MailboxStoreCallback callback, void* context);
HRESULT EnumPublicStoreDBs(exchange::cdoexm::IStorageGroup* group, PublicStoreCallback callback, void* context);
// The public stores of this server found in the directory, each through
// EnumPFStoreDBs.
HRESULT EnumPublicFolders(directory::FolderCallback callback, int depth, void* context);
HRESULT EnumPFStoreDBs(exchange::cdoexm::IPublicStoreDB* store, const PublicFolderWalk& walk);

}  // namespace velmoran::smtpsink

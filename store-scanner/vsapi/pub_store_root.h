#pragma once
// The root folder name of the public store that holds a public-folder item,
// for mail servers of generation 2 and older, whose folder paths lack it:
// the server's management object (standins/exchange/cdoexm/cdoexm.h) is
// walked to the storage group and public store the item's database name
// ("group\store", else "group/store") names, matched without regard to
// case, and the store's folder tree gives its name.
//
// The server object is opened once, under a lock, and kept until
// pfInfo_Cleanup; each lookup holds its own reference to it, so a clean-up
// while other store threads look up leaves them a valid object (the last
// reference frees it). Lookups run on any store thread at once; storage
// groups, stores and folder trees are per lookup. Texts are UTF-8.
#include <string>

#include "platform/com/unknown.h"
#include "standins/exchange/cdoexm/cdoexm.h"

namespace velmoran::storescan {

bool pfInfo_Initialize(const std::string& serverName);
// Empties `root` first; true with the root folder's name.
bool pfInfo_GetPubStoreRoot(const std::string& serverName, const std::string& databaseName, std::string& root);
// Drops the cached server object (lookups under way keep theirs).
void pfInfo_Cleanup();

bool FindStorageGroup(exchange::cdoexm::IExchangeServer* server, const std::string& name,
                      plat::com::ComPtr<exchange::cdoexm::IStorageGroup>& group);
bool FindPublicStorage(exchange::cdoexm::IStorageGroup* group, const std::string& name,
                       plat::com::ComPtr<exchange::cdoexm::IPublicStoreDB>& store);
bool FindPublicStoreRoot(const std::string& databaseName, std::string& root,
                         exchange::cdoexm::IExchangeServer* server);

namespace test {
// Whether the cache holds a server object.
bool PubStoreServerCached();
}  // namespace test

}  // namespace velmoran::storescan

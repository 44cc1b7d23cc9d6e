#pragma once
// Who and where this process is: the computer's name and DNS domain, the
// information store's server name as the registry knows it, whether a
// mailbox store belongs to this server, the process's account, the domain's
// short name and the preloaded store connection.
//
// Text is UTF-8. The cached values (host name, DNS domain, store server,
// domain short name) are filled under one lock each by the first call that
// finds a value and never change afterwards; while a value is empty every
// call tries again, but for the DNS domain only once kEmptyValueRecheckMs
// have passed since the last try (a machine without one would read the
// registry per mail under the lock). Getters hand out copies, so no reader
// sees a value being written. Lock order: the domain short name's lock is held while the DNS
// domain's is taken; no other lock is held while one is taken.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/host/host.h"
#include "platform/types.h"

namespace velmoran::directory {

// How long an empty DNS domain stands before a call looks it up again.
constexpr uint32_t kEmptyValueRecheckMs = 1000;

// The service name that scopes names of this deliverable.
constexpr const char kServiceName[] = "NVAVMSED";

// Keeps a store connection for the life of the protection service; true
// when it exists afterwards.
bool PreloadE2KLibraries();
void FreePreloadedE2KLibraries();

// The computer's name (may be empty).
std::string GetHostName();
// The computer's DNS domain (may be empty).
std::string GetHostDomain();
// The DNS domain as a DN ("sales.corp.local" gives
// "DC=sales,DC=corp,DC=local", each label escaped as a DN value) into `out`;
// returns `out`.
const std::string& GetHostDomainDN(std::string& out);
// The information store's server: the first subkey of the store's service
// key that holds a "Private-" or "Public-" store key; empty when none.
std::string FindStoreKey();
// True when the store with this GUID ("{...}") belongs to this server: the
// store's Schema values name it, or the key of its owning server's store
// exists. `guid` and `owningServerDn` may be null.
bool IsItHomeMDB(bool privateStore, const char* guid, const char* owningServerDn);
// Replaces a DN by the upper-cased value of its first "CN=" (up to the next
// comma, blanks trimmed); false (and empty) when there is none.
bool GetServerNameFromDN(std::string& text);
// Replaces a legacy DN by the upper-cased text after its last "CN=" (blanks
// trimmed); false (and empty) when there is none.
bool GetServerNameFromLegacyDN(std::string& text);
// The process's account. 0 on success, otherwise a system error code.
DWORD GetTokenUser(std::unique_ptr<plat::host::AccountSid>& sid);
// "domain\account" of the process. 0 on success, otherwise the error of the
// look-up (a domain of 15 characters or more does not fit its buffer).
DWORD GetCurrentUserName(std::string& out);
// The short name of the computer's domain, upper-cased (may be empty). There
// is no COM here, so `initializeCom` changes nothing.
std::string GetDomainShortName(bool initializeCom);
// "NVAVMSED_" and the start of the domain short name, at most 19 characters.
std::string MakeServiceScopedName();
// The same for another service name (the 32-bit service's is "NVAVAG4MSE").
std::string MakeServiceScopedNameFor(std::string_view serviceName);

namespace test {
// Forgets the cached values (tests switch machines).
void ResetEnvironmentCaches();
}  // namespace test

}  // namespace velmoran::directory

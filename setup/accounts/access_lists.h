#pragma once
// Access-list helpers of the set-up plug-ins over the security sandbox
// (platform/security): the generic rights of a Windows access mask, the
// search for an identifier's entry, the place of a new allowed entry, and the
// removal of every entry of an identifier from an object's list.
// Stateless; lists are values the caller owns.
#include <string>
#include <string_view>
#include <vector>

#include "platform/security/security.h"
#include "platform/types.h"

namespace velmoran::setup {

constexpr DWORD GENERIC_ALL = 0x10000000;
constexpr DWORD GENERIC_EXECUTE = 0x20000000;
constexpr DWORD GENERIC_WRITE = 0x40000000;
constexpr DWORD GENERIC_READ = 0x80000000;
// Query status, start and stop: what the service account may do with the
// management agent's service.
constexpr DWORD kAgentServiceAccess = 0x34;
// Files and sub-directories inherit the entry.
constexpr DWORD kInheritedByChildren = plat::sec::OBJECT_INHERIT_ACE | plat::sec::CONTAINER_INHERIT_ACE;

// Index of the last entry of `sid`, or -1.
int FindSIDInACL(const std::vector<plat::sec::AccessEntry>& list, std::string_view sid);
// Where a new allowed entry goes: before the first entry that is allowed or
// inherited (so after the explicit denied ones), else at the end.
size_t AllowEntryIndex(const std::vector<plat::sec::AccessEntry>& list);
// Removes every entry of `sid` (searching from the end each time); how many
// were removed.
size_t RemoveEntriesOf(std::vector<plat::sec::AccessEntry>& list, std::string_view sid);

// The object name of a directory in the sandbox: its path below the machine
// root, a final separator removed.
std::string DirectoryObject(std::string_view windowsPath);

}  // namespace velmoran::setup

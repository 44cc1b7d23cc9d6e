#pragma once
// Removal of an account's entries from directory access lists (the
// directories' lists are records of the security sandbox, named by the
// directory's path below the machine root).
//
// revokeNVCUserFromDirectory walks a directory tree without following
// symbolic links, without leaving the starting directory (entries whose
// name ends with "." are not entered) and no deeper than kMaxRevokeDepth
// levels below it.
// Stateless; the account directory is borrowed for the look-up.
#include <cstddef>
#include <string>

namespace velmoran::setup {

class AccountDirectory;

constexpr size_t kMaxRevokeDepth = 32;

// 1, or 0 for a missing directory, neither name nor identifier, or a name
// that cannot be found.
int revokeNVCUserFromDirectory(AccountDirectory& directory, const char* dirName, const char* accountName,
                               const char* accountSid, bool recurse);
// Removes every entry of `sid` from the directory's list.
void RemoveAccessToDirectory(const std::string& sid, const std::string& dirName);

}  // namespace velmoran::setup

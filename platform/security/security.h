#pragma once
// The security sandbox: a record-keeping stand-in for local accounts,
// account rights, security identifiers, access lists and network shares, so
// the set-up programs can make, change and remove them without touching the
// host system. Nothing here creates a Linux account, changes a file's mode
// or exports a folder.
//
// - The records live in <root>/security/security.db (SQLite), a folder and
//   file that belong to this account and are closed to everyone else
//   (kSecurityFolderMode, kSecurityFileMode); a store that is another
//   account's, open to others or a link is not used (every call then fails
//   with ERROR_CANTREAD).
// - Accounts: name (compared without regard to ASCII case), a password
//   verifier (salted PBKDF2-HMAC-SHA256; the password itself is never kept),
//   flags, comment and profile folder. Each account has a security
//   identifier "S-1-5-21-<machine>-<rid>" with rids from kFirstAccountRid.
// - Well-known identifiers are spelled as the system spells them
//   (WellKnownSid); "S-1-5-32-<rid>" are the built-in aliases.
// - Rights are names ("SeServiceLogonRight") held by an identifier.
// - An access list belongs to an object (a file or folder by its path, a
//   service or a share by its name) and holds entries in order: allowed or
//   denied, identifier, access mask and inheritance flags. A list may be
//   protected (it takes nothing from its parent); an object without entries
//   has no list of its own.
// - Shares: name, path, remark, maximum users.
// - Service passwords: the log-on password of a service record, kept as a
//   verifier like the accounts' (services run as the machine's own user, so
//   nothing needs it back).
// Calls give ERROR_SUCCESS or a system error code. Thread-safe: each call
// opens its own connection and runs in one transaction.
#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

namespace plat::sec {

constexpr mode_t kSecurityFolderMode = 0700;
constexpr mode_t kSecurityFileMode = 0600;
constexpr DWORD kFirstAccountRid = 1000;
// Bounds on the names and texts of a record (longer ones give
// ERROR_INVALID_PARAMETER).
constexpr size_t kMaxNameChars = 256;
constexpr size_t kMaxTextChars = 1024;
constexpr size_t kMaxAccessEntries = 1024;

// Errors of the account and share calls.
constexpr LONG NERR_UserExists = 2224;
constexpr LONG NERR_UserNotFound = 2221;
constexpr LONG NERR_DuplicateShare = 2118;
constexpr LONG NERR_NetNameNotFound = 2310;

// Well-known relative identifiers.
constexpr DWORD DOMAIN_ALIAS_RID_ADMINS = 544;
constexpr DWORD DOMAIN_ALIAS_RID_USERS = 545;
constexpr DWORD DOMAIN_ALIAS_RID_GUESTS = 546;
constexpr DWORD DOMAIN_ALIAS_RID_POWER_USERS = 547;
constexpr DWORD SECURITY_LOCAL_SYSTEM_RID = 18;
constexpr DWORD SECURITY_WORLD_RID = 0;

// "S-1-5-18" for the local system, "S-1-1-0" for everyone, "S-1-5-32-<rid>"
// for the rest.
std::string WellKnownSid(DWORD rid);

enum class ObjectKind { File = 0, Service = 1, Share = 2 };

struct Account {
  std::string name;
  std::string sid;  // set by the store
  DWORD flags = 0;
  std::string comment;
  std::string profileFolder;
};

// Entry types and inheritance flags of an access entry.
constexpr DWORD ACCESS_ALLOWED_ACE_TYPE = 0;
constexpr DWORD ACCESS_DENIED_ACE_TYPE = 1;
constexpr DWORD OBJECT_INHERIT_ACE = 0x1;
constexpr DWORD CONTAINER_INHERIT_ACE = 0x2;
constexpr DWORD INHERITED_ACE = 0x10;

struct AccessEntry {
  std::string sid;
  DWORD mask = 0;
  DWORD flags = 0;
  DWORD type = ACCESS_ALLOWED_ACE_TYPE;
};

struct Share {
  std::string name;
  std::string path;
  std::string remark;
  DWORD maxUses = 0xFFFFFFFF;
};

// Accounts.
LONG AddAccount(const Account& account, std::string_view password);
LONG DeleteAccount(std::string_view name);
LONG GetAccount(std::string_view name, Account& out);
LONG SetAccountPassword(std::string_view name, std::string_view password);
// ERROR_SUCCESS when the password matches, ERROR_ACCESS_DENIED otherwise.
LONG CheckAccountPassword(std::string_view name, std::string_view password);
LONG ListAccounts(std::vector<Account>& out);
// The identifier of an account name or a well-known name ("SYSTEM",
// "Administrators", "Users", "Everyone"): ERROR_NONE_MAPPED when unknown.
LONG LookupAccountName(std::string_view name, std::string& sid);

// Rights of an identifier.
LONG AddAccountRight(std::string_view sid, std::string_view right);
LONG RemoveAccountRight(std::string_view sid, std::string_view right);
LONG ListAccountRights(std::string_view sid, std::vector<std::string>& out);

// Access lists. Setting an entry replaces the identifier's entries (in the
// place of its first one) or appends it; removing drops all of them.
LONG SetAccessEntry(ObjectKind kind, std::string_view object, const AccessEntry& entry);
LONG RemoveAccessEntry(ObjectKind kind, std::string_view object, std::string_view sid);
// The entries in order; `isProtected` (when given) tells whether the list
// takes nothing from its parent.
LONG GetAccessList(ObjectKind kind, std::string_view object, std::vector<AccessEntry>& out,
                   bool* isProtected = nullptr);
// Replaces the whole list (kMaxAccessEntries entries at most).
LONG SetAccessList(ObjectKind kind, std::string_view object, const std::vector<AccessEntry>& entries,
                   bool isProtected);
LONG DeleteAccessList(ObjectKind kind, std::string_view object);

// Shares.
LONG AddShare(const Share& share);
LONG DeleteShare(std::string_view name);
LONG GetShare(std::string_view name, Share& out);
LONG ListShares(std::vector<Share>& out);

// Service log-on passwords (an empty password removes the record).
LONG SetServicePassword(std::string_view service, std::string_view password);
// ERROR_SUCCESS when it matches, ERROR_ACCESS_DENIED otherwise (also when
// none is kept).
LONG CheckServicePassword(std::string_view service, std::string_view password);

// Every record as text, one line each in a fixed order (password verifiers
// shown as "(set)"): for comparisons of the machine before and after.
std::string DescribeAll();

}  // namespace plat::sec

#pragma once
// The agent set-up's installation settings: their defaults (the settings
// section of the set-up INI, the existing policy on an update or upgrade,
// the directory for the notification address), the scan-server lists, and
// what is written into the policy after the files are installed.
//
// - The settings live in the set-up state (agent_state.h); SetDefaultValues
//   fills them once per process, SaveSettingsToPolicy writes them and frees
//   the server lists.
// - The two address lookups cache their first answer for the process; they
//   bind to the directory with the process's own identity (no password).
// - No failure here stops the installation: failed reads keep the INI
//   defaults, failed writes are traced.
// Engine's thread only.
#include <cstdint>
#include <memory>

#include "foundation/settings/scan_server_port.h"
#include "setup/nvagmsei/agent_state.h"
#include "standins/agent/nvpmapi.h"

namespace velmoran::setup {

// The placeholder the set-up media may carry instead of a real address.
constexpr const char kPlaceholderNotificationAddress[] = "administrator@example.com";
constexpr const char kDefaultTempDir[] = ".\\temp";
constexpr const char kPxsSeparators[] = " ,;\t";
constexpr size_t kPxsListChars = 259;
constexpr size_t kMailAddressChars = 128;
// Account flags that make an administrator's address unusable: disabled,
// locked out, password expired.
constexpr int64_t kUnusableAccountFlags = 0x2 | 0x10 | 0x800000;
constexpr const char kAdministratorFilter[] =
    "(&(objectClass=user)(objectCategory=person)(mail=*)(|(displayName=administrator)(displayName=postmaster)))";

enum PxsKind : int { kPrimaryServers = 0, kBackupServers = 1 };

// 1; fills the state's settings from `setupIni`.
int SetDefaultValues(const char* setupIni);
// The items of `text` (its first kPxsListChars characters), or null when it
// holds none (`count` then untouched).
std::unique_ptr<PxsServer[]> parse_pxs_list(const char* text, int32_t defaultPort, int32_t* count);
// Reads the list `which` from the policy through `connection`; 1 or 0.
int ReadPXSTable(ZovConnection connection, int which);
// Writes the first primary server; the backup list is never written.
int UpdatePXSTables(ZovConnection connection, int which);
// True when the policy connection could be opened.
bool SaveSettingsToPolicy(int reserved = 0);
// The first usable administrator's or postmaster's address, or null.
const char* FindAdministratorMailAddress();
// The logged-on user's address, or null.
const char* FindLoggedOnUserMailAddress();
// Forgets both cached addresses (tests).
void ResetFoundAddressesForTests();

}  // namespace velmoran::setup

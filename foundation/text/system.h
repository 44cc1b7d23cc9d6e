#pragma once
// What is installed on this server: the mail server's version and store, the
// maker's file-level anti-virus product, and the system's kind. Read from the
// registry (platform/registry), whose 32- and 64-bit views are one tree.
#include <cstdint>

#include <optional>
#include <string>

#include "platform/registry/registry.h"
#include "platform/types.h"

// The key of the maker's file-level anti-virus product (below
// HKEY_LOCAL_MACHINE): its version and installation folder ("Path").
constexpr const char kNvavKey[] = "SOFTWARE\\Quillet\\Norvane\\Anti-Virus\\";
// The information store's service key (below HKEY_LOCAL_MACHINE).
constexpr const char kExchangeStoreServiceKey[] = "SYSTEM\\CurrentControlSet\\Services\\MSExchangeIS";

// Version of the installed mail server from its set-up keys; each output may
// be null. True when any value was read.
bool NvGetExchangeVersion(DWORD* major, DWORD* minor, DWORD* build);
// Version of the store's executable (major * 65536 + minor of its
// ProductVersion) and the service pack named in its Comments; each output may
// be null and is set only when the version record gives it. True when the
// store's executable was found.
bool NvGetExchangeISFileVersion(DWORD* packedVersion, DWORD* servicePack);
// 0 unknown, 1 Exchange 2000, 2 Exchange 2003, 3 Exchange 2007, 4 Exchange 2010.
int NvGetExchangeGeneration();
// True when the information store service is registered.
bool NvIsExchangeISInstalled();
// True when the maker's file-level anti-virus product (version 5 or later) is
// installed.
bool is_NVAV_installed();
// A 32-bit process on a 64-bit system: never on this platform.
bool NvIsWow64();
// The WOW64 file-system redirection switches: as no process runs under
// WOW64 here, both switch nothing and return 0 (`previous` is left as it is).
BOOL NvDisableWow64FsRedirection(void** previous);
BOOL NvRevertWow64FsRedirection(void* previous);

// A REG_SZ value of an existing key, as UTF-8; nothing when the key or the
// value is missing or the value has another type (REG_EXPAND_SZ included).
// `viewFlags` names a registry view: the views are one tree here.
std::optional<std::string> RegReadStringValue(plat::reg::Hive root, DWORD viewFlags, const char* subkey,
                                              const char* valueName);
// Writes `text` as REG_SZ into an existing key, which is never created;
// false when the key cannot be opened or the value cannot be written.
bool RegWriteStringValue(plat::reg::Hive root, DWORD viewFlags, const char* subkey, const char* valueName,
                         const char* text);
// Windows version 6 with a Small Business Server suite (either suite bit), as
// the machine reports its version (platform/host); false when it cannot be
// read.
bool NvGetOSVersion();

#pragma once
// The mail server's pickup folder: a finished message file dropped into it
// (name ending in ".eml") is sent by the local mail system and removed.
// Writers compose the whole file under a name beginning with "." in the
// same folder and rename it to its ".eml" name, so that no half-written
// message is ever picked up.
//
// The folder is named by the registry value kPickupPathValue of
// kExchangePickupKey (HKEY_LOCAL_MACHINE); its path may take the Windows
// form (plat::MapPath places it on this machine). When the value is
// missing, the consumer uses kDefaultPickupFolder below the machine root
// and records it there.
//
// FindPickupFolder gives that folder (recording the default when the value
// is missing); CheckPickupFolder makes it owner-only when it is missing and
// refuses one that is not a folder of this account or that other accounts
// may write, since whatever is in it is sent under this account's name.
#include <string>

constexpr const char kExchangePickupKey[] = "SOFTWARE\\Microsoft\\Exchange\\Pickup";
constexpr const char kPickupPathValue[] = "Path";
constexpr const char kDefaultPickupFolder[] = "exchange/pickup";
constexpr const char kPickupExtension[] = ".eml";

namespace velmoran::pickup {

std::string FindPickupFolder();
// False with the reason in `error`.
bool CheckPickupFolder(const std::string& dir, std::string& error);

}  // namespace velmoran::pickup

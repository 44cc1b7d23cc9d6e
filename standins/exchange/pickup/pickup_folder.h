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
#include <string>

constexpr const char kExchangePickupKey[] = "SOFTWARE\\Microsoft\\Exchange\\Pickup";
constexpr const char kPickupPathValue[] = "Path";
constexpr const char kDefaultPickupFolder[] = "exchange/pickup";
constexpr const char kPickupExtension[] = ".eml";

#pragma once
// What releasing a quarantined item needs of the mail server's environment:
// the pickup directory into which a finished message file is dropped, the
// SMTP addresses of a recipient-list text, and a stable identity of this
// server or cluster.
//
// Pickup directory: the mail server's own "Path" (kExchangePickupKey, then
// kExchange14PickupKey); when the caller allows it, the service's
// "PickupFolderPath" parameter, then the share
// "\\<hub>\Pickup" of the first hub transport server whose share takes a
// probe file. A share once found is kept for the process; a round of probes
// that found none is not repeated within kHubProbeIntervalMs. Paths keep
// the form the registry gives (plat::MapPath places them on this machine).
//
// Recipient-list text: addresses in angle brackets, separated any way; the
// text must begin, after blanks, with "<". "smtp:" addresses lose the
// prefix, "ex:" and "/o=" legacy names are resolved through the protection
// service's recipient storage (or marked "ex:" when not resolving), "CN="
// names are marked "x500:", plain addresses need an at sign.
//
// Text is UTF-8. Locking: the three caches (hub share, last probe time,
// cluster id) are guarded by one process-wide lock, never held while
// probing or reading the registry.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lib/directory/recip_storage.h"
#include "standins/exchange/pickup/pickup_folder.h"

constexpr const char kExchange14PickupKey[] = "SOFTWARE\\Microsoft\\ExchangeServer\\v14\\Pickup";
constexpr const char kServiceParametersKey[] = "SYSTEM\\CurrentControlSet\\Services\\NVAVMSED\\Parameters";
constexpr const char kPickupFolderPathValue[] = "PickupFolderPath";
constexpr const char kHubProbeFileName[] = "NVAVAG4MSE.$$$";
constexpr uint32_t kHubProbeIntervalMs = 300000;
// Longest pickup path and hub share taken (characters).
constexpr size_t kMaxPickupPathChars = 259;
// Longest recipient address taken (characters), and its longest 8-bit form.
constexpr size_t kMaxRecipientChars = 768;
constexpr size_t kMaxRecipientBytes = 1536;
// Longest cluster id taken from the registry (bytes).
constexpr size_t kMaxClusterIdBytes = 254;

bool GetPickupDirectory(std::string& path, bool allowHubShare);

// True when the text was read without error and the list is not empty.
bool CreateRecipientsList(const char* text, std::vector<std::string>& list, bool resolve);

// Resolves an "EX" address to its SMTP address; "smtp" addresses pass.
// `storage` and `tried` are shared by all addresses of one list, so the
// recipient storage is created at most once per list.
bool ResolveLegacyExchangeDN(std::string& type, std::string& address,
                             std::unique_ptr<velmoran::directory::INVRecipStorage>& storage, bool& tried);

// Never empty: the cluster's instance id, the installation date, the
// computer name, or "X".
std::string GetClusterInstanceId();

namespace velmoran::pickup::test {
// Forgets the cached hub share, probe time and cluster id.
void ResetCaches();
}  // namespace velmoran::pickup::test

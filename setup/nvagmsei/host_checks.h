#pragma once
// Host and product checks of the agent set-up: whether the computer is a
// cluster node, which Exchange version a 64-bit host has, whether Exchange's
// data-access interfaces can be made, whether this is a new installation,
// an upgrade of the old agent or an update, and whether another vendor's
// scanner library is registered with the Information Store.
//
// - The facts go into the caller's HostFacts; failures leave the agent
//   set-up's message as the last-error text (setup/common/protocol.h).
// - The competitor text is process-wide (kVendorChars with the
//   terminator) and reused once filled.
// - The registry's two views are one here (platform/registry), so the
//   64-bit view and the file-system redirection of a 32-bit plug-in need no
//   switching.
// Engine's thread only.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/types.h"

namespace velmoran::setup {

enum InstallType : int32_t { itNew = 0, itUpgrade = 1, itUpdate = 2 };

// The agent set-up's message ids these checks leave.
constexpr uint32_t kMsgNoExchange = 5;
constexpr uint32_t kMsgComFailed = 90;
constexpr uint32_t kMsgInstallStopped = 94;
constexpr uint32_t kMsgNoExchangeInterfaces = 106;

constexpr const char kExchangeSetupKey[] = "SOFTWARE\\Microsoft\\Exchange\\Setup";
constexpr const char kExchange14SetupKey[] = "SOFTWARE\\Microsoft\\ExchangeServer\\v14\\Setup";
constexpr const char kProductKey[] = "SOFTWARE\\Quillet\\Norvane\\Velmoran";
constexpr const char kOldAgentKey[] = "SOFTWARE\\Quillet\\Norvane\\Velmoran Agent";
constexpr const char kWow64ArchitectureVariable[] = "PROCESSOR_ARCHITEW6432";
constexpr uint32_t kFirstExchangeMajor = 8;
constexpr size_t kVendorChars = 261;
constexpr size_t kMaxVersionBytes = 255;
constexpr const char kUnknownVendor[] = "UNKNOWN";
// The words of our own scanner's vendor text (product and maker).
constexpr const char* const kOwnVendorWords[] = {"NORVANE", "QUILLET"};

using HRESULT = int32_t;
constexpr HRESULT E_ACCESSDENIED = static_cast<HRESULT>(0x80070005u);

struct HostFacts {
  int cluster = 0;
  uint32_t exchangeMajor = 0, exchangeMinor = 0, exchangeBuild = 0;
  int32_t installType = itNew;
};

// 1 on a cluster node, 0 when opening the cluster answers 1060 (no cluster
// service) or 1753 (no endpoint); `name` null or empty: the local cluster.
int isCluster(const char* name);
// 1 with Exchange 2007 or later on a 64-bit host (the version in `facts`),
// 0 with message 5.
int CheckExchangeVersion(HostFacts& facts);
// 1 to go on, 0 to stop (message 94). `createRecord` makes ADO's Record
// object; a failure other than access denied, off a cluster node, asks the
// administrator (message 106, Yes/No, also when silent).
int CheckExchangeInterfaces(const HostFacts& facts, const std::string& caption,
                            const std::function<HRESULT()>& createRecord);
// The install type (stored in `facts`); for itUpgrade the old version text
// goes into `buffer` (cut to size - 1), which is zeroed otherwise.
int32_t DetectAgentInstallType(const std::string& setupIni, const std::string& settingsSection, char* buffer,
                               size_t size, HostFacts& facts);
// Null when no other vendor's scanner library is registered, else its
// vendor text.
const char* CheckCompetitorVsapiDll();
// For tests: forgets the competitor text.
void ResetCompetitorForTests();
// 0 missing, 2 directory, 1 regular file, -1 anything else.
int GetPathKind(const char* path);

}  // namespace velmoran::setup

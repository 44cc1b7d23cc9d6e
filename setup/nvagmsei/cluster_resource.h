#pragma once
// The protection service's cluster resources: the resource type
// "nvavag4mse" and, in every cluster group holding an Exchange Information
// Store that this node may own, one resource of it that depends on the
// group's network name and its Information Store; removed again at
// uninstall (the type too, once nothing uses it).
//
// Results are HRESULTs: a Windows error e > 0 becomes 0x80070000 | (e &
// 0xFFFF). Taking a resource offline waits kOfflineTries × kOfflineRetryMs
// and kOfflineSettleMs at most (platform clock).
// Runs on the set-up engine's thread; handles are closed before returning.
#include <cstdint>
#include <string>

#include "platform/types.h"
#include "standins/cluster/clusapi.h"

namespace velmoran::setup {

using HRESULT = int32_t;
constexpr HRESULT S_OK = 0;
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
// No "Network Name" or Information Store dependency could be made.
constexpr HRESULT kDependencyNotFound = static_cast<HRESULT>(0x8007138Au);

constexpr const char kResourceTypeName[] = "nvavag4mse";
constexpr const char kResourceDisplayName[] = "Norvane Velmoran";
constexpr const char kResourceDll[] = "nvavag4mse.dll";
constexpr DWORD kLooksAlivePollInterval = 0xFFFFFFFF;
constexpr DWORD kIsAlivePollInterval = 30000;
constexpr const char kNetworkNameType[] = "Network Name";
constexpr const char kInformationStoreType[] = "Microsoft Exchange Information Store";
constexpr const char kInformationStoreName[] = "Exchange Information Store";
constexpr size_t kClusterNameChars = 1025;
constexpr DWORD kTypeBufferBytes = 2050;
constexpr size_t kMaxNodeNameChars = 15;
constexpr int kOfflineTries = 30;
constexpr uint32_t kOfflineRetryMs = 1000;
constexpr uint32_t kOfflineSettleMs = 2000;

HRESULT HresultFromWin32(LONG error);

// Registers (type and resources, brought online when `start`) or removes.
HRESULT Nvavag4mseRegister(uint8_t registerFlag, uint8_t startFlag);
HRESULT HrCreateClusterResourceType(HCLUSTER cluster, const char* type, const char* displayName, const char* dll,
                                    DWORD looksAlive, DWORD isAlive);
HRESULT HrAddClusterResource(HCLUSTER cluster, const char* type, const char* displayName, const char* node,
                             bool start);
HRESULT HrAddGroupResource(HCLUSTER cluster, HGROUP group, const char* groupName, const char* type,
                           const char* displayName, const char* node, bool start);
bool IsExchangeServerGroup(HCLUSTER cluster, HGROUP group, const char* node);
HRESULT UpdateNvavag4mseResourceDependency(HCLUSTER cluster, HGROUP group, HRESOURCE resource);
HRESULT HrRemoveClusterResource(HCLUSTER cluster, const char* type, const char* displayName, const char* node);
HRESULT HrRemoveGroupResource(HCLUSTER cluster, const char* groupName, const char* type, const char* displayName);
void TakeResourceOffline(HRESOURCE resource);

}  // namespace velmoran::setup

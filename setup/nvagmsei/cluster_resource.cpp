#include "setup/nvagmsei/cluster_resource.h"

#include <strings.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "foundation/trace/trace.h"
#include "platform/host/host.h"
#include "platform/timers/clock.h"
#include "setup/common/protocol.h"

namespace velmoran::setup {

namespace {

#define CLUSTER_TRACE(...) NVTRACE(kTraceModule, TRACE_INFO, 1, __VA_ARGS__)
#define CLUSTER_ERROR(...) NVTRACE(kTraceModule, TRACE_ERROR, 1, __VA_ARGS__)

// Closes a cluster handle at the end of its scope.
template <class H, void (*Close)(H)>
class Handle {
 public:
  explicit Handle(H h = nullptr) : m_h(h) {}
  ~Handle() {
    if (m_h != nullptr) Close(m_h);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  H get() const { return m_h; }
  explicit operator bool() const { return m_h != nullptr; }
  void Reset(H h) {
    if (m_h != nullptr) Close(m_h);
    m_h = h;
  }

 private:
  H m_h;
};
using Cluster = Handle<HCLUSTER, CloseCluster>;
using Group = Handle<HGROUP, CloseClusterGroup>;
using Resource = Handle<HRESOURCE, CloseClusterResource>;
using Node = Handle<HNODE, CloseClusterNode>;
using Enum = Handle<HCLUSENUM, ClusterCloseEnum>;

// Calls `each` with the names an enumeration gives in index order: names
// that do not fit are skipped, 259 ends the walk; another error ends it
// when `stopOnError` and is returned, else the index is skipped. `each`
// returns false to stop.
LONG Walk(const std::function<LONG(DWORD, char*, DWORD*)>& next, bool stopOnError,
          const std::function<bool(const std::string&)>& each) {
  std::vector<char> name(kClusterNameChars);
  for (DWORD index = 0;; ++index) {
    DWORD chars = static_cast<DWORD>(name.size());
    LONG rc = next(index, name.data(), &chars);
    if (rc == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
    if (rc == ERROR_MORE_DATA) continue;
    if (rc != ERROR_SUCCESS) {
      if (stopOnError) return rc;
      CLUSTER_ERROR("ClusterEnum(%u) Failed : %d\n", index, static_cast<int>(rc));
      continue;
    }
    if (!each(std::string(name.data()))) return ERROR_SUCCESS;
  }
}

// The resource's type name; empty when it cannot be read.
std::string ResourceType(HRESOURCE resource) {
  std::vector<char> type(kTypeBufferBytes);
  DWORD returned = 0;
  if (ClusterResourceControl(resource, nullptr, CLUSCTL_RESOURCE_GET_RESOURCE_TYPE, nullptr, 0, type.data(),
                             kTypeBufferBytes, &returned) != ERROR_SUCCESS)
    return std::string();
  type.back() = '\0';
  return std::string(type.data());
}

bool StartsWithNoCase(const std::string& text, const char* prefix) {
  const size_t n = strlen(prefix);
  return text.size() >= n && strncasecmp(text.c_str(), prefix, n) == 0;
}

// Walks the resources of a group, opening each: `each` sees its name and
// handle and returns false to stop. The walk's error, if it failed.
LONG WalkGroupResources(HCLUSTER cluster, HGROUP group,
                        const std::function<bool(const std::string&, HRESOURCE)>& each) {
  LONG error = ERROR_SUCCESS;
  Enum contents(ClusterGroupOpenEnum(group, CLUSTER_GROUP_ENUM_CONTAINS, &error));
  if (!contents) {
    CLUSTER_ERROR("ClusterGroupOpenEnum() Failed : %d\n", static_cast<int>(error));
    return error;
  }
  return Walk([&](DWORD i, char* n, DWORD* c) { return ClusterGroupEnum(contents.get(), i, nullptr, n, c); }, false,
              [&](const std::string& name) {
                LONG rc = ERROR_SUCCESS;
                Resource resource(OpenClusterResource(cluster, name.c_str(), &rc));
                if (!resource) {
                  CLUSTER_ERROR("OpenClusterResource(%s) Failed : %d\n", name.c_str(), static_cast<int>(rc));
                  return true;
                }
                return each(name, resource.get());
              });
}

// Walks the cluster's groups: `each` sees the opened group and its name.
LONG WalkGroups(HCLUSTER cluster, const std::function<bool(HGROUP, const std::string&)>& each) {
  LONG error = ERROR_SUCCESS;
  Enum groups(ClusterOpenEnum(cluster, CLUSTER_ENUM_GROUP, &error));
  if (!groups) {
    CLUSTER_ERROR("ClusterOpenEnum(CLUSTER_ENUM_GROUP) Failed : %d\n", static_cast<int>(error));
    return error;
  }
  return Walk([&](DWORD i, char* n, DWORD* c) { return ClusterEnum(groups.get(), i, nullptr, n, c); }, true,
              [&](const std::string& name) {
                LONG rc = ERROR_SUCCESS;
                Group group(OpenClusterGroup(cluster, name.c_str(), &rc));
                if (!group) {
                  CLUSTER_ERROR("OpenClusterGroup(%s) Failed : %d\n", name.c_str(), static_cast<int>(rc));
                  return true;
                }
                return each(group.get(), name);
              });
}

std::string ResourceName(const char* displayName, const std::string& groupName) {
  return std::string(displayName) + " (" + groupName + ")";
}

}  // namespace

HRESULT HresultFromWin32(LONG error) {
  return error > 0 ? static_cast<HRESULT>(0x80070000u | (static_cast<uint32_t>(error) & 0xFFFFu)) : error;
}

HRESULT Nvavag4mseRegister(uint8_t registerFlag, uint8_t startFlag) {
  CLUSTER_TRACE("Nvavag4mseRegister(%d, %d)\n", registerFlag, startFlag);
  std::string computer;
  LONG error = ERROR_SUCCESS;
  (void)plat::host::GetComputerName(computer, 256);
  const std::string node = computer.substr(0, kMaxNodeNameChars);
  Cluster cluster(OpenCluster(node.c_str(), &error));
  if (!cluster) cluster.Reset(OpenCluster(nullptr, &error));
  if (!cluster) {
    CLUSTER_ERROR("OpenCluster() Failed : %d\n", static_cast<int>(error));
    return HresultFromWin32(error);
  }
  if (node.empty()) {
    CLUSTER_ERROR("GetComputerNameEx(ComputerNamePhysicalNetBIOS) Failed : %d\n", static_cast<int>(ERROR_INVALID_DATA));
    return HresultFromWin32(ERROR_INVALID_DATA);
  }
  if (registerFlag == 0) return HrRemoveClusterResource(cluster.get(), kResourceTypeName, kResourceDisplayName, node.c_str());
  HRESULT hr = HrCreateClusterResourceType(cluster.get(), kResourceTypeName, kResourceDisplayName, kResourceDll,
                                           kLooksAlivePollInterval, kIsAlivePollInterval);
  if (hr != S_OK) return hr;
  return HrAddClusterResource(cluster.get(), kResourceTypeName, kResourceDisplayName, node.c_str(), startFlag != 0);
}

HRESULT HrCreateClusterResourceType(HCLUSTER cluster, const char* type, const char* displayName, const char* dll,
                                    DWORD looksAlive, DWORD isAlive) {
  CLUSTER_TRACE("HrCreateClusterResourceType()\n");
  if (cluster == nullptr || type == nullptr || displayName == nullptr || dll == nullptr) return E_INVALIDARG;
  LONG rc = CreateClusterResourceType(cluster, type, displayName, dll, looksAlive, isAlive);
  if (rc == ERROR_ALREADY_EXISTS) {
    CLUSTER_TRACE("Cluster Resource Type '%s' Already Exists\n", type);
    return S_OK;
  }
  if (rc != ERROR_SUCCESS) CLUSTER_ERROR("CreateClusterResourceType() Failed : %d\n", static_cast<int>(rc));
  return HresultFromWin32(rc);
}

HRESULT HrAddClusterResource(HCLUSTER cluster, const char* type, const char* displayName, const char* node,
                             bool start) {
  CLUSTER_TRACE("HrAddClusterResource()\n");
  if (cluster == nullptr || type == nullptr || displayName == nullptr || node == nullptr) return E_INVALIDARG;
  HRESULT hr = S_OK;
  LONG rc = WalkGroups(cluster, [&](HGROUP group, const std::string& name) {
    if (!IsExchangeServerGroup(cluster, group, node)) return true;
    hr = HrAddGroupResource(cluster, group, name.c_str(), type, displayName, node, start);
    if (hr != S_OK) CLUSTER_ERROR("HrAddGroupResource() Failed : 0x%08X\n", static_cast<unsigned>(hr));
    return hr == S_OK;
  });
  return rc != ERROR_SUCCESS ? HresultFromWin32(rc) : hr;
}

bool IsExchangeServerGroup(HCLUSTER cluster, HGROUP group, const char* node) {
  CLUSTER_TRACE("IsExchangeServerGroup()\n");
  if (group == nullptr || node == nullptr || node[0] == '\0') return false;
  bool owned = false, found = false;
  WalkGroupResources(cluster, group, [&](const std::string& name, HRESOURCE resource) {
    const std::string type = ResourceType(resource);
    const bool store = !type.empty() ? StartsWithNoCase(type, kInformationStoreType)
                                     : StartsWithNoCase(name, kInformationStoreName);
    if (!store) return true;
    found = true;
    LONG error = ERROR_SUCCESS;
    Enum owners(ClusterResourceOpenEnum(resource, CLUSTER_RESOURCE_ENUM_NODES, &error));
    if (owners) {
      Walk([&](DWORD i, char* n, DWORD* c) { return ClusterResourceEnum(owners.get(), i, nullptr, n, c); }, true,
           [&](const std::string& owner) {
             owned = strcasecmp(owner.c_str(), node) == 0;
             return !owned;
           });
    }
    return false;
  });
  return found && owned;
}

HRESULT HrAddGroupResource(HCLUSTER cluster, HGROUP group, const char* groupName, const char* type,
                           const char* displayName, const char* node, bool start) {
  CLUSTER_TRACE("HrAddGroupResource()\n");
  if (cluster == nullptr || group == nullptr || groupName == nullptr || type == nullptr || displayName == nullptr ||
      node == nullptr)
    return E_INVALIDARG;
  const std::string name = ResourceName(displayName, groupName);
  LONG error = ERROR_SUCCESS;
  Node nodeHandle(OpenClusterNode(cluster, node, &error));
  if (!nodeHandle) {
    CLUSTER_ERROR("OpenClusterNode() Failed : %d\n", static_cast<int>(error));
    return HresultFromWin32(error);
  }
  Resource resource(OpenClusterResource(cluster, name.c_str(), &error));
  if (!resource) resource.Reset(CreateClusterResource(group, name.c_str(), type, 0, &error));
  if (!resource) {
    CLUSTER_ERROR("Resource '%s' can't be created\n", name.c_str());
    return HresultFromWin32(error);
  }
  LONG rc = AddClusterResourceNode(resource.get(), nodeHandle.get());
  if (rc != ERROR_SUCCESS && rc != ERROR_OBJECT_ALREADY_EXISTS)
    CLUSTER_ERROR("AddClusterResourceNode() Failed : %d\n", static_cast<int>(rc));
  HRESULT hr = UpdateNvavag4mseResourceDependency(cluster, group, resource.get());
  if (hr == S_OK && start) {
    const DWORD state = GetClusterGroupState(group);
    if (state == ClusterGroupOnline || state == ClusterGroupPartialOnline) {
      rc = OnlineClusterResource(resource.get());
      if (rc != ERROR_SUCCESS && rc != ERROR_IO_PENDING)
        CLUSTER_ERROR("OnlineClusterResource() Failed : %d\n", static_cast<int>(rc));
    }
  }
  return hr;
}

HRESULT UpdateNvavag4mseResourceDependency(HCLUSTER cluster, HGROUP group, HRESOURCE resource) {
  CLUSTER_TRACE("UpdateNvavag4mseResourceDependency()\n");
  if (cluster == nullptr || group == nullptr || resource == nullptr) return E_INVALIDARG;
  bool network = false, store = false;
  LONG rc = WalkGroupResources(cluster, group, [&](const std::string&, HRESOURCE other) {
    const std::string type = ResourceType(other);
    bool* made = strcasecmp(type.c_str(), kNetworkNameType) == 0         ? &network
                 : strcasecmp(type.c_str(), kInformationStoreType) == 0 ? &store
                                                                        : nullptr;
    if (made == nullptr) return true;
    LONG dep = AddClusterResourceDependency(resource, other);
    if (dep == ERROR_SUCCESS || dep == ERROR_DEPENDENCY_ALREADY_EXISTS || dep == ERROR_RESOURCE_ONLINE)
      *made = true;
    else
      CLUSTER_ERROR("AddClusterResourceDependency() Failed : %d\n", static_cast<int>(dep));
    return true;
  });
  if (network && store) return S_OK;
  return rc != ERROR_SUCCESS ? HresultFromWin32(rc) : kDependencyNotFound;
}

HRESULT HrRemoveClusterResource(HCLUSTER cluster, const char* type, const char* displayName, const char* node) {
  CLUSTER_TRACE("HrRemoveClusterResource()\n");
  if (cluster == nullptr || type == nullptr || displayName == nullptr || node == nullptr) return E_INVALIDARG;
  HRESULT hr = S_OK;
  LONG rc = WalkGroups(cluster, [&](HGROUP, const std::string& name) {
    hr = HrRemoveGroupResource(cluster, name.c_str(), type, displayName);
    return hr == S_OK;
  });
  if (rc != ERROR_SUCCESS) return HresultFromWin32(rc);
  if (hr != S_OK) return hr;
  rc = DeleteClusterResourceType(cluster, type);
  if (rc == ERROR_DIR_NOT_EMPTY)
    CLUSTER_TRACE("ClusterResourceType '%s' is used!\n", type);
  else if (rc != ERROR_SUCCESS && rc != ERROR_CLUSTER_RESOURCE_TYPE_NOT_FOUND)
    CLUSTER_ERROR("DeleteClusterResourceType() Failed : %d\n", static_cast<int>(rc));
  return hr;
}

HRESULT HrRemoveGroupResource(HCLUSTER cluster, const char* groupName, const char* type, const char* displayName) {
  CLUSTER_TRACE("HrRemoveGroupResource()\n");
  if (cluster == nullptr || groupName == nullptr || type == nullptr || displayName == nullptr) return E_INVALIDARG;
  const std::string name = ResourceName(displayName, groupName);
  LONG error = ERROR_SUCCESS;
  Resource resource(OpenClusterResource(cluster, name.c_str(), &error));
  if (!resource) {
    if (error != ERROR_RESOURCE_NOT_FOUND) CLUSTER_ERROR("OpenClusterResource() Failed : %d\n", static_cast<int>(error));
    return S_OK;
  }
  CLUSTER_TRACE("Resource is to be removed...\n");
  TakeResourceOffline(resource.get());
  LONG rc = DeleteClusterResource(resource.get());
  if (rc != ERROR_SUCCESS) CLUSTER_ERROR("DeleteClusterResource() Failed : %d\n", static_cast<int>(rc));
  return S_OK;
}

void TakeResourceOffline(HRESOURCE resource) {
  CLUSTER_TRACE("TakeResourceOffline()\n");
  LONG rc = OfflineClusterResource(resource);
  for (int attempt = 0; rc == ERROR_IO_PENDING && attempt < kOfflineTries; ++attempt) {
    plat::SleepMs(kOfflineRetryMs);
    rc = OfflineClusterResource(resource);
  }
  plat::SleepMs(kOfflineSettleMs);
}

}  // namespace velmoran::setup

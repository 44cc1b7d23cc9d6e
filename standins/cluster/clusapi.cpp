#include "standins/cluster/clusapi.h"

#include <cstring>
#include <string>
#include <vector>

#include "platform/registry/registry.h"
#include "platform/text.h"
#include "standins/cluster/cluster_profile.h"

struct ClusterObj {
  std::string name;
};
struct ClusterGroupObj {
  std::string name;
};
struct ClusterResourceObj {
  std::string name;
};
struct ClusterNodeObj {
  std::string name;
};
struct ClusterEnumObj {
  DWORD kind = 0;
  std::vector<std::string> names;
};

namespace {

namespace reg = plat::reg;
using velmoran::cluster::kClusterHive;

constexpr LONG ERROR_SERVICE_NOT_INSTALLED = ERROR_SERVICE_DOES_NOT_EXIST;  // 1060
constexpr LONG EPT_S_NOT_REGISTERED = 1753;

std::string Path(const std::string& sub) { return std::string(kClusterHive) + "\\" + sub; }

LONG Open(const std::string& sub, reg::Key& k) { return reg::Key::Open(reg::Hive::LocalMachine, Path(sub), k); }

std::string Text(const char* s) { return s != nullptr ? std::string(s) : std::string(); }

// The canonical (stored) spelling of a subkey name, empty when none.
std::string Find(const std::string& folder, const std::string& name) {
  reg::Key k;
  if (name.empty() || Open(folder, k) != ERROR_SUCCESS) return std::string();
  std::string sub;
  for (DWORD i = 0; k.EnumKey(i, sub) == ERROR_SUCCESS; ++i)
    if (plat::IEquals(sub, name)) return sub;
  return std::string();
}

std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> out;
  reg::Key k;
  if (Open(folder, k) != ERROR_SUCCESS) return out;
  std::string sub;
  for (DWORD i = 0; k.EnumKey(i, sub) == ERROR_SUCCESS; ++i) out.push_back(sub);
  return out;
}

bool Contains(const std::vector<std::string>& list, const std::string& name) {
  for (const auto& n : list)
    if (plat::IEquals(n, name)) return true;
  return false;
}

LONG CopyName(const std::string& name, char* out, DWORD* chars) {
  if (chars == nullptr) return ERROR_INVALID_PARAMETER;
  const DWORD need = static_cast<DWORD>(name.size() + 1);
  if (out == nullptr || *chars < need) {
    *chars = need;
    return ERROR_MORE_DATA;
  }
  std::memcpy(out, name.c_str(), need);
  *chars = need - 1;
  return ERROR_SUCCESS;
}

template <class T>
T* Fail(LONG* error, LONG rc) {
  if (error != nullptr) *error = rc;
  return nullptr;
}

template <class T>
T* Succeed(LONG* error, T* object) {
  if (error != nullptr) *error = ERROR_SUCCESS;
  return object;
}

LONG EnumNext(HCLUSENUM e, DWORD index, DWORD* kind, char* name, DWORD* chars) {
  if (e == nullptr) return ERROR_INVALID_HANDLE;
  if (index >= e->names.size()) return ERROR_NO_MORE_ITEMS;
  if (kind != nullptr) *kind = e->kind;
  return CopyName(e->names[index], name, chars);
}

LONG ResourceKey(HRESOURCE resource, reg::Key& k) {
  if (resource == nullptr) return ERROR_INVALID_HANDLE;
  LONG rc = Open("Resources\\" + resource->name, k);
  return rc == ERROR_FILE_NOT_FOUND ? ERROR_RESOURCE_NOT_FOUND : rc;
}

}  // namespace

HCLUSTER OpenCluster(const char* name, LONG* error) {
  reg::Key k;
  std::string clusterName;
  if (Open("", k) == ERROR_SUCCESS) (void)k.GetString("ClusterName", clusterName);
  const std::string node = velmoran::cluster::LocalNodeName();
  if (clusterName.empty() || Find("Nodes", node).empty()) return Fail<ClusterObj>(error, ERROR_SERVICE_NOT_INSTALLED);
  const std::string wanted = Text(name);
  if (!wanted.empty() && !plat::IEquals(wanted, clusterName) && !plat::IEquals(wanted, node))
    return Fail<ClusterObj>(error, EPT_S_NOT_REGISTERED);
  return Succeed(error, new ClusterObj{clusterName});
}

void CloseCluster(HCLUSTER cluster) { delete cluster; }

LONG CreateClusterResourceType(HCLUSTER cluster, const char* type, const char* displayName, const char* dllName,
                               DWORD looksAlivePollInterval, DWORD isAlivePollInterval) {
  if (cluster == nullptr) return ERROR_INVALID_HANDLE;
  if (Text(type).empty()) return ERROR_INVALID_PARAMETER;
  if (!Find("ResourceTypes", type).empty()) return ERROR_ALREADY_EXISTS;
  reg::Key k;
  LONG rc = reg::Key::Create(reg::Hive::LocalMachine, Path("ResourceTypes\\" + Text(type)), k);
  if (rc != ERROR_SUCCESS) return rc;
  LONG results[] = {k.SetString("DisplayName", Text(displayName)), k.SetString("DllName", Text(dllName)),
                    k.SetDword("LooksAlivePollInterval", looksAlivePollInterval),
                    k.SetDword("IsAlivePollInterval", isAlivePollInterval)};
  for (LONG each : results)
    if (each != ERROR_SUCCESS) return each;
  return ERROR_SUCCESS;
}

LONG DeleteClusterResourceType(HCLUSTER cluster, const char* type) {
  if (cluster == nullptr) return ERROR_INVALID_HANDLE;
  const std::string stored = Find("ResourceTypes", Text(type));
  if (stored.empty()) return ERROR_CLUSTER_RESOURCE_TYPE_NOT_FOUND;
  for (const auto& r : Names("Resources")) {
    reg::Key k;
    std::string t;
    if (Open("Resources\\" + r, k) == ERROR_SUCCESS && k.GetString("Type", t) == ERROR_SUCCESS &&
        plat::IEquals(t, stored))
      return ERROR_DIR_NOT_EMPTY;
  }
  return reg::Key::DeleteTree(reg::Hive::LocalMachine, Path("ResourceTypes\\" + stored));
}

HCLUSENUM ClusterOpenEnum(HCLUSTER cluster, DWORD kind, LONG* error) {
  if (cluster == nullptr || kind != CLUSTER_ENUM_GROUP) return Fail<ClusterEnumObj>(error, ERROR_INVALID_PARAMETER);
  return Succeed(error, new ClusterEnumObj{kind, Names("Groups")});
}

LONG ClusterEnum(HCLUSENUM e, DWORD index, DWORD* kind, char* name, DWORD* chars) {
  return EnumNext(e, index, kind, name, chars);
}

void ClusterCloseEnum(HCLUSENUM e) { delete e; }

HGROUPENUM ClusterGroupOpenEnum(HGROUP group, DWORD kind, LONG* error) {
  if (group == nullptr || kind != CLUSTER_GROUP_ENUM_CONTAINS)
    return Fail<ClusterEnumObj>(error, ERROR_INVALID_PARAMETER);
  auto* e = new ClusterEnumObj{kind, {}};
  for (const auto& r : Names("Resources")) {
    reg::Key k;
    std::string g;
    if (Open("Resources\\" + r, k) == ERROR_SUCCESS && k.GetString("Group", g) == ERROR_SUCCESS &&
        plat::IEquals(g, group->name))
      e->names.push_back(r);
  }
  return Succeed(error, e);
}

LONG ClusterGroupEnum(HGROUPENUM e, DWORD index, DWORD* kind, char* name, DWORD* chars) {
  return EnumNext(e, index, kind, name, chars);
}

void ClusterGroupCloseEnum(HGROUPENUM e) { delete e; }

HRESENUM ClusterResourceOpenEnum(HRESOURCE resource, DWORD kind, LONG* error) {
  reg::Key k;
  LONG rc = kind == CLUSTER_RESOURCE_ENUM_NODES ? ResourceKey(resource, k) : ERROR_INVALID_PARAMETER;
  if (rc != ERROR_SUCCESS) return Fail<ClusterEnumObj>(error, rc);
  auto* e = new ClusterEnumObj{kind, {}};
  (void)k.GetMultiString("PossibleOwners", e->names);
  return Succeed(error, e);
}

LONG ClusterResourceEnum(HRESENUM e, DWORD index, DWORD* kind, char* name, DWORD* chars) {
  return EnumNext(e, index, kind, name, chars);
}

void ClusterResourceCloseEnum(HRESENUM e) { delete e; }

HGROUP OpenClusterGroup(HCLUSTER cluster, const char* name, LONG* error) {
  const std::string stored = cluster != nullptr ? Find("Groups", Text(name)) : std::string();
  if (stored.empty()) return Fail<ClusterGroupObj>(error, ERROR_GROUP_NOT_FOUND);
  return Succeed(error, new ClusterGroupObj{stored});
}

void CloseClusterGroup(HGROUP group) { delete group; }

DWORD GetClusterGroupState(HGROUP group) {
  reg::Key k;
  DWORD state = 0;
  if (group == nullptr || Open("Groups\\" + group->name, k) != ERROR_SUCCESS ||
      k.GetDword("State", state) != ERROR_SUCCESS)
    return static_cast<DWORD>(-1);
  return state;
}

HNODE OpenClusterNode(HCLUSTER cluster, const char* name, LONG* error) {
  const std::string stored = cluster != nullptr ? Find("Nodes", Text(name)) : std::string();
  if (stored.empty()) return Fail<ClusterNodeObj>(error, ERROR_CLUSTER_NODE_NOT_FOUND);
  return Succeed(error, new ClusterNodeObj{stored});
}

void CloseClusterNode(HNODE node) { delete node; }

HRESOURCE OpenClusterResource(HCLUSTER cluster, const char* name, LONG* error) {
  const std::string stored = cluster != nullptr ? Find("Resources", Text(name)) : std::string();
  if (stored.empty()) return Fail<ClusterResourceObj>(error, ERROR_RESOURCE_NOT_FOUND);
  return Succeed(error, new ClusterResourceObj{stored});
}

HRESOURCE CreateClusterResource(HGROUP group, const char* name, const char* type, DWORD flags, LONG* error) {
  (void)flags;
  if (group == nullptr || Text(name).empty()) return Fail<ClusterResourceObj>(error, ERROR_INVALID_PARAMETER);
  if (!Find("Resources", Text(name)).empty()) return Fail<ClusterResourceObj>(error, ERROR_OBJECT_ALREADY_EXISTS);
  const std::string stored = Find("ResourceTypes", Text(type));
  if (stored.empty()) return Fail<ClusterResourceObj>(error, ERROR_CLUSTER_RESOURCE_TYPE_NOT_FOUND);
  velmoran::cluster::ResourceSpec spec{Text(name), group->name, stored, {}, ClusterResourceOffline};
  LONG rc = velmoran::cluster::AddResource(spec);
  if (rc != ERROR_SUCCESS) return Fail<ClusterResourceObj>(error, rc);
  return Succeed(error, new ClusterResourceObj{Text(name)});
}

void CloseClusterResource(HRESOURCE resource) { delete resource; }

LONG DeleteClusterResource(HRESOURCE resource) {
  reg::Key k;
  LONG rc = ResourceKey(resource, k);
  if (rc != ERROR_SUCCESS) return rc;
  DWORD state = 0;
  if (k.GetDword("State", state) == ERROR_SUCCESS && state == ClusterResourceOnline) return ERROR_RESOURCE_ONLINE;
  // Dependencies on it go with it.
  for (const auto& r : Names("Resources")) {
    reg::Key other;
    std::vector<std::string> deps, kept;
    if (Open("Resources\\" + r, other) != ERROR_SUCCESS || other.GetMultiString("Dependencies", deps) != ERROR_SUCCESS)
      continue;
    for (const auto& d : deps)
      if (!plat::IEquals(d, resource->name)) kept.push_back(d);
    if (kept.size() != deps.size()) other.SetMultiString("Dependencies", kept);
  }
  return reg::Key::DeleteTree(reg::Hive::LocalMachine, Path("Resources\\" + resource->name));
}

LONG AddClusterResourceNode(HRESOURCE resource, HNODE node) {
  reg::Key k;
  LONG rc = node != nullptr ? ResourceKey(resource, k) : ERROR_INVALID_HANDLE;
  if (rc != ERROR_SUCCESS) return rc;
  std::vector<std::string> owners;
  (void)k.GetMultiString("PossibleOwners", owners);
  if (Contains(owners, node->name)) return ERROR_OBJECT_ALREADY_EXISTS;
  owners.push_back(node->name);
  return k.SetMultiString("PossibleOwners", owners);
}

LONG AddClusterResourceDependency(HRESOURCE resource, HRESOURCE dependsOn) {
  reg::Key k, other;
  LONG rc = ResourceKey(resource, k);
  if (rc == ERROR_SUCCESS) rc = ResourceKey(dependsOn, other);
  if (rc != ERROR_SUCCESS) return rc;
  std::vector<std::string> deps;
  (void)k.GetMultiString("Dependencies", deps);
  if (Contains(deps, dependsOn->name)) return ERROR_DEPENDENCY_ALREADY_EXISTS;
  DWORD state = 0;
  if (k.GetDword("State", state) == ERROR_SUCCESS && state == ClusterResourceOnline) return ERROR_RESOURCE_ONLINE;
  deps.push_back(dependsOn->name);
  return k.SetMultiString("Dependencies", deps);
}

LONG OnlineClusterResource(HRESOURCE resource) {
  reg::Key k;
  LONG rc = ResourceKey(resource, k);
  return rc != ERROR_SUCCESS ? rc : k.SetDword("State", ClusterResourceOnline);
}

LONG OfflineClusterResource(HRESOURCE resource) {
  reg::Key k;
  LONG rc = ResourceKey(resource, k);
  if (rc != ERROR_SUCCESS) return rc;
  DWORD pending = 0;
  if (k.GetDword("OfflinePending", pending) == ERROR_SUCCESS && pending > 0) {
    k.SetDword("OfflinePending", pending - 1);
    return ERROR_IO_PENDING;
  }
  return k.SetDword("State", ClusterResourceOffline);
}

LONG ClusterResourceControl(HRESOURCE resource, HNODE node, DWORD code, const void* in, DWORD inSize, void* out,
                            DWORD outSize, DWORD* returned) {
  (void)node;
  (void)in;
  (void)inSize;
  reg::Key k;
  LONG rc = ResourceKey(resource, k);
  if (rc != ERROR_SUCCESS) return rc;
  DWORD unreadable = 0;
  if (code != CLUSCTL_RESOURCE_GET_RESOURCE_TYPE ||
      (k.GetDword("TypeUnreadable", unreadable) == ERROR_SUCCESS && unreadable != 0))
    return ERROR_INVALID_FUNCTION;
  std::string type;
  (void)k.GetString("Type", type);
  const DWORD need = static_cast<DWORD>(type.size() + 1);
  if (returned != nullptr) *returned = need;
  if (out == nullptr || outSize < need) return ERROR_MORE_DATA;
  std::memcpy(out, type.c_str(), need);
  return ERROR_SUCCESS;
}

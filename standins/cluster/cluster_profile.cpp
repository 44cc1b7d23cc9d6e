#include "standins/cluster/cluster_profile.h"

#include "platform/host/host.h"
#include "platform/registry/registry.h"

namespace velmoran::cluster {

namespace reg = plat::reg;

namespace {

constexpr size_t kMaxNodeNameChars = 15;

LONG Create(const std::string& sub, reg::Key& k) {
  return reg::Key::Create(reg::Hive::LocalMachine, std::string(kClusterHive) + (sub.empty() ? "" : "\\" + sub), k);
}

LONG OpenResource(const std::string& name, reg::Key& k) {
  return reg::Key::Open(reg::Hive::LocalMachine, std::string(kClusterHive) + "\\Resources\\" + name, k);
}

}  // namespace

std::string LocalNodeName() {
  std::string name;
  if (plat::host::GetComputerName(name, 256) != ERROR_SUCCESS) return std::string();
  return name.substr(0, kMaxNodeNameChars);
}

LONG MakeClusterNode(const std::string& clusterName, const std::vector<std::string>& otherNodes) {
  reg::Key k;
  LONG rc = Create("", k);
  if (rc == ERROR_SUCCESS) rc = k.SetString("ClusterName", clusterName);
  if (rc == ERROR_SUCCESS) rc = Create("Nodes\\" + LocalNodeName(), k);
  for (const auto& n : otherNodes)
    if (rc == ERROR_SUCCESS) rc = Create("Nodes\\" + n, k);
  return rc;
}

LONG LeaveCluster() {
  LONG rc = reg::Key::DeleteTree(reg::Hive::LocalMachine, kClusterHive);
  return rc == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : rc;
}

LONG AddGroup(const std::string& name, DWORD state) {
  reg::Key k;
  LONG rc = Create("Groups\\" + name, k);
  return rc == ERROR_SUCCESS ? k.SetDword("State", state) : rc;
}

LONG AddResource(const ResourceSpec& r) {
  reg::Key k;
  LONG rc = Create("Resources\\" + r.name, k);
  if (rc != ERROR_SUCCESS) return rc;
  LONG results[] = {k.SetString("Type", r.type),
                    k.SetString("Group", r.group),
                    k.SetDword("State", r.state),
                    k.SetMultiString("PossibleOwners", r.possibleOwners),
                    k.SetMultiString("Dependencies", {}),
                    r.typeUnreadable ? k.SetDword("TypeUnreadable", 1) : ERROR_SUCCESS,
                    r.offlinePending != 0 ? k.SetDword("OfflinePending", r.offlinePending) : ERROR_SUCCESS};
  for (LONG each : results)
    if (each != ERROR_SUCCESS) return each;
  return ERROR_SUCCESS;
}

std::vector<std::string> ResourceList(const std::string& resource, const char* value) {
  std::vector<std::string> out;
  reg::Key k;
  if (OpenResource(resource, k) == ERROR_SUCCESS) (void)k.GetMultiString(value, out);
  return out;
}

bool ResourceExists(const std::string& resource) {
  reg::Key k;
  return OpenResource(resource, k) == ERROR_SUCCESS;
}

bool ResourceTypeExists(const std::string& type) {
  reg::Key k;
  return reg::Key::Open(reg::Hive::LocalMachine, std::string(kClusterHive) + "\\ResourceTypes\\" + type, k) ==
         ERROR_SUCCESS;
}

DWORD ResourceState(const std::string& resource) {
  reg::Key k;
  DWORD state = 0;
  if (OpenResource(resource, k) != ERROR_SUCCESS || k.GetDword("State", state) != ERROR_SUCCESS) return 0;
  return state;
}

}  // namespace velmoran::cluster

#pragma once
// The machine profile's cluster: what makes the computer a node of a
// simulated cluster and fills the cluster hive (HKLM "Cluster") that the
// cluster API stand-in (clusapi.h) reads. For tests, the run command and
// the resource module; product code uses clusapi.h only.
//
// Hive layout: "ClusterName" value; "Nodes\<node>"; "Groups\<group>" with
// "State"; "Resources\<resource>" with "Type", "Group", "State",
// "PossibleOwners" and "Dependencies" (lists), optional "TypeUnreadable"
// (1: the type control fails) and "OfflinePending" (offline requests that
// answer 997 first); "ResourceTypes\<type>" with "DisplayName", "DllName",
// "LooksAlivePollInterval" and "IsAlivePollInterval".
// Stateless; each call is one or a few registry writes.
#include <string>
#include <vector>

#include "platform/types.h"

namespace velmoran::cluster {

constexpr const char kClusterHive[] = "Cluster";

// Makes the computer a node of `clusterName` with the other nodes given.
LONG MakeClusterNode(const std::string& clusterName, const std::vector<std::string>& otherNodes = {});
// Removes the cluster hive: the computer is no node.
LONG LeaveCluster();
LONG AddGroup(const std::string& name, DWORD state);
struct ResourceSpec {
  std::string name, group, type;
  std::vector<std::string> possibleOwners;
  DWORD state = 2;  // online
  bool typeUnreadable = false;
  DWORD offlinePending = 0;
};
LONG AddResource(const ResourceSpec& resource);
// This computer's node name (its computer name, at most 15 characters).
std::string LocalNodeName();

// The resource's dependencies and possible owners as the hive holds them.
std::vector<std::string> ResourceList(const std::string& resource, const char* value);
bool ResourceExists(const std::string& resource);
bool ResourceTypeExists(const std::string& type);
DWORD ResourceState(const std::string& resource);

}  // namespace velmoran::cluster

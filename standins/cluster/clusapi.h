#pragma once
// The cluster API stand-in: a simulated failover cluster whose state is the
// machine's cluster hive, HKLM "Cluster" in the machine root's registry
// (cluster_profile.h makes and fills it). Groups, resources, resource
// types, nodes, possible owners, dependencies and states are values there;
// nothing fails over and no resource module is called.
//
// - The computer is a node when the hive names it under "Nodes"; otherwise
//   OpenCluster fails with 1060 (no cluster service), and with 1753 for a
//   cluster name that is not this one.
// - Names are UTF-8 and compare without regard to ASCII case; name buffers
//   count characters with the terminator (234 and the needed size when too
//   small).
// - Results are Windows error codes (0 on success); calls that return a
//   handle give null and the error in *error.
// Each call reads or writes the registry itself; handles are the caller's
// to close and may be used from any one thread at a time.
#include <cstdint>

#include "platform/types.h"

struct ClusterObj;
struct ClusterGroupObj;
struct ClusterResourceObj;
struct ClusterNodeObj;
struct ClusterEnumObj;
using HCLUSTER = ClusterObj*;
using HGROUP = ClusterGroupObj*;
using HRESOURCE = ClusterResourceObj*;
using HNODE = ClusterNodeObj*;
using HCLUSENUM = ClusterEnumObj*;
using HGROUPENUM = ClusterEnumObj*;
using HRESENUM = ClusterEnumObj*;

// Errors the cluster calls answer.
constexpr LONG ERROR_DEPENDENCY_ALREADY_EXISTS = 5003;
constexpr LONG ERROR_RESOURCE_NOT_FOUND = 5007;
constexpr LONG ERROR_OBJECT_ALREADY_EXISTS = 5010;
constexpr LONG ERROR_RESOURCE_ONLINE = 5019;
constexpr LONG ERROR_CLUSTER_RESOURCE_TYPE_NOT_FOUND = 5078;
constexpr LONG ERROR_DIR_NOT_EMPTY = 145;
constexpr LONG ERROR_IO_PENDING = 997;
constexpr LONG ERROR_INVALID_FUNCTION = 1;
constexpr LONG ERROR_GROUP_NOT_FOUND = 5013;
constexpr LONG ERROR_CLUSTER_NODE_NOT_FOUND = 5042;

// Enumeration kinds.
constexpr DWORD CLUSTER_ENUM_GROUP = 0x8;
constexpr DWORD CLUSTER_GROUP_ENUM_CONTAINS = 0x1;
constexpr DWORD CLUSTER_RESOURCE_ENUM_NODES = 0x4;

// States.
constexpr DWORD ClusterGroupOnline = 0;
constexpr DWORD ClusterGroupOffline = 1;
constexpr DWORD ClusterGroupFailed = 2;
constexpr DWORD ClusterGroupPartialOnline = 3;
constexpr DWORD ClusterResourceOnline = 2;
constexpr DWORD ClusterResourceOffline = 3;

// The control code that reads a resource's type name.
constexpr DWORD CLUSCTL_RESOURCE_GET_RESOURCE_TYPE = 0x0100002D;

// Null or empty: the local cluster.
HCLUSTER OpenCluster(const char* name, LONG* error);
void CloseCluster(HCLUSTER cluster);

LONG CreateClusterResourceType(HCLUSTER cluster, const char* type, const char* displayName, const char* dllName,
                               DWORD looksAlivePollInterval, DWORD isAlivePollInterval);
// 5078 for no such type, 145 while resources of it exist.
LONG DeleteClusterResourceType(HCLUSTER cluster, const char* type);

// Enumerations: a snapshot taken at opening; ClusterEnum gives 259 after
// the last entry.
HCLUSENUM ClusterOpenEnum(HCLUSTER cluster, DWORD kind, LONG* error);
LONG ClusterEnum(HCLUSENUM e, DWORD index, DWORD* kind, char* name, DWORD* nameChars);
void ClusterCloseEnum(HCLUSENUM e);
HGROUPENUM ClusterGroupOpenEnum(HGROUP group, DWORD kind, LONG* error);
LONG ClusterGroupEnum(HGROUPENUM e, DWORD index, DWORD* kind, char* name, DWORD* nameChars);
void ClusterGroupCloseEnum(HGROUPENUM e);
HRESENUM ClusterResourceOpenEnum(HRESOURCE resource, DWORD kind, LONG* error);
LONG ClusterResourceEnum(HRESENUM e, DWORD index, DWORD* kind, char* name, DWORD* nameChars);
void ClusterResourceCloseEnum(HRESENUM e);

HGROUP OpenClusterGroup(HCLUSTER cluster, const char* name, LONG* error);
void CloseClusterGroup(HGROUP group);
// The group's state, (DWORD)-1 when it cannot be read.
DWORD GetClusterGroupState(HGROUP group);

HNODE OpenClusterNode(HCLUSTER cluster, const char* name, LONG* error);
void CloseClusterNode(HNODE node);

// 5007 when the cluster has no resource of that name.
HRESOURCE OpenClusterResource(HCLUSTER cluster, const char* name, LONG* error);
// 5010 when the name is taken, 5078 for an unknown type.
HRESOURCE CreateClusterResource(HGROUP group, const char* name, const char* type, DWORD flags, LONG* error);
void CloseClusterResource(HRESOURCE resource);
// 5019 while it is online.
LONG DeleteClusterResource(HRESOURCE resource);
LONG AddClusterResourceNode(HRESOURCE resource, HNODE node);
LONG AddClusterResourceDependency(HRESOURCE resource, HRESOURCE dependsOn);
// 0 (or 997 while an offline is pending, as the hive's "OfflinePending"
// count says).
LONG OnlineClusterResource(HRESOURCE resource);
LONG OfflineClusterResource(HRESOURCE resource);
// CLUSCTL_RESOURCE_GET_RESOURCE_TYPE: the type name into `out` (bytes with
// the terminator in *returned; 234 when it does not fit). Other codes: 1.
LONG ClusterResourceControl(HRESOURCE resource, HNODE node, DWORD code, const void* in, DWORD inSize, void* out,
                            DWORD outSize, DWORD* returned);

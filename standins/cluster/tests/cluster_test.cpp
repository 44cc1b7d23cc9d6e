#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "platform/registry/registry.h"
#include "platform/services/services.h"
#include "standins/cluster/clusapi.h"
#include "standins/cluster/resource/nvavag4mse.h"
#include "standins/cluster/cluster_profile.h"
#include "tests/support/temp_root.h"

namespace velmoran::cluster {
namespace {

class ClusterTest : public ::testing::Test {
 protected:
  void SetUp() override { plat::reg::ResetForTests(); }
  void TearDown() override { plat::reg::ResetForTests(); }
  test::TempRoot m_root;
};

TEST_F(ClusterTest, OnlyANodeOpensItsCluster) {
  LONG error = 0;
  EXPECT_EQ(OpenCluster(nullptr, &error), nullptr);
  EXPECT_EQ(error, 1060);
  ASSERT_EQ(MakeClusterNode("EXCLUSTER", {"NODE2"}), ERROR_SUCCESS);
  HCLUSTER c = OpenCluster(nullptr, &error);
  ASSERT_NE(c, nullptr);
  CloseCluster(c);
  c = OpenCluster("exCluster", &error);
  ASSERT_NE(c, nullptr);
  CloseCluster(c);
  EXPECT_EQ(OpenCluster("OTHER", &error), nullptr);
  EXPECT_EQ(error, 1753);
  ASSERT_EQ(LeaveCluster(), ERROR_SUCCESS);
  EXPECT_EQ(OpenCluster(nullptr, &error), nullptr);
  EXPECT_EQ(error, 1060);
}

TEST_F(ClusterTest, GroupsResourcesTypesAndTheirRules) {
  ASSERT_EQ(MakeClusterNode("EXCLUSTER", {"NODE2"}), ERROR_SUCCESS);
  ASSERT_EQ(AddGroup("Exchange Group", ClusterGroupOnline), ERROR_SUCCESS);
  ASSERT_EQ(AddResource({"Network Name (EX)", "Exchange Group", "Network Name", {}}), ERROR_SUCCESS);
  ASSERT_EQ(AddResource({"Exchange Information Store Instance", "Exchange Group",
                         "Microsoft Exchange Information Store", {"NODE2"}, 2, true}),
            ERROR_SUCCESS);
  LONG error = 0;
  HCLUSTER c = OpenCluster(nullptr, &error);
  ASSERT_NE(c, nullptr);

  HCLUSENUM groups = ClusterOpenEnum(c, CLUSTER_ENUM_GROUP, &error);
  ASSERT_NE(groups, nullptr);
  char name[8];
  DWORD chars = sizeof name, kind = 0;
  EXPECT_EQ(ClusterEnum(groups, 0, &kind, name, &chars), ERROR_MORE_DATA);
  EXPECT_EQ(chars, 15u);
  char big[64];
  chars = sizeof big;
  ASSERT_EQ(ClusterEnum(groups, 0, &kind, big, &chars), ERROR_SUCCESS);
  EXPECT_STREQ(big, "Exchange Group");
  EXPECT_EQ(ClusterEnum(groups, 1, &kind, big, &chars), ERROR_NO_MORE_ITEMS);
  ClusterCloseEnum(groups);

  HGROUP g = OpenClusterGroup(c, "exchange group", &error);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(GetClusterGroupState(g), ClusterGroupOnline);
  EXPECT_EQ(CreateClusterResourceType(c, "nvavag4mse", "Norvane Velmoran", "nvavag4mse.dll", 0xFFFFFFFF, 30000), 0);
  EXPECT_EQ(CreateClusterResourceType(c, "NVAVAG4MSE", "x", "y", 1, 1), ERROR_ALREADY_EXISTS);
  HRESOURCE r = CreateClusterResource(g, "Norvane Velmoran (Exchange Group)", "nvavag4mse", 0, &error);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(CreateClusterResource(g, "Norvane Velmoran (Exchange Group)", "nvavag4mse", 0, &error), nullptr);
  EXPECT_EQ(error, ERROR_OBJECT_ALREADY_EXISTS);
  HNODE n = OpenClusterNode(c, LocalNodeName().c_str(), &error);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(AddClusterResourceNode(r, n), 0);
  EXPECT_EQ(AddClusterResourceNode(r, n), ERROR_OBJECT_ALREADY_EXISTS);
  HRESOURCE store = OpenClusterResource(c, "Exchange Information Store Instance", &error);
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(AddClusterResourceDependency(r, store), 0);
  EXPECT_EQ(AddClusterResourceDependency(r, store), ERROR_DEPENDENCY_ALREADY_EXISTS);
  char type[64];
  DWORD got = 0;
  EXPECT_EQ(ClusterResourceControl(store, nullptr, CLUSCTL_RESOURCE_GET_RESOURCE_TYPE, nullptr, 0, type, sizeof type,
                                   &got),
            ERROR_INVALID_FUNCTION)
      << "an unreadable type";
  ASSERT_EQ(ClusterResourceControl(r, nullptr, CLUSCTL_RESOURCE_GET_RESOURCE_TYPE, nullptr, 0, type, sizeof type, &got),
            0);
  EXPECT_STREQ(type, "nvavag4mse");
  HRESENUM owners = ClusterResourceOpenEnum(store, CLUSTER_RESOURCE_ENUM_NODES, &error);
  chars = sizeof big;
  ASSERT_EQ(ClusterResourceEnum(owners, 0, &kind, big, &chars), 0);
  EXPECT_STREQ(big, "NODE2");
  ClusterResourceCloseEnum(owners);

  HGROUPENUM contents = ClusterGroupOpenEnum(g, CLUSTER_GROUP_ENUM_CONTAINS, &error);
  DWORD count = 0;
  for (chars = sizeof big; ClusterGroupEnum(contents, count, &kind, big, &chars) == 0; chars = sizeof big) ++count;
  EXPECT_EQ(count, 3u);
  ClusterGroupCloseEnum(contents);

  EXPECT_EQ(OnlineClusterResource(r), 0);
  EXPECT_EQ(DeleteClusterResource(r), ERROR_RESOURCE_ONLINE);
  EXPECT_EQ(DeleteClusterResourceType(c, "nvavag4mse"), ERROR_DIR_NOT_EMPTY);
  EXPECT_EQ(OfflineClusterResource(r), 0);
  EXPECT_EQ(DeleteClusterResource(r), 0);
  EXPECT_FALSE(ResourceExists("Norvane Velmoran (Exchange Group)"));
  EXPECT_EQ(DeleteClusterResourceType(c, "nvavag4mse"), 0);
  EXPECT_EQ(DeleteClusterResourceType(c, "nvavag4mse"), ERROR_CLUSTER_RESOURCE_TYPE_NOT_FOUND);
  EXPECT_EQ(OpenClusterResource(c, "Norvane Velmoran (Exchange Group)", &error), nullptr);
  EXPECT_EQ(error, ERROR_RESOURCE_NOT_FOUND);

  ASSERT_EQ(AddResource({"Slow", "Exchange Group", "Network Name", {}, 2, false, 2}), 0);
  HRESOURCE slow = OpenClusterResource(c, "Slow", &error);
  EXPECT_EQ(OfflineClusterResource(slow), ERROR_IO_PENDING);
  EXPECT_EQ(OfflineClusterResource(slow), ERROR_IO_PENDING);
  EXPECT_EQ(OfflineClusterResource(slow), 0);
  EXPECT_EQ(ResourceState("Slow"), ClusterResourceOffline);
  for (HRESOURCE each : {r, store, slow}) CloseClusterResource(each);
  CloseClusterNode(n);
  CloseClusterGroup(g);
  CloseCluster(c);
}

TEST_F(ClusterTest, TheResourceModuleAnswersFromTheProtectionService) {
  void* module = dlopen(NVAVAG4MSE_MODULE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  auto looksAlive = reinterpret_cast<decltype(&Nvavag4mseLooksAlive)>(dlsym(module, "Nvavag4mseLooksAlive"));
  auto isAlive = reinterpret_cast<decltype(&Nvavag4mseIsAlive)>(dlsym(module, "Nvavag4mseIsAlive"));
  ASSERT_NE(looksAlive, nullptr);
  ASSERT_NE(isAlive, nullptr);
  EXPECT_EQ(looksAlive(), 0) << "no service";
  plat::svc::ServiceConfig config;
  config.binaryPathName = "/bin/true";
  ASSERT_EQ(plat::svc::CreateService("NVAVMSED", config), ERROR_SUCCESS);
  ASSERT_EQ(plat::svc::PublishHostedServiceStatus("NVAVMSED", plat::svc::SERVICE_RUNNING), ERROR_SUCCESS);
  EXPECT_EQ(looksAlive(), 1);
  EXPECT_EQ(isAlive(), 1);
  ASSERT_EQ(plat::svc::PublishHostedServiceStatus("NVAVMSED", plat::svc::SERVICE_STOPPED), ERROR_SUCCESS);
  EXPECT_EQ(isAlive(), 0);
  // Left loaded: the module's own registry connection lives in its globals.
}

}  // namespace
}  // namespace velmoran::cluster

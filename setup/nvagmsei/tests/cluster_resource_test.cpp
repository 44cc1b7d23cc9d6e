// The cluster resources in a simulated cluster: two Exchange groups, one
// whose store this node cannot own, installed twice, an offline group,
// removal with a type still used elsewhere, and a computer that is no node.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/registry/registry.h"
#include "platform/timers/clock.h"
#include "setup/nvagmsei/cluster_resource.h"
#include "setup/nvagmsei/host_checks.h"
#include "standins/cluster/cluster_profile.h"
#include "tests/support/agent/agent_env.h"
#include "tests/support/temp_root.h"

namespace velmoran::setup {
namespace {

namespace cl = velmoran::cluster;

const std::string kOurs = "Norvane Velmoran (Exchange Group)";
const std::string kTheirs = "Norvane Velmoran (Other Exchange)";

class ClusterResourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::reg::ResetForTests();
    m_node = cl::LocalNodeName();
  }
  void TearDown() override { plat::reg::ResetForTests(); }

  // A group with a network name and an Information Store owned by `owners`.
  static void ExchangeGroup(const std::string& group, DWORD state, const std::vector<std::string>& owners,
                            bool withNetworkName = true) {
    ASSERT_EQ(cl::AddGroup(group, state), ERROR_SUCCESS);
    if (withNetworkName) {
      ASSERT_EQ(cl::AddResource({"Network Name (" + group + ")", group, "Network Name", {}}), 0);
    }
    ASSERT_EQ(cl::AddResource({"Exchange Information Store (" + group + ")", group,
                               "Microsoft Exchange Information Store", owners}),
              0);
  }
  void TwoGroups() {
    ASSERT_EQ(cl::MakeClusterNode("EXCLUSTER", {"NODE2"}), ERROR_SUCCESS);
    ExchangeGroup("Exchange Group", ClusterGroupOnline, {"NODE2", m_node});
    ExchangeGroup("Other Exchange", ClusterGroupOnline, {"NODE2"});
    ASSERT_EQ(cl::AddGroup("Cluster Group", ClusterGroupOnline), ERROR_SUCCESS);
  }

  test::TempRoot m_root;
  std::string m_node;
};

TEST_F(ClusterResourceTest, OnlyTheGroupThisNodeMayOwnGetsTheResource) {
  TwoGroups();
  ASSERT_EQ(Nvavag4mseRegister(1, 1), S_OK);
  EXPECT_TRUE(cl::ResourceTypeExists(kResourceTypeName));
  ASSERT_TRUE(cl::ResourceExists(kOurs));
  EXPECT_FALSE(cl::ResourceExists(kTheirs));
  EXPECT_EQ(cl::ResourceList(kOurs, "Dependencies"),
            (std::vector<std::string>{"Network Name (Exchange Group)", "Exchange Information Store (Exchange Group)"}));
  EXPECT_EQ(cl::ResourceList(kOurs, "PossibleOwners"), std::vector<std::string>{m_node});
  EXPECT_EQ(cl::ResourceState(kOurs), ClusterResourceOnline);

  // A second installation finds everything made and adds nothing.
  ASSERT_EQ(Nvavag4mseRegister(1, 1), S_OK);
  EXPECT_EQ(cl::ResourceList(kOurs, "Dependencies").size(), 2u);
  EXPECT_EQ(cl::ResourceList(kOurs, "PossibleOwners").size(), 1u);

  plat::TestClock clock;  // over the pause after the offline
  EXPECT_EQ(test::Drive<HRESULT>(clock, [] { return Nvavag4mseRegister(0, 0); }).first, S_OK);
  EXPECT_FALSE(cl::ResourceExists(kOurs));
  EXPECT_FALSE(cl::ResourceTypeExists(kResourceTypeName));
  EXPECT_TRUE(cl::ResourceExists("Exchange Information Store (Exchange Group)"));
  EXPECT_EQ(Nvavag4mseRegister(0, 0), S_OK) << "nothing left to remove";
}

TEST_F(ClusterResourceTest, AnOfflineGroupsResourceStaysOffline) {
  ASSERT_EQ(cl::MakeClusterNode("EXCLUSTER"), ERROR_SUCCESS);
  ExchangeGroup("Exchange Group", ClusterGroupOffline, {m_node});
  ASSERT_EQ(Nvavag4mseRegister(1, 1), S_OK);
  ASSERT_TRUE(cl::ResourceExists(kOurs));
  EXPECT_EQ(cl::ResourceState(kOurs), ClusterResourceOffline);
}

TEST_F(ClusterResourceTest, AStoreIsKnownByItsNameWhenItsTypeCannotBeRead) {
  ASSERT_EQ(cl::MakeClusterNode("EXCLUSTER"), ERROR_SUCCESS);
  ASSERT_EQ(cl::AddGroup("Exchange Group", ClusterGroupOnline), ERROR_SUCCESS);
  ASSERT_EQ(cl::AddResource({"Network Name (EG)", "Exchange Group", "Network Name", {}}), 0);
  ASSERT_EQ(cl::AddResource({"exchange information store instance", "Exchange Group", "Microsoft Exchange Information Store",
                             {m_node}, ClusterResourceOnline, true}),
            0);
  // The dependency on the store needs its type: without it the resource
  // is made but reports the missing dependency and stays offline.
  EXPECT_EQ(Nvavag4mseRegister(1, 1), kDependencyNotFound);
  ASSERT_TRUE(cl::ResourceExists(kOurs));
  EXPECT_EQ(cl::ResourceList(kOurs, "Dependencies"), std::vector<std::string>{"Network Name (EG)"});
  EXPECT_EQ(cl::ResourceState(kOurs), ClusterResourceOffline);
}

TEST_F(ClusterResourceTest, RemovalWaitsForAPendingOfflineAndKeepsAUsedType) {
  TwoGroups();
  ASSERT_EQ(Nvavag4mseRegister(1, 1), S_OK);
  // Another resource of the type elsewhere, and an offline that pends.
  ASSERT_EQ(cl::AddResource({"Norvane Velmoran (Manual)", "Cluster Group", kResourceTypeName, {}}), 0);
  ASSERT_EQ(cl::AddResource({kOurs, "Exchange Group", kResourceTypeName, {m_node}, ClusterResourceOnline, false, 3}), 0);
  plat::TestClock clock;
  auto [hr, advanced] = test::Drive<HRESULT>(clock, [] { return Nvavag4mseRegister(0, 0); });
  EXPECT_EQ(hr, S_OK);
  EXPECT_EQ(advanced, 3 * kOfflineRetryMs + kOfflineSettleMs);
  EXPECT_FALSE(cl::ResourceExists(kOurs));
  EXPECT_TRUE(cl::ResourceTypeExists(kResourceTypeName)) << "still used";
}

TEST_F(ClusterResourceTest, AComputerThatIsNoNode) {
  EXPECT_EQ(Nvavag4mseRegister(1, 1), HresultFromWin32(ERROR_SERVICE_DOES_NOT_EXIST));
  EXPECT_EQ(static_cast<uint32_t>(HresultFromWin32(1060)), 0x80070424u);
  EXPECT_EQ(HresultFromWin32(0), 0);
  EXPECT_EQ(HresultFromWin32(-5), -5);
  EXPECT_EQ(isCluster(nullptr), 0);
  ASSERT_EQ(cl::MakeClusterNode("EXCLUSTER"), ERROR_SUCCESS);
  EXPECT_EQ(isCluster(nullptr), 1);
  EXPECT_EQ(isCluster("ELSEWHERE"), 0) << "1753";
}

}  // namespace
}  // namespace velmoran::setup

// The public store root lookup over the simulated store's server objects:
// database names split at the first separator, names matched without
// regard to case, groups without public stores, and the cached server
// object shared by lookups on several threads while it is cleaned up.
#include "store-scanner/vsapi/pub_store_root.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/host/host.h"
#include "standins/exchange/store/mail_store.h"
#include "tests/support/temp_root.h"

namespace velmoran::storescan {
namespace {

namespace store = exchange::store;

class PubStoreRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(plat::host::GetComputerName(m_server, 256), ERROR_SUCCESS);
    Place("PUB1", store::StoreKind::Public, "Public Folders", "sg1", "First Storage Group", "pub1", "tree1");
    Place("PUB2", store::StoreKind::Public, "Ünïcode Tree", "sg1", "First Storage Group", "pub2", "tree2");
    Place("MBX2", store::StoreKind::Mailbox, "", "sg2", "Second Group", "mbx2", "");
  }
  void TearDown() override { pfInfo_Cleanup(); }
  void Place(const char* name, store::StoreKind kind, const char* tree, const char* groupUrl, const char* group,
             const char* url, const char* treeUrl) {
    std::unique_ptr<store::MailStore> s;
    ASSERT_EQ(store::MailStore::Create(name, kind, s, *tree ? tree : store::kDefaultPublicTree), S_OK);
    store::StoragePlacement p;
    p.groupUrl = groupUrl;
    p.groupName = group;
    p.url = url;
    p.folderTreeUrl = treeUrl;
    ASSERT_EQ(s->SetPlacement(p), S_OK);
  }
  velmoran::test::TempRoot m_root;
  std::string m_server;
};

TEST_F(PubStoreRoot, DatabaseNamesToRoots) {
  const struct {
    const char* database;
    const char* root;  // null: not found
  } cases[] = {
      {"First Storage Group\\PUB1", "Public Folders"},
      {"first storage GROUP/pub1", "Public Folders"},
      {"First Storage Group\\pub2", "Ünïcode Tree"},
      {"First Storage Group\\PUB1\\more", nullptr},  // split at the first backslash
      {"First Storage Group/PUB1\\x", nullptr},       // a backslash wins over a slash
      {"NoSeparator", nullptr},
      {"", nullptr},
      {"Second Group\\MBX2", nullptr},  // a group without public stores
      {"Third Group\\PUB1", nullptr},
  };
  for (const auto& c : cases) {
    std::string root = "stale";
    EXPECT_EQ(pfInfo_GetPubStoreRoot(m_server, c.database, root), c.root != nullptr) << c.database;
    EXPECT_EQ(root, c.root ? c.root : "") << c.database;
  }
  // Without a separator the server is not asked at all.
  std::string root;
  EXPECT_FALSE(FindPublicStoreRoot("NoSeparator", root, nullptr));
}

TEST_F(PubStoreRoot, ServerObjectKeptUntilCleanupAndOpenedAgainAfterAFailure) {
  std::string root;
  EXPECT_FALSE(pfInfo_GetPubStoreRoot("no-such-server", "First Storage Group\\PUB1", root));
  EXPECT_FALSE(test::PubStoreServerCached());
  // A storage group that cannot be made ("Second Group", listed first) is
  // passed over and the walk goes on.
  exchange::cdoexm::test::FailNextCreate(exchange::cdoexm::CLSID_StorageGroup);
  EXPECT_TRUE(pfInfo_GetPubStoreRoot(m_server, "First Storage Group\\PUB1", root));
  EXPECT_TRUE(test::PubStoreServerCached());
  exchange::cdoexm::test::FailNextCreate(exchange::cdoexm::CLSID_PublicStoreDB);
  exchange::cdoexm::test::FailNextCreate(exchange::cdoexm::CLSID_PublicStoreDB);
  EXPECT_FALSE(pfInfo_GetPubStoreRoot(m_server, "First Storage Group\\PUB1", root));
  pfInfo_Cleanup();
  EXPECT_FALSE(test::PubStoreServerCached());
  EXPECT_TRUE(pfInfo_Initialize(m_server));
  EXPECT_TRUE(test::PubStoreServerCached());
}

// Lookups on several threads while clean-ups drop the cache: every lookup
// works on a server object that stays valid (checked by the sanitizers).
TEST_F(PubStoreRoot, LookupsSurviveCleanupsOnOtherThreads) {
  std::atomic<int> found{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 8; ++i) {
        std::string root;
        if (pfInfo_GetPubStoreRoot(m_server, "First Storage Group\\PUB1", root) && root == "Public Folders") ++found;
      }
    });
  for (int i = 0; i < 8; ++i) {
    pfInfo_Cleanup();
    std::this_thread::yield();
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(found.load(), 32);
}

}  // namespace
}  // namespace velmoran::storescan

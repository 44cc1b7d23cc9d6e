// Folder walks and record reads over the simulated store.
#include "lib/directory/store_folders.h"

#include <gtest/gtest.h>

#include "platform/text.h"
#include "lib/directory/mail_users.h"
#include "lib/directory/tests/directory_test_env.h"
#include "standins/exchange/store/mail_store.h"

namespace velmoran::directory {
namespace {

namespace store = exchange::store;
namespace ado = exchange::ado;

struct Walk {
  std::vector<std::string> names;
  std::string stopAt;
  bool connectionOpen = true;
};

HRESULT Collect(const char* name, const char* url, ado::Connection* conn, void* context) {
  auto* walk = static_cast<Walk*>(context);
  walk->names.push_back(name);
  walk->connectionOpen = walk->connectionOpen && conn != nullptr && conn->State() == ado::adStateOpen;
  EXPECT_EQ(plat::AsciiLower(url).rfind("file://./backofficestorage/localhost/public folders/", 0), 0u) << url;
  return walk->stopAt == name ? kWalkStop : S_OK;
}

store::StoreUrl Url(const std::string& text) {
  store::StoreUrl u;
  EXPECT_TRUE(store::ParseStoreUrl(text, u)) << text;
  return u;
}

class StoreFoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(store::MailStore::Create("Public", store::StoreKind::Public, m_public), S_OK);
    store::StoreUrl root = Url(kPublicFoldersRoot);
    for (const char* name : {"A", "Remote", "B"}) ASSERT_EQ(m_public->CreateFolder(root, name), S_OK);
    ASSERT_EQ(m_public->CreateFolder(root.Child("A"), "A1"), S_OK);
    ASSERT_EQ(m_public->CreateFolder(root.Child("A"), "A2"), S_OK);
    ASSERT_EQ(m_public->CreateFolder(root.Child("A").Child("A1"), "Deep"), S_OK);
    ASSERT_EQ(m_public->CreateFolder(root.Child("Remote"), "Hidden"), S_OK);
    ASSERT_EQ(m_public->SetServer(root.Child("Remote"), "EXCH2"), S_OK);
    ASSERT_EQ(m_public->AddItem(root.Child("B"), "note.eml", "x"), S_OK);
  }
  void StoreKey() { m.AddPrivateStore("EXCH", "00112233-4455-6677-8899-AABBCCDDEEFF"); }

  test::Machine m;
  std::unique_ptr<store::MailStore> m_public;
};

TEST_F(StoreFoldersTest, NothingWithoutAnInformationStore) {
  Walk walk;
  EXPECT_EQ(EnumFoldersTree(Collect, 0, &walk), S_OK);
  EXPECT_TRUE(walk.names.empty());
  EXPECT_EQ(EnumFoldersTree(nullptr, 0, &walk), E_INVALIDARG);
}

TEST_F(StoreFoldersTest, ParentsBeforeChildrenOtherServersLeftOut) {
  StoreKey();
  Walk walk;
  EXPECT_EQ(EnumFoldersTree(Collect, 0, &walk), ado::ADO_E_NO_CURRENT_RECORD);
  EXPECT_EQ(walk.names, (std::vector<std::string>{"A", "A1", "Deep", "A2", "B"}));
  EXPECT_TRUE(walk.connectionOpen);
  EXPECT_EQ(m.trace.Count("Public folder should be located on another server.\n"), 1u);
  EXPECT_EQ(m.trace.Count("pSet->raw_GetRows() Failed"), 0u);

  Walk foreign;
  EnumFoldersTree(Collect, kEnumForeignFolders, &foreign);
  EXPECT_EQ(foreign.names, (std::vector<std::string>{"A", "A1", "Deep", "A2", "Remote", "B"}));
  EXPECT_EQ(m.trace.Count("pSet->raw_GetRows() Failed 0x800A0E78\n"), 1u);
}

TEST_F(StoreFoldersTest, StopEndsTheWholeWalk) {
  StoreKey();
  Walk walk;
  walk.stopAt = "A1";
  EXPECT_EQ(EnumFoldersTree(Collect, 0, &walk), kWalkStop);
  EXPECT_EQ(walk.names, (std::vector<std::string>{"A", "A1"}));

  ado::Connection conn;
  conn.put_Provider(ado::kExOleDbProvider);
  ASSERT_EQ(conn.Open(kPublicFoldersRoot, "", "", -1), S_OK);
  Walk node;
  EXPECT_EQ(EnumFoldersFromNode("A", (std::string(kPublicFoldersRoot) + "/A").c_str(), &conn, Collect, 0, &node),
            ado::ADO_E_NO_CURRENT_RECORD);
  EXPECT_EQ(node.names, (std::vector<std::string>{"A", "A1", "Deep", "A2"}));
}

TEST_F(StoreFoldersTest, MailboxFolderUrls) {
  std::unique_ptr<store::MailStore> boxes;
  ASSERT_EQ(store::MailStore::Create("Mailboxes", store::StoreKind::Mailbox, boxes), S_OK);
  ASSERT_EQ(boxes->CreateMailbox("corp.test", "alice"), S_OK);
  ASSERT_EQ(boxes->CreateMailbox("corp.test", "carol", "EXCH2"), S_OK);
  const std::string alice = "file://./backofficestorage/corp.test/MBX/alice";
  std::string urls[5];
  ASSERT_EQ(GetMailboxFolderUrls(alice.c_str(), urls[0], urls[1], urls[2], urls[3], urls[4]), S_OK);
  EXPECT_EQ(urls[0], alice + "/Inbox");
  EXPECT_EQ(urls[4], alice + "/Drafts");

  ASSERT_EQ(boxes->RemoveProperty(Url(alice), "urn:schemas:httpmail:drafts"), S_OK);
  std::string kept[5] = {"", "", "", "", "unchanged"};
  EXPECT_EQ(GetMailboxFolderUrls(alice.c_str(), kept[0], kept[1], kept[2], kept[3], kept[4]),
            ado::ADO_E_ITEM_NOT_FOUND);
  EXPECT_EQ(kept[3], alice + "/Deleted Items");
  EXPECT_EQ(kept[4], "unchanged");
  EXPECT_EQ(m.trace.Count("Flds->get_Item(cdoDrafts, ...) Failed : 0x800A0CC1\n"), 1u);

  EXPECT_EQ(GetMailboxFolderUrls("file://./backofficestorage/corp.test/MBX/carol", kept[0], kept[1], kept[2], kept[3],
                                 kept[4]),
            store::STORE_E_MAILBOX_REMOTE);
  EXPECT_EQ(m.trace.Count("conn->raw_Open() Failed"), 0u);
  EXPECT_EQ(GetMailboxFolderUrls("file://./backofficestorage/corp.test/MBX/nobody", kept[0], kept[1], kept[2],
                                 kept[3], kept[4]),
            store::STORE_E_NOT_FOUND);
  EXPECT_EQ(m.trace.Count("conn->raw_Open() Failed : 0x80040E19\n"), 1u);
}

TEST_F(StoreFoldersTest, PublicFolderEmail) {
  ado::Connection conn;
  conn.put_Provider(ado::kExOleDbProvider);
  ASSERT_EQ(conn.Open(kPublicFoldersRoot, "", "", -1), S_OK);
  const std::string a = std::string(kPublicFoldersRoot) + "/A";
  std::optional<std::string> email = "stale";
  EXPECT_EQ(GetPublicFolderEmail(a.c_str(), &conn, email), S_OK);
  EXPECT_FALSE(email.has_value());
  ASSERT_EQ(m_public->SetProperty(Url(a), store::kPublicFolderEmailProperty, "a@corp.test"), S_OK);
  EXPECT_EQ(GetPublicFolderEmail(a.c_str(), &conn, email), S_OK);
  EXPECT_EQ(email, "a@corp.test");
  EXPECT_EQ(GetPublicFolderEmail((a + "/Nope").c_str(), &conn, email), store::STORE_E_NOT_FOUND);
  EXPECT_FALSE(email.has_value());
  EXPECT_EQ(m.trace.Count("Rec->raw_Open() Failed : 0x80040E19\n"), 1u);
}

}  // namespace
}  // namespace velmoran::directory

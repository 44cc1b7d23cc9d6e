// The simulated store and its query interface under a temporary machine
// root.
#include "standins/exchange/store/mail_store.h"

#include <gtest/gtest.h>

#include "standins/exchange/store/ado.h"
#include "tests/support/temp_root.h"

namespace velmoran::exchange::store {
namespace {

StoreUrl Url(const std::string& text) {
  StoreUrl u;
  EXPECT_TRUE(ParseStoreUrl(text, u)) << text;
  return u;
}

constexpr const char kPublic[] = "file://./backofficestorage/localhost/public folders";
constexpr const char kAlice[] = "file://./backofficestorage/corp.test/MBX/alice";

class MailStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(MailStore::Create("Public Store", StoreKind::Public, m_public), S_OK);
    ASSERT_EQ(MailStore::Create("Mailbox Store", StoreKind::Mailbox, m_mailboxes), S_OK);
    ASSERT_EQ(m_mailboxes->CreateMailbox("corp.test", "alice"), S_OK);
  }

  // Every row of a query as "field|field|...".
  static std::vector<std::string> Rows(ado::Connection& conn, const std::string& query, HRESULT* result = nullptr) {
    ado::Recordset set;
    std::vector<std::string> out;
    HRESULT hr = set.Open(query, &conn, -1, -1, -1);
    if (SUCCEEDED(hr)) {
      Variant v;
      hr = set.GetRows(ado::adGetRowsRest, v);
      if (SUCCEEDED(hr)) {
        const SafeArray* a = v.Array();
        LONG fields = 0, rows = 0;
        a->GetUBound(1, fields);
        a->GetUBound(2, rows);
        for (LONG r = 0; r <= rows; ++r) {
          std::string line;
          for (LONG f = 0; f <= fields; ++f) {
            std::string text;
            a->At({f, r})->ToText(text);
            line += (f ? "|" : "") + text;
          }
          out.push_back(line);
        }
      }
    }
    if (result != nullptr) *result = hr;
    return out;
  }

  velmoran::test::TempRoot m_root;
  std::unique_ptr<MailStore> m_public;
  std::unique_ptr<MailStore> m_mailboxes;
};

TEST_F(MailStoreTest, MailboxesGetTheirSpecialFolders) {
  StoreObject box;
  ASSERT_EQ(m_mailboxes->Find(Url(std::string(kAlice) + "/"), box), S_OK);
  std::vector<StoreObject> children;
  ASSERT_EQ(m_mailboxes->Children(box, children), S_OK);
  std::vector<std::string> names;
  for (const auto& c : children) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Inbox", "Outbox", "Sent Items", "Deleted Items", "Drafts"}));
  Properties props;
  ASSERT_EQ(m_mailboxes->GetProperties(box, props), S_OK);
  ASSERT_EQ(props.size(), 5u);
  EXPECT_EQ(props[0].first, "urn:schemas:httpmail:deleteditems");
  EXPECT_EQ(*props[0].second, "file://./backofficestorage/corp.test/MBX/alice/Deleted Items");
  EXPECT_EQ(m_mailboxes->CreateMailbox("corp.test", "ALICE"), STORE_E_EXISTS);
  EXPECT_EQ(m_public->CreateMailbox("corp.test", "bob"), E_INVALIDARG);

  std::unique_ptr<MailStore> again;
  ASSERT_EQ(MailStore::OpenFor(Url("file://./backofficestorage/x/mbx/Alice/inbox"), again), S_OK);
  EXPECT_EQ(again->Name(), "Mailbox Store");
  EXPECT_EQ(MailStore::OpenFor(Url("file://./backofficestorage/x/MBX/nobody"), again), STORE_E_NOT_FOUND);
  EXPECT_EQ(MailStore::List(), (std::vector<std::string>{"Mailbox Store", "Public Store"}));
}

TEST_F(MailStoreTest, LookupsTakeTheFirstStoreByNameAndSkipWhatIsNoStore) {
  const std::filesystem::path stores = m_root.path() / "exchange/stores";
  std::filesystem::create_directory(stores / "%zz");    // encodes no name
  std::filesystem::create_directory(stores / "Empty");  // holds no database
  std::unique_ptr<MailStore> first;
  ASSERT_EQ(MailStore::Create("A/%Public", StoreKind::Public, first), S_OK);
  first.reset();
  EXPECT_EQ(MailStore::List(), (std::vector<std::string>{"A/%Public", "Mailbox Store", "Public Store"}));
  std::unique_ptr<MailStore> found;
  ASSERT_EQ(MailStore::OpenFor(Url(std::string(kPublic) + "/x"), found), S_OK);
  EXPECT_EQ(found->Name(), "A/%Public");
  ASSERT_EQ(MailStore::OpenFor(Url(std::string(kAlice) + "/Inbox"), found), S_OK);
  EXPECT_EQ(found->Name(), "Mailbox Store");
  StoreObject inbox;
  EXPECT_EQ(found->Find(Url(std::string(kAlice) + "/Inbox"), inbox), S_OK);
}

// A closed store's connection is kept for the next open; a store removed
// and made again under its name is a new file and is read anew.
TEST_F(MailStoreTest, AStoreMadeAgainIsNotReadThroughAnOldConnection) {
  m_mailboxes.reset();
  std::unique_ptr<MailStore> found;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(MailStore::OpenFor(Url(std::string(kAlice) + "/Inbox"), found), S_OK);
    StoreObject inbox;
    EXPECT_EQ(found->Find(Url(std::string(kAlice) + "/Inbox"), inbox), S_OK);
  }
  found.reset();
  std::filesystem::remove_all(m_root.path() / "exchange/stores/Mailbox Store");
  ASSERT_EQ(MailStore::Create("Mailbox Store", StoreKind::Mailbox, m_mailboxes), S_OK);
  ASSERT_EQ(m_mailboxes->CreateMailbox("corp.test", "bob"), S_OK);
  EXPECT_EQ(MailStore::OpenFor(Url(std::string(kAlice) + "/Inbox"), found), STORE_E_NOT_FOUND);
  ASSERT_EQ(MailStore::OpenFor(Url("file://./backofficestorage/corp.test/MBX/bob/Inbox"), found), S_OK);
  EXPECT_EQ(found->Name(), "Mailbox Store");
}

TEST_F(MailStoreTest, ItemsAreMaildirFilesAndNamesStayInside) {
  StoreObject folder, item;
  ASSERT_EQ(m_public->CreateFolder(Url(kPublic), "../a/b", &folder), S_OK);
  EXPECT_EQ(folder.url.ToString(), std::string(kPublic) + "/..%2Fa%2Fb");
  EXPECT_EQ(folder.path.filename().string(), "...%2Fa%2Fb");
  EXPECT_EQ(folder.path.parent_path().parent_path(), m_root.path() / "exchange/stores/Public Store/tree");
  EXPECT_EQ(std::filesystem::status(m_root.path() / "exchange/stores").permissions(),
            std::filesystem::perms::owner_all);
  ASSERT_EQ(m_public->AddItem(folder.url, "Hello.EML", "Subject: hi\r\n\r\nbody\r\n", &item), S_OK);
  EXPECT_EQ(item.path.parent_path().filename(), "cur");
  EXPECT_TRUE(std::filesystem::is_empty(folder.path / "tmp"));
  std::string content;
  ASSERT_EQ(m_public->ReadItem(item, content, 1024), S_OK);
  EXPECT_EQ(content, "Subject: hi\r\n\r\nbody\r\n");
  EXPECT_EQ(m_public->ReadItem(item, content, 4), E_OUTOFMEMORY);
  StoreObject found;
  ASSERT_EQ(m_public->Find(Url(std::string(kPublic) + "/..%2fA%2FB/hello.eml"), found), S_OK);
  EXPECT_EQ(found.id, item.id);
  EXPECT_FALSE(found.isFolder);
  EXPECT_EQ(m_public->AddItem(folder.url, "HELLO.eml", "x"), STORE_E_EXISTS);
  EXPECT_EQ(m_public->CreateFolder(folder.url, "hello.EML"), STORE_E_EXISTS);
  EXPECT_EQ(m_public->CreateFolder(folder.url, ".."), E_INVALIDARG);
  EXPECT_EQ(m_public->CreateFolder(Url(std::string(kPublic) + "/missing"), "x"), STORE_E_NOT_FOUND);

  StoreUrl deep = Url(kPublic);
  HRESULT hr = S_OK;
  size_t made = 0;
  while ((hr = m_public->CreateFolder(deep, "d")) == S_OK) {
    deep = deep.Child("d");
    ++made;
  }
  EXPECT_EQ(hr, E_INVALIDARG);
  EXPECT_EQ(made, kMaxFolderDepth);
}

TEST_F(MailStoreTest, QueriesListFoldersAndItemsInOrder) {
  StoreUrl root = Url(kPublic);
  ASSERT_EQ(m_public->CreateFolder(root, "B"), S_OK);
  ASSERT_EQ(m_public->CreateFolder(root, "A"), S_OK);
  ASSERT_EQ(m_public->CreateFolder(root.Child("A"), "Inner"), S_OK);
  ASSERT_EQ(m_public->AddItem(root.Child("A"), "one.eml", "12345"), S_OK);
  ado::Connection conn;
  EXPECT_EQ(conn.Open(kPublic, "", "", -1), ado::ADO_E_PROVIDER_NOT_FOUND);
  ASSERT_EQ(conn.put_Provider(ado::kExOleDbProvider), S_OK);
  ASSERT_EQ(conn.Open(kPublic, "", "", -1), S_OK);
  EXPECT_EQ(conn.State(), ado::adStateOpen);

  const std::string select = "select \"DAV:contentclass\", \"DAV:displayname\", \"DAV:href\" from \"";
  EXPECT_EQ(Rows(conn, select + kPublic + "\" where \"DAV:isfolder\" = True"),
            (std::vector<std::string>{"urn:content-classes:folder|B|" + std::string(kPublic) + "/B",
                                      "urn:content-classes:folder|A|" + std::string(kPublic) + "/A"}));
  EXPECT_EQ(Rows(conn, "select \"DAV:displayname\", \"DAV:getcontentlength\", \"x:none\" from \"" +
                           std::string(kPublic) + "/A\" where \"DAV:isfolder\" = false"),
            (std::vector<std::string>{"one.eml|5|"}));
  EXPECT_EQ(Rows(conn, "select \"DAV:displayname\" from scope('deep traversal of \"" + std::string(kPublic) + "\"')"),
            (std::vector<std::string>{"B", "A", "Inner", "one.eml"}));

  HRESULT hr = S_OK;
  EXPECT_TRUE(Rows(conn, select + kPublic + "/B\" where \"DAV:isfolder\" = True", &hr).empty());
  EXPECT_EQ(hr, ado::ADO_E_NO_CURRENT_RECORD);
  Rows(conn, select + kPublic + "/Nope\"", &hr);
  EXPECT_EQ(hr, STORE_E_NOT_FOUND);
  Rows(conn, "select * from \"" + std::string(kPublic) + "\"", &hr);
  EXPECT_EQ(hr, ado::DB_E_ERRORSINCOMMAND);

  ado::Recordset set;
  Variant v;
  EXPECT_EQ(set.GetRows(-1, v), ado::ADO_E_OBJECT_CLOSED);
  ASSERT_EQ(set.Open(select + kPublic + "\"", &conn, -1, -1, -1), S_OK);
  ASSERT_EQ(set.GetRows(1, v), S_OK);
  ASSERT_EQ(set.GetRows(5, v), S_OK);
  EXPECT_EQ(set.GetRows(-1, v), ado::ADO_E_NO_CURRENT_RECORD);
}

TEST_F(MailStoreTest, OtherServersAndRecords) {
  StoreUrl root = Url(kPublic);
  ASSERT_EQ(m_public->CreateFolder(root, "Remote"), S_OK);
  ASSERT_EQ(m_public->CreateFolder(root.Child("Remote"), "Below"), S_OK);
  ASSERT_EQ(m_public->SetServer(root.Child("Remote"), "EXCH2"), S_OK);
  ASSERT_EQ(m_mailboxes->CreateMailbox("corp.test", "carol", "EXCH2"), S_OK);

  ado::Connection conn;
  conn.put_Provider(ado::kExOleDbProvider);
  ASSERT_EQ(conn.Open(kPublic, "", "", -1), S_OK);
  HRESULT hr = S_OK;
  Rows(conn, "select \"DAV:href\" from \"" + std::string(kPublic) + "/Remote/Below\"", &hr);
  EXPECT_EQ(hr, STORE_E_PUBLIC_FOLDER_REMOTE);
  ado::Connection other;
  other.put_Provider(ado::kExOleDbProvider);
  EXPECT_EQ(other.Open("file://./backofficestorage/corp.test/MBX/carol", "", "", -1), STORE_E_MAILBOX_REMOTE);
  EXPECT_EQ(other.State(), ado::adStateClosed);

  ado::Record rec;
  ado::Fields fields;
  ado::Field field;
  EXPECT_EQ(rec.get_Fields(fields), ado::ADO_E_OBJECT_CLOSED);
  ASSERT_EQ(rec.Open(std::string(kPublic) + "/REMOTE", &conn, ado::adModeRead, -1, ado::adOpenSource, "", ""),
            STORE_E_PUBLIC_FOLDER_REMOTE);
  ASSERT_EQ(m_public->CreateFolder(root, "Local"), S_OK);
  ASSERT_EQ(rec.Open(std::string(kPublic) + "/local", &conn, ado::adModeRead, -1, ado::adOpenSource, "", ""), S_OK);
  ASSERT_EQ(rec.get_Fields(fields), S_OK);
  ASSERT_EQ(fields.get_Item(kPublicFolderEmailProperty, field), S_OK);
  EXPECT_EQ(field.Type(), ado::adEmpty);
  ASSERT_EQ(fields.get_Item("DAV:href", field), S_OK);
  EXPECT_EQ(*field.value.String(), std::string(kPublic) + "/Local");
  EXPECT_EQ(fields.get_Item("urn:schemas:httpmail:inbox", field), ado::ADO_E_ITEM_NOT_FOUND);
  ASSERT_EQ(m_public->SetProperty(root.Child("Local"), kPublicFolderEmailProperty, "local@corp.test"), S_OK);
  rec.Close();
  ASSERT_EQ(rec.Open(std::string(kPublic) + "/Local", &conn, ado::adModeRead, -1, ado::adOpenSource, "", ""), S_OK);
  rec.get_Fields(fields);
  ASSERT_EQ(fields.get_Item(kPublicFolderEmailProperty, field), S_OK);
  EXPECT_EQ(field.Type(), ado::adBSTR);
  EXPECT_EQ(*field.value.String(), "local@corp.test");
}

}  // namespace
}  // namespace velmoran::exchange::store

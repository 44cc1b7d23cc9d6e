// The storage enumeration against the simulated store and a slapd loaded with
// the organisation fixture, on the server EXCH: its first storage group
// holds three mailbox stores and EXCH's two public stores; EXCH2's public
// store is in the directory and, placed in a second group, in the local
// store too, so only the directory's owner test skips it.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "lib/directory/tests/directory_test_env.h"
#include "smtp-sink/storage/storage_enum.h"
#include "standins/exchange/store/mail_store.h"
#include "tests/support/slapd/slapd.h"

namespace velmoran::smtpsink {
namespace {

namespace cdoexm = exchange::cdoexm;
namespace store = exchange::store;
using plat::com::ComPtr;

constexpr const char kExch[] =
    "CN=EXCH,CN=Servers,CN=First Administrative Group,CN=Administrative Groups,CN=First Organization,"
    "CN=Microsoft Exchange,CN=Services,CN=Configuration,DC=corp";
constexpr const char kExch2[] =
    "CN=EXCH2,CN=Servers,CN=First Administrative Group,CN=Administrative Groups,CN=First Organization,"
    "CN=Microsoft Exchange,CN=Services,CN=Configuration,DC=corp";

std::string Dn(const std::string& cn, const std::string& parent) { return "CN=" + cn + "," + parent; }
std::string FirstGroup() { return Dn("First Storage Group", Dn("InformationStore", kExch)); }

struct StoreSpec {
  const char* name;
  store::StoreKind kind;
  std::string groupUrl;
  std::string url;
  const char* tree = "";  // public stores: the tree's name and its folders
  std::vector<const char*> folders = {};
};

// What the callbacks saw; each returns kWalkStop at call `stopAt` (1-based,
// 0 never).
struct Seen {
  std::vector<std::string> names;
  std::vector<bool> withConnection;
  size_t stopAt = 0;
  HRESULT Next() { return stopAt != 0 && names.size() == stopAt ? kWalkStop : S_OK; }
};

template <class I>
HRESULT OnStore(I* object, void* context) {
  auto* seen = static_cast<Seen*>(context);
  std::string name;
  EXPECT_EQ(object->get_Name(name), S_OK);
  seen->names.push_back(name);
  return seen->Next();
}

HRESULT OnFolder(const char* name, const char* url, exchange::ado::Connection* connection, void* context) {
  auto* seen = static_cast<Seen*>(context);
  seen->names.push_back(std::string(name) + " " + url);
  seen->withConnection.push_back(connection != nullptr);
  return seen->Next();
}

class StorageEnumTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!velmoran::test::SlapdAvailable()) return;
    std::string error;
    s_slapd = velmoran::test::StartOrganisationSlapd("", &error);
    if (!s_slapd) ADD_FAILURE() << error;
  }
  static void TearDownTestSuite() { s_slapd.reset(); }

  void SetUp() override {
    if (!velmoran::test::SlapdAvailable()) GTEST_SKIP() << "slapd is not installed (package slapd)";
    ASSERT_TRUE(s_slapd);
    m = std::make_unique<directory::test::Machine>();
    velmoran::test::UseDirectoryServer(s_slapd->Uri());
    m->SetHost("EXCH", "corp");
    // EXCH's public stores, as the information store's keys name them.
    for (const char* guid : {"A1B2C3D4-0001-4000-8000-000000000101", "A1B2C3D4-0001-4000-8000-000000000102"})
      directory::test::Machine::Key(std::string(kExchangeStoreServiceKey) + "\\EXCH\\Public-" + guid);
    const std::string group = FirstGroup();
    const std::string secondGroup = Dn("Second Storage Group", Dn("InformationStore", kExch));
    for (const StoreSpec& spec : std::vector<StoreSpec>{
             {"Mailbox A", store::StoreKind::Mailbox, group, Dn("Mailbox A", group)},
             {"Mailbox B", store::StoreKind::Mailbox, group, Dn("Mailbox B", group)},
             {"Mailbox C", store::StoreKind::Mailbox, group, Dn("Mailbox C", group)},
             {"Public Store (EXCH)",
              store::StoreKind::Public,
              group,
              Dn("Public Store (EXCH)", group),
              "Public Folders",
              {"Sales", "Staff"}},
             {"Applications (EXCH)",
              store::StoreKind::Public,
              group,
              Dn("Applications (EXCH)", group),
              "Applications",
              {"Forms"}},
             {"Public Store (EXCH2)", store::StoreKind::Public, secondGroup,
              Dn("Public Store (EXCH2)", Dn("InformationStore", kExch2)), "Remote Tree"},
         })
      Add(spec, spec.groupUrl == group ? "First Storage Group" : "Second Storage Group");
  }
  void TearDown() override {
    cdoexm::test::ClearFailures();
    m.reset();
  }

  static void Add(const StoreSpec& spec, const char* groupName) {
    std::unique_ptr<store::MailStore> s;
    ASSERT_EQ(store::MailStore::Create(spec.name, spec.kind, s,
                                       spec.kind == store::StoreKind::Public ? spec.tree : store::kDefaultPublicTree),
              S_OK);
    store::StoragePlacement placement;
    placement.groupUrl = spec.groupUrl;
    placement.groupName = groupName;
    placement.url = spec.url;
    if (spec.kind == store::StoreKind::Public) placement.folderTreeUrl = Dn(spec.tree, "CN=Folder Hierarchies");
    ASSERT_EQ(s->SetPlacement(placement), S_OK);
    store::StoreUrl top;
    top.domain = "localhost";
    top.top = spec.tree;
    for (const char* folder : spec.folders) ASSERT_EQ(s->CreateFolder(top, folder), S_OK);
  }

  // Marks a store dismounted or disabled.
  static void SetState(const char* name, int32_t status, bool enabled) {
    std::unique_ptr<store::MailStore> s;
    ASSERT_EQ(store::MailStore::Open(name, s), S_OK);
    store::StoragePlacement placement;
    ASSERT_EQ(s->GetPlacement(placement), S_OK);
    placement.status = status;
    placement.enabled = enabled;
    ASSERT_EQ(s->SetPlacement(placement), S_OK);
  }

  template <class I>
  static ComPtr<I> Open(const plat::com::CLSID& clsid, const plat::com::IID& iid, const std::string& url) {
    ComPtr<I> object;
    EXPECT_EQ(cdoexm::CreateInstance(clsid, iid, object.put_void()), S_OK);
    ComPtr<cdoexm::IDataSource> source;
    EXPECT_EQ(object->get_DataSource(source.put()), S_OK);
    EXPECT_EQ(source->Open(url, nullptr, exchange::ado::adModeRead, exchange::ado::adFailIfNotExists,
                           exchange::ado::adOpenSource, "", ""),
              S_OK)
        << url;
    return object;
  }
  static ComPtr<cdoexm::IStorageGroup> Group() {
    return Open<cdoexm::IStorageGroup>(cdoexm::CLSID_StorageGroup, cdoexm::IID_IStorageGroup, FirstGroup());
  }

  std::unique_ptr<directory::test::Machine> m;
  static std::unique_ptr<velmoran::test::Slapd> s_slapd;
};

std::unique_ptr<velmoran::test::Slapd> StorageEnumTest::s_slapd;

TEST_F(StorageEnumTest, GroupsAndStoresOfTheServer) {
  auto server = Open<cdoexm::IExchangeServer>(cdoexm::CLSID_ExchangeServer, cdoexm::IID_IExchangeServer, "EXCH");
  Seen groups;
  EXPECT_EQ(EnumStorageGroups(server.get(), OnStore<cdoexm::IStorageGroup>, &groups), S_OK);
  EXPECT_EQ(groups.names, (std::vector<std::string>{"First Storage Group", "Second Storage Group"}));

  auto group = Group();
  Seen publicStores;
  EXPECT_EQ(EnumPublicStoreDBs(group.get(), OnStore<cdoexm::IPublicStoreDB>, &publicStores), S_OK);
  EXPECT_EQ(publicStores.names, (std::vector<std::string>{"Applications (EXCH)", "Public Store (EXCH)"}));
  EXPECT_EQ(m->trace.Count("PublicStore : Applications (EXCH)\n"), 1u);
}

TEST_F(StorageEnumTest, StopValueAtTheSecondMailboxStoreEndsTheEnumeration) {
  auto group = Group();
  Seen seen;
  seen.stopAt = 2;
  EXPECT_EQ(EnumMailboxStoreDBs(group.get(), OnStore<cdoexm::IMailboxStoreDB>, &seen), kWalkStop);
  EXPECT_EQ(seen.names, (std::vector<std::string>{"Mailbox A", "Mailbox B"}));
  EXPECT_EQ(m->trace.Count("MailboxStore : Mailbox C\n"), 0u);
}

TEST_F(StorageEnumTest, DismountedOrDisabledStoresAreSkipped) {
  struct Case {
    int32_t status;
    bool enabled;
    const char* mailboxTrace;
    const char* publicTrace;
  };
  for (const Case& c :
       {Case{store::kStoreDismounted, true, "MailboxStore isn't OnLine\n", "PublicStore isn't OnLine\n"},
        Case{store::kStoreOnline, false, "MailboxStore isn't Enabled\n", "PublicStore isn't Enabled\n"}}) {
    SCOPED_TRACE(c.mailboxTrace);
    SetState("Mailbox B", c.status, c.enabled);
    SetState("Public Store (EXCH)", c.status, c.enabled);
    const size_t mailboxBefore = m->trace.Count(c.mailboxTrace);
    const size_t publicBefore = m->trace.Count(c.publicTrace);

    Seen mailboxes;
    EXPECT_EQ(EnumMailboxStoreDBs(Group().get(), OnStore<cdoexm::IMailboxStoreDB>, &mailboxes), S_OK);
    EXPECT_EQ(mailboxes.names, (std::vector<std::string>{"Mailbox A", "Mailbox C"}));
    // The public-folder search goes on with the next store.
    Seen trees;
    EXPECT_EQ(EnumPublicFolders(OnFolder, -1, &trees), S_OK);
    EXPECT_EQ(trees.names,
              (std::vector<std::string>{"Applications file://./backofficestorage/localhost/Applications"}));
    EXPECT_EQ(m->trace.Count(c.mailboxTrace), mailboxBefore + 1);
    EXPECT_EQ(m->trace.Count(c.publicTrace), publicBefore + 1);
    SetState("Mailbox B", store::kStoreOnline, true);
    SetState("Public Store (EXCH)", store::kStoreOnline, true);
  }
}

TEST_F(StorageEnumTest, PublicFoldersOfTheLocalStores) {
  struct Case {
    int depth;
    std::vector<std::string> expected;
    bool withConnection;
  };
  const std::string pf = "file://./backofficestorage/localhost/Public Folders";
  const std::string apps = "file://./backofficestorage/localhost/Applications";
  for (const Case& c : {
           // Tree tops only: each local public store's tree, no connection.
           Case{-1, {"Applications " + apps, "Public Folders " + pf}, false},
           // The folders below each tree's root, through the folder walk.
           Case{0, {"Forms " + apps + "/Forms", "Sales " + pf + "/Sales", "Staff " + pf + "/Staff"}, true},
       }) {
    SCOPED_TRACE(c.depth);
    Seen seen;
    HRESULT hr = EnumPublicFolders(OnFolder, c.depth, &seen);
    EXPECT_TRUE(SUCCEEDED(hr) || hr == exchange::ado::ADO_E_NO_CURRENT_RECORD) << std::hex << hr;
    std::vector<std::string> names = seen.names;
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.expected);
    EXPECT_EQ(seen.withConnection, std::vector<bool>(c.expected.size(), c.withConnection));
  }
  // EXCH2's store is skipped by its owner, once per search.
  EXPECT_EQ(m->trace.Count("This MDB is to be skipped (foreign server)...\n"), 2u);
  EXPECT_EQ(m->trace.Count("PublicStore : Public Store (EXCH2)\n"), 0u);

  Seen stopped;
  stopped.stopAt = 1;
  EXPECT_EQ(EnumPublicFolders(OnFolder, -1, &stopped), kWalkStop);
  EXPECT_EQ(stopped.names.size(), 1u);
}

TEST_F(StorageEnumTest, NullObjectOrCallbackIsAnInvalidArgument) {
  auto server = Open<cdoexm::IExchangeServer>(cdoexm::CLSID_ExchangeServer, cdoexm::IID_IExchangeServer, "EXCH");
  auto group = Group();
  auto publicStore = Open<cdoexm::IPublicStoreDB>(cdoexm::CLSID_PublicStoreDB, cdoexm::IID_IPublicStoreDB,
                                                  Dn("Public Store (EXCH)", FirstGroup()));
  Seen seen;
  EXPECT_EQ(EnumStorageGroups(nullptr, OnStore<cdoexm::IStorageGroup>, &seen), E_INVALIDARG);
  EXPECT_EQ(EnumStorageGroups(server.get(), nullptr, &seen), E_INVALIDARG);
  EXPECT_EQ(EnumMailboxStoreDBs(nullptr, OnStore<cdoexm::IMailboxStoreDB>, &seen), E_INVALIDARG);
  EXPECT_EQ(EnumMailboxStoreDBs(group.get(), nullptr, &seen), E_INVALIDARG);
  EXPECT_EQ(EnumPublicStoreDBs(nullptr, OnStore<cdoexm::IPublicStoreDB>, &seen), E_INVALIDARG);
  EXPECT_EQ(EnumPublicStoreDBs(group.get(), nullptr, &seen), E_INVALIDARG);
  EXPECT_EQ(EnumPublicFolders(nullptr, -1, &seen), E_INVALIDARG);
  EXPECT_EQ(EnumPFStoreDBs(nullptr, PublicFolderWalk{OnFolder, -1, &seen}), E_INVALIDARG);
  EXPECT_EQ(EnumPFStoreDBs(publicStore.get(), PublicFolderWalk{}), E_INVALIDARG);
  EXPECT_TRUE(seen.names.empty());
}

TEST_F(StorageEnumTest, PreloadAndFreeTheLibraries) {
  EXPECT_TRUE(PreloadE2KLibraries());
  EXPECT_TRUE(PreloadE2KLibraries());  // kept: made once
  EXPECT_EQ(m->trace.Count("CDOEXM.DLL was loaded successfully\n"), 1u);
  EXPECT_EQ(m->trace.Count("MSADO15.DLL was loaded successfully\n"), 1u);
  EXPECT_EQ(m->trace.Count("IStoreGuidFromUrl was created successfully\n"), 2u);

  FreePreloadedE2KLibraries();
  EXPECT_EQ(m->trace.Count("FreePreloadedE2KLibraries()\n"), 1u);
  cdoexm::test::FailNextCreate(cdoexm::CLSID_StoreGuidFromUrl);
  EXPECT_FALSE(PreloadE2KLibraries());
  EXPECT_EQ(m->trace.Count("CoCreateInstance(IStoreGuidFromUrl) (exoledb.dll) Failed : 0x80004005\n"), 1u);
  EXPECT_EQ(m->trace.Count("CDOEXM.DLL was loaded successfully\n"), 2u);  // made again after the free
  FreePreloadedE2KLibraries();
}

}  // namespace
}  // namespace velmoran::smtpsink

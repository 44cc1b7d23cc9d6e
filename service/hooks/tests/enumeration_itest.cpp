// The global storage filled by the hook layer's callbacks from a slapd with
// the organisation fixture and the simulated store: folder URLs, system
// mailboxes, mailboxes of other servers, addresses without "@", the same
// mailbox twice, public folders, and the recipient test of the SMTP sink.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/sync/sync.h"
#include "lib/service/common/service_state.h"
#include "lib/service/storage/global_storage.h"
#include "platform/timers/clock.h"
#include "lib/directory/store_folders.h"
#include "lib/directory/tests/directory_test_env.h"
#include "service/hooks/enumeration.h"
#include "standins/exchange/directory/adsi.h"
#include "standins/exchange/directory/ldap_text.h"
#include "standins/exchange/store/mail_store.h"
#include "tests/support/slapd/slapd.h"
#include "tests/support/wait.h"

namespace velmoran::hooks {
namespace {

using velmoran::test::Eventually;
namespace store = exchange::store;
using storage::FMailboxEntry;
using storage::InfoRef;

constexpr const char kMainStoreGuid[] = "{00112233-4455-6677-8899-AABBCCDDEEFF}";
constexpr const char kMainStoreDn[] =
    "CN=Mailbox Store (EXCH),CN=First Storage Group,CN=InformationStore,CN=EXCH,CN=Servers,CN=First Administrative "
    "Group,CN=Administrative Groups,CN=First Organization,CN=Microsoft Exchange,CN=Services,CN=Configuration,DC=corp";
const std::string kMbx = "file://./backofficestorage/corp.test/mbx/";

struct User {
  std::string cn, display, mail;
};

std::string UsersLdif(const std::vector<User>& users) {
  std::ostringstream out;
  out << "dn: CN=Hooks,DC=a,DC=corp\nobjectClass: top\nobjectClass: container\ncn: Hooks\n\n";
  for (const User& u : users) {
    out << "dn: CN=" << exchange::adsi::EscapeDnValue(u.cn) << ",CN=Hooks,DC=a,DC=corp\n"
        << "objectClass: top\nobjectClass: person\nobjectClass: organizationalPerson\nobjectClass: user\n"
        << "cn: " << u.cn << "\nsn: " << u.cn << "\nobjectCategory: person\ndisplayName: " << u.display << "\n"
        << "mail: " << u.mail << "\nhomeMDB: " << kMainStoreDn << "\n"
        << "msExchHomeServerName: " << velmoran::test::kLegacyServersPrefix << "EXCH\n"
        << "proxyAddresses: SMTP:" << u.mail << "\n\n";
  }
  return out.str();
}

class Enumeration : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!velmoran::test::SlapdAvailable()) GTEST_SKIP() << "slapd is not installed (package slapd)";
    m = std::make_unique<directory::test::Machine>();
    m->SetHost("EXCH", "corp.test");
    directory::test::Machine::Key(std::string(kExchangeStoreServiceKey) + "\\Schema").SetDword(kMainStoreGuid, 1);
    m->AddPrivateStore("EXCH", "00112233-4455-6677-8899-AABBCCDDEEFF");

    // The store: a mailbox with its folders, one kept on another server,
    // and public folders (one with an address, one of another server).
    ASSERT_EQ(store::MailStore::Create("Mailboxes", store::StoreKind::Mailbox, m_boxes), S_OK);
    ASSERT_EQ(m_boxes->CreateMailbox("corp.test", "hana"), S_OK);
    ASSERT_EQ(m_boxes->CreateMailbox("corp.test", "remo", "EXCH2"), S_OK);
    ASSERT_EQ(store::MailStore::Create("Public", store::StoreKind::Public, m_public), S_OK);
    store::StoreUrl root;
    ASSERT_TRUE(store::ParseStoreUrl(directory::kPublicFoldersRoot, root));
    ASSERT_EQ(m_public->CreateFolder(root, "Sales"), S_OK);
    ASSERT_EQ(m_public->CreateFolder(root, "Plain"), S_OK);
    ASSERT_EQ(m_public->SetProperty(root.Child("Sales"), store::kPublicFolderEmailProperty, "sales@corp.test"), S_OK);
    ASSERT_EQ(m_public->SetProperty(root.Child("Sales"), store::kPublicFolderProxyAddressesProperty,
                                    "SMTP:sales@corp.test\r\nsmtp:vertrieb@corp.test\nX400:c=US;a= ;p=Corp;s=Sales\n"),
              S_OK);

    std::string error;
    m_slapd = velmoran::test::StartOrganisationSlapd(
        UsersLdif({{"Hana", "Hana", "hana@corp.test"},
                   {"SysHooks", "SystemMailbox{AB12}", "SystemMailbox{AB12}@corp.test"},
                   {"Remo", "Remo", "remo@corp.test"},
                   {"NoAt", "No At", "noat"},
                   {"Twin1", "Twin", "twin@corp.test"},
                   {"Twin2", "Twin", "twin@corp.test"}}),
        &error);
    ASSERT_TRUE(m_slapd) << error;
    velmoran::test::UseDirectoryServer(m_slapd->Uri());
    exchange::adsi::test::Reset();

    g_hServStopEvent = NvCreateEvent(true, false);
    m_clock = std::make_unique<plat::TestClock>();
    storage::StorageSources sources = HookStorageSources();
    sources.storeInstalled = [] { return true; };
    sources.storeState = [] { return 4; };
    sources.waitForStore = [] {};
    sources.pollingInterval = [] { return 0; };
    sources.firstWaitMs = 0;
    sources.firstSliceMs = 0;
    ASSERT_TRUE(storage::test::GlobalStorageInitWith(std::move(sources)));
    m_storage = storage::GetGlobalStorage();
    ASSERT_TRUE(Eventually([&] {
      return m_storage->GetMailboxPollingIterations() == 1 && m_storage->GetPubFolderPollingIterations() == 1;
    }));
  }
  void TearDown() override {
    if (m_storage == nullptr) return;
    m_storage->Release();
    NvSetEvent(g_hServStopEvent.load());
    storage::GlobalStorageCleanup();
    m_clock.reset();
    NvCloseHandle(g_hServStopEvent.exchange(nullptr));
  }
  InfoRef<FMailboxEntry> Mailbox(const std::string& alias) {
    return m_storage->FindMailboxByUrl((kMbx + alias).c_str());
  }
  std::string UrlOf(const char* address) {
    InfoRef<storage::FSmtpAddrEntry> r = m_storage->FindRecipient(address);
    return r ? r->getUrl() : "(none)";
  }

  std::unique_ptr<directory::test::Machine> m;
  std::unique_ptr<store::MailStore> m_boxes, m_public;
  std::unique_ptr<velmoran::test::Slapd> m_slapd;
  std::unique_ptr<plat::TestClock> m_clock;
  storage::IGlobalStorage* m_storage = nullptr;
};

TEST_F(Enumeration, MailboxesOfThisServerWithTheirFolders) {
  // Folder URLs inside the mailbox are kept relative to it.
  InfoRef<FMailboxEntry> hana = Mailbox("hana");
  ASSERT_TRUE(hana);
  EXPECT_STREQ(hana->getEmail(), "hana@corp.test");
  EXPECT_STREQ(hana->getInbox(), "/Inbox");
  EXPECT_STREQ(hana->getDrafts(), "/Drafts");
  EXPECT_EQ(UrlOf("hana@corp.test"), kMbx + "hana");

  // The system mailbox: added without its folders being read.
  InfoRef<FMailboxEntry> system = Mailbox("SystemMailbox%7BAB12%7D");
  if (!system) system = Mailbox("SystemMailbox{AB12}");
  ASSERT_TRUE(system);
  EXPECT_STREQ(system->getInbox(), "");

  // Kept on another server: no mailbox, a recipient without URL.
  EXPECT_FALSE(Mailbox("remo"));
  EXPECT_EQ(UrlOf("remo@corp.test"), "");
  EXPECT_EQ(m->trace.Count("Mailbox should be located on another server.\n"), 1u);

  // No "@": a recipient (by its proxy address) without a mailbox.
  EXPECT_EQ(m->trace.Count("*** Mailbox : No At"), 0u);

  // The same mailbox twice in one poll: one entry.
  uint32_t id = 0, twins = 0;
  for (InfoRef<FMailboxEntry> e = m_storage->GetFirstMailbox(&id); e; e = m_storage->GetNextMailbox(&id))
    twins += std::string(e->getEmail()) == "twin@corp.test";
  EXPECT_EQ(twins, 1u);

  // The lists are dumped after the mailbox poll.
  EXPECT_EQ(m->trace.Count("*** Mailboxes DUMP "), 1u);
  EXPECT_EQ(m->trace.Count("*** MailRecipients DUMP "), 1u);
}

TEST_F(Enumeration, PublicFoldersWithTheirAddresses) {
  uint32_t id = 0;
  std::vector<std::string> names;
  for (auto e = m_storage->GetFirstPubFolder(&id); e; e = m_storage->GetNextPubFolder(&id)) {
    names.push_back(e->getDisplayName());
    if (names.back() == "Sales") {
      EXPECT_STREQ(e->getEmail(), "sales@corp.test");
    }
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Plain", "Sales"}));
  // Known by its e-mail address and by every SMTP proxy address.
  for (const char* address : {"sales@corp.test", "vertrieb@corp.test"}) {
    int32_t type = 0;
    EXPECT_EQ(IsKnownRecipient(address, &type), S_OK) << address;
    EXPECT_EQ(type, storage::smtp_addrtype_pubfolder) << address;
    EXPECT_EQ(UrlOf(address), UrlOf("sales@corp.test")) << address;
  }
  int32_t type = 0;
  EXPECT_EQ(IsKnownRecipient("c=US", &type), kRecipientNotFound);
}

TEST_F(Enumeration, KnownRecipientsAsTheSinkAsks) {
  const struct {
    const char* address;
    HRESULT result;
    int32_t type;
  } cases[] = {
      {"hana@corp.test", S_OK, storage::smtp_addrtype_user},
      {"SMTP:<hana@corp.test>", S_OK, storage::smtp_addrtype_user},
      {"smtp:Hana@Corp.Test", S_OK, storage::smtp_addrtype_user},
      {"remo@corp.test", S_OK, storage::smtp_addrtype_user},
      {"nobody@corp.test", kRecipientNotFound, 0},
      {"noat", kRecipientNotFound, 0},
      {"SMTP:<hana>", kRecipientNotFound, 0},
      {"", E_INVALIDARG, 0},
  };
  HookRecipStorage served;
  for (const auto& c : cases) {
    int32_t type = -1;
    EXPECT_EQ(served.IsKnownRecipient(c.address, type), c.result) << c.address;
    EXPECT_EQ(type, c.type) << c.address;
  }
}

}  // namespace
}  // namespace velmoran::hooks

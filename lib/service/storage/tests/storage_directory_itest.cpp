// The storage filled from a slapd with the organisation fixture and users of
// the test's own: system mailboxes, proxy addresses, hostile mail addresses,
// changes between cycles and a directory that goes away.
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
#include "lib/service/storage/storage_classes.h"
#include "lib/service/storage/storage_filling.h"
#include "platform/timers/clock.h"
#include "lib/directory/recip_storage.h"
#include "lib/directory/tests/directory_test_env.h"
#include "standins/exchange/directory/adsi.h"
#include "standins/exchange/directory/ldap_text.h"
#include "tests/support/slapd/slapd.h"
#include "tests/support/wait.h"

namespace velmoran::storage {
namespace {

using velmoran::test::Eventually;

constexpr const char kMainStoreGuid[] = "{00112233-4455-6677-8899-AABBCCDDEEFF}";
constexpr const char kMainStoreDn[] =
    "CN=Mailbox Store (EXCH),CN=First Storage Group,CN=InformationStore,CN=EXCH,CN=Servers,CN=First Administrative "
    "Group,CN=Administrative Groups,CN=First Organization,CN=Microsoft Exchange,CN=Services,CN=Configuration,DC=corp";
constexpr const char kSharedDn[] = "/o=First Organization/ou=First Administrative Group/cn=Recipients/cn=shared";
constexpr const char kGraceDn[] = "/o=First Organization/ou=First Administrative Group/cn=Recipients/cn=grace";

struct User {
  std::string cn, display, mail, legacyDn;
  std::vector<std::string> proxies;
};

std::string UsersLdif(const std::vector<User>& users) {
  std::ostringstream out;
  out << "dn: CN=Storage,DC=a,DC=corp\nobjectClass: top\nobjectClass: container\ncn: Storage\n\n";
  for (const User& u : users) {
    out << "dn: CN=" << exchange::adsi::EscapeDnValue(u.cn) << ",CN=Storage,DC=a,DC=corp\n"
        << "objectClass: top\nobjectClass: person\nobjectClass: organizationalPerson\nobjectClass: user\n"
        << "cn: " << u.cn << "\nsn: " << u.cn << "\nobjectCategory: person\ndisplayName: " << u.display << "\n"
        << "mail: " << u.mail << "\nhomeMDB: " << kMainStoreDn << "\n"
        << "msExchHomeServerName: " << velmoran::test::kLegacyServersPrefix << "EXCH\n";
    if (!u.legacyDn.empty()) out << "legacyExchangeDN: " << u.legacyDn << "\n";
    for (const std::string& p : u.proxies) out << "proxyAddresses: " << p << "\n";
    out << "\n";
  }
  return out.str();
}

std::vector<User> Fixture() {
  return {
      {"SysMbx", "SystemMailbox{1F05A927-0000-4000-8000-000000000001}", "SystemMailbox{1F05A927}@corp.test", "", {}},
      {"Grace", "Grace", "grace@corp.test", kGraceDn,
       {"smtp:grace@partner.test", "SMTP:grace@corp.test", "X500:/o=Old/cn=grace", "smtp:g.race@corp.test"}},
      {"Dup1", "Dup One", "dup1@corp.test", kSharedDn, {}},
      {"Dup2", "Dup Two", "dup2@corp.test", kSharedDn, {}},
      {"HSlash", "Hostile Slash", "alice/evil@corp.test", "", {}},
      {"HBack", "Hostile Back", "alice\\evil@corp.test", "", {}},
      {"HQuote", "Hostile Quote", "al\"ice@corp.test", "", {}},
      {"HDots", "Hostile Dots", "..@corp.test", "", {}},
      {"HDomain", "Hostile Domain", "bob@corp.test/mbx/alice", "", {}},
  };
}

class StorageDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!velmoran::test::SlapdAvailable()) GTEST_SKIP() << "slapd is not installed (package slapd)";
    m = std::make_unique<directory::test::Machine>();
    m->SetHost("EXCH", "corp.test");
    directory::test::Machine::Key(std::string(kExchangeStoreServiceKey) + "\\Schema").SetDword(kMainStoreGuid, 1);
    StartSlapd(Fixture());
    g_hServStopEvent = NvCreateEvent(true, false);
    g_bServiceReady = true;
    clock = std::make_unique<plat::TestClock>();
    StorageSources sources = DefaultStorageSources();
    sources.storeInstalled = [] { return true; };
    sources.storeState = [] { return 4; };
    sources.waitForStore = [] {};
    sources.pollingInterval = [] { return 0; };
    sources.enumPubFolders = [](PollContext*) { return S_OK; };
    ASSERT_TRUE(test::GlobalStorageInitWith(std::move(sources)));
    storage = GetGlobalStorage();
    for (uint64_t ms : {kFirstPollWaitMs, kPollFirstSliceMs}) {
      ASSERT_TRUE(Eventually([&] { return clock->Waiters() >= 1 && clock->NextDeadline() > clock->Now(); }));
      clock->Advance(ms);
    }
    ASSERT_TRUE(Eventually([&] { return storage->GetMailboxPollingIterations() == 1; }));
  }
  void TearDown() override {
    if (storage == nullptr) return;
    storage->Release();
    NvSetEvent(g_hServStopEvent.load());
    GlobalStorageCleanup();
    g_bServiceReady = false;
    clock.reset();
    NvCloseHandle(g_hServStopEvent.exchange(nullptr));
  }
  void StartSlapd(const std::vector<User>& users) {
    std::string error;
    slapd = velmoran::test::StartOrganisationSlapd(UsersLdif(users), &error);
    ASSERT_TRUE(slapd) << error;
    velmoran::test::UseDirectoryServer(slapd->Uri());
    exchange::adsi::test::Reset();
  }
  HRESULT Refresh() {
    return std::async(std::launch::async, [&] { return storage->RefreshMailboxes(0xFFFFFFFF); }).get();
  }
  std::string MailboxOf(const std::string& url) {
    InfoRef<FMailboxEntry> e = storage->FindMailboxByUrl(url.c_str());
    return e ? e->getDisplayName() : "-";
  }
  std::vector<std::string> Mailboxes() {
    std::vector<std::string> names;
    uint32_t id = 0;
    for (InfoRef<FMailboxEntry> e = storage->GetFirstMailbox(&id); e; e = storage->GetNextMailbox(&id))
      names.push_back(e->getDisplayName());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::unique_ptr<directory::test::Machine> m;
  std::unique_ptr<velmoran::test::Slapd> slapd;
  std::unique_ptr<plat::TestClock> clock;
  IGlobalStorage* storage = nullptr;
};

TEST_F(StorageDirectoryTest, MailboxesAndRecipientsOfThisServer) {
  EXPECT_EQ(Mailboxes(), (std::vector<std::string>{"Alice", "Bob", "Dup One", "Dup Two", "Erin", "Grace",
                                                   "Hostile Back", "Hostile Quote", "Hostile Slash"}));
  // The system mailbox and the users whose parts form no store name are
  // recipients without a mailbox.
  for (const char* address : {"SystemMailbox{1F05A927}@corp.test", "..@corp.test", "bob@corp.test/mbx/alice"}) {
    InfoRef<FSmtpAddrEntry> r = storage->FindRecipient(address);
    ASSERT_TRUE(r) << address;
    EXPECT_STREQ(r->getUrl(), "") << address;
  }
  // One primary and two secondary SMTP addresses: three entries, the DN on
  // the primary only, no X.500 entry.
  const std::string graceUrl = "file://./backofficestorage/corp.test/mbx/grace";
  for (const char* address : {"grace@corp.test", "grace@partner.test", "g.race@corp.test"}) {
    InfoRef<FSmtpAddrEntry> r = storage->FindRecipient(address);
    ASSERT_TRUE(r) << address;
    EXPECT_EQ(r->getUrl(), graceUrl);
    EXPECT_EQ(r->getType(), smtp_addrtype_user);
    EXPECT_STREQ(r->getLegacyExchangeDN(), std::string(address) == "grace@corp.test" ? kGraceDn : "") << address;
  }
  EXPECT_FALSE(storage->FindRecipient("/o=Old/cn=grace"));
  EXPECT_STREQ(storage->FindRecipientByLegacyDN(kGraceDn)->getName(), "grace@corp.test");

  // No mail address reaches another user's mailbox.
  EXPECT_EQ(MailboxOf("file://./backofficestorage/corp.test/mbx/alice/Inbox/x.eml"), "Alice");
  EXPECT_EQ(MailboxOf("file://./backofficestorage/corp.test/MBX/ALICE\\Inbox"), "Alice");
  EXPECT_EQ(MailboxOf(storage->FindRecipient("alice/evil@corp.test")->getUrl()), "Hostile Slash");
  EXPECT_EQ(storage->FindRecipient("alice/evil@corp.test")->getUrl(),
            std::string("file://./backofficestorage/corp.test/mbx/alice%2Fevil"));
  EXPECT_EQ(storage->FindRecipient("al\"ice@corp.test")->getUrl(),
            std::string("file://./backofficestorage/corp.test/mbx/al%22ice"));
  EXPECT_EQ(MailboxOf(storage->FindRecipient("alice\\evil@corp.test")->getUrl()), "Hostile Back");
  EXPECT_EQ(m->trace.Count("--- Skip Mailbox : SystemMailbox{1F05A927-0000-4000-8000-000000000001}\n"), 1u);

  // The quarantine client inside the service reaches the same lists.
  directory::SetRecipStorageFactory(CreateInProcessRecipStorage);
  std::unique_ptr<directory::INVRecipStorage> recipients;
  ASSERT_EQ(directory::CreateRecipStorage(recipients), S_OK);
  std::string email;
  EXPECT_EQ(recipients->GetEmailByLegacyExchangeDN(kGraceDn, email), S_OK);
  EXPECT_EQ(email, "grace@corp.test");
  std::string url;
  _eRecipType type = smtp_addrtype_unspecified;
  EXPECT_EQ(recipients->FindRecipient("Grace <G.Race@corp.test>", url, type), S_OK);
  EXPECT_EQ(url, graceUrl);
  EXPECT_EQ(type, smtp_addrtype_user);
  directory::SetRecipStorageFactory(nullptr);
}

TEST_F(StorageDirectoryTest, ChangesBetweenCycles) {
  const std::string first = storage->FindRecipientByLegacyDN(kSharedDn)->getName();
  ASSERT_TRUE(first == "dup1@corp.test" || first == "dup2@corp.test") << first;
  EXPECT_EQ(Refresh(), S_OK);
  EXPECT_EQ(storage->FindRecipientByLegacyDN(kSharedDn)->getName(), first);  // the first stays

  // Grace renamed, the first holder of the shared DN gone.
  std::vector<User> users = Fixture();
  for (auto it = users.begin(); it != users.end();) {
    if (it->mail == first) {
      it = users.erase(it);
      continue;
    }
    if (it->cn == "Grace") it->display = "Grace Renamed";
    ++it;
  }
  slapd.reset();
  StartSlapd(users);
  EXPECT_EQ(Refresh(), S_OK);
  EXPECT_NE(storage->FindRecipientByLegacyDN(kSharedDn)->getName(), first);
  EXPECT_FALSE(storage->FindRecipient(first.c_str()));
  // The mailbox keeps the name of its first insertion; the recipients take
  // the new one.
  EXPECT_EQ(MailboxOf("file://./backofficestorage/corp.test/mbx/grace"), "Grace");
  EXPECT_STREQ(storage->FindRecipient("grace@partner.test")->getDisplayName(), "Grace Renamed");
}

TEST_F(StorageDirectoryTest, DirectoryGoneKeepsTheLists) {
  const std::vector<std::string> before = Mailboxes();
  slapd->Stop();
  EXPECT_EQ(Refresh(), S_OK);
  EXPECT_EQ(storage->GetMailboxPollingIterations(), 2u);
  EXPECT_EQ(Mailboxes(), before);
  EXPECT_TRUE(storage->FindRecipient("grace@partner.test"));
  EXPECT_EQ(m->trace.Count("the previous entries are kept\n"), 1u);
}

}  // namespace
}  // namespace velmoran::storage

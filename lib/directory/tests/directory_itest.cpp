// Directory searches and mail-user walks against a slapd loaded with the
// organisation fixture, a store of 500 and one of 1,200 generated users.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <set>
#include <thread>

#include "lib/directory/directory_searches.h"
#include "lib/directory/mail_users.h"
#include "lib/directory/tests/directory_test_env.h"
#include "standins/exchange/directory/adsi.h"
#include "tests/support/slapd/slapd.h"

namespace velmoran::directory {
namespace {

namespace adsi = exchange::adsi;

constexpr const char kMainStore[] = "{00112233-4455-6677-8899-AABBCCDDEEFF}";
constexpr const char kOddStore[] = "{C0FFEE00-0000-4000-8000-000000000001}";
constexpr const char kStore500[] = "{00000500-0000-0000-0000-000000000000}";
constexpr const char kStore1200[] = "{00001200-0000-0000-0000-000000000000}";

struct User {
  std::string display, mail;
  bool local = false;
  std::vector<std::string> proxies;  // empty: no value
  bool proxiesEmpty = true;
  std::string legacy;
  bool hasLegacy = false;
};

struct Collected {
  std::vector<User> users;
  size_t stopAfter = 0;  // 0: never
  std::vector<std::string> Names() const {
    std::vector<std::string> n;
    for (const User& u : users) n.push_back(u.display);
    return n;
  }
  const User* Find(const std::string& display) const {
    for (const User& u : users)
      if (u.display == display) return &u;
    return nullptr;
  }
};

HRESULT Collect(const char* display, const char* mail, bool local, const exchange::Variant* proxies,
                const char* legacy, void* context) {
  auto* c = static_cast<Collected*>(context);
  User u;
  u.display = display;
  u.mail = mail;
  u.local = local;
  u.proxiesEmpty = proxies->IsEmpty();
  if (const std::string* s = proxies->String()) u.proxies.push_back(*s);
  if (const exchange::SafeArray* a = proxies->Array())
    for (const exchange::Variant& v : a->Elements()) u.proxies.push_back(v.String() ? *v.String() : "?");
  u.hasLegacy = legacy != nullptr;
  if (legacy != nullptr) u.legacy = legacy;
  c->users.push_back(std::move(u));
  return c->stopAfter != 0 && c->users.size() >= c->stopAfter ? kWalkStop : S_OK;
}

class DirectoryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!velmoran::test::SlapdAvailable()) return;
    std::ostringstream out;
    std::string s500 = velmoran::test::AppendMailboxStoreLdif(out, "Store 500", "EXCH", {0x00, 0x05});
    std::string s1200 = velmoran::test::AppendMailboxStoreLdif(out, "Store 1200", "EXCH", {0x00, 0x12});
    velmoran::test::AppendMailUsersLdif(out, {"S500", "five", 500, s500, "EXCH"});
    velmoran::test::AppendMailUsersLdif(out, {"S1200", "twelve", 1200, s1200, "EXCH"});
    out << "dn: DC=long,DC=corp\nobjectClass: top\nobjectClass: domain\ndc: long\n\n"
        << "dn: CN=Long,CN=Partitions,CN=Configuration,DC=corp\nobjectClass: top\nobjectClass: crossRef\n"
        << "cn: Long\nnCName: DC=long,DC=corp\ndnsRoot: long.corp\nnETBIOSName: ABCDEFGHIJKLMNOP\n"
        << "systemFlags: 3\n\n";
    std::string error;
    s_slapd = velmoran::test::StartOrganisationSlapd(out.str(), &error);
    if (!s_slapd) ADD_FAILURE() << error;
  }
  static void TearDownTestSuite() { s_slapd.reset(); }

  void SetUp() override {
    if (!velmoran::test::SlapdAvailable()) GTEST_SKIP() << "slapd is not installed (package slapd)";
    ASSERT_TRUE(s_slapd);
    m = std::make_unique<test::Machine>();
    velmoran::test::UseDirectoryServer(s_slapd->Uri());
    m->SetHost("EXCH", "corp.test");
    adsi::test::Reset();
  }
  void TearDown() override {
    adsi::test::Reset();
    m.reset();
  }

  // Stores this server holds, named in the store's Schema values.
  void LocalStores(std::initializer_list<const char*> guids) {
    plat::reg::Key schema = test::Machine::Key(std::string(kExchangeStoreServiceKey) + "\\Schema");
    for (const char* g : guids) schema.SetDword(g, 1);
  }
  void StoreServer(const std::string& name) { m->AddPrivateStore(name, "00000000-0000-0000-0000-000000000001"); }

  std::unique_ptr<test::Machine> m;
  static std::unique_ptr<velmoran::test::Slapd> s_slapd;
};

std::unique_ptr<velmoran::test::Slapd> DirectoryTest::s_slapd;

TEST_F(DirectoryTest, AcceptedDomainsWithFlagsZeroOrTwelve) {
  std::string domains = "stale";
  EXPECT_EQ(GetExchangeTransportAuthDomains(domains), S_OK);
  EXPECT_EQ(domains, "corp.test,partner.test");
  EXPECT_EQ(m->trace.Count("GetExchangeTransportAuthDomains()\n"), 1u);
}

TEST_F(DirectoryTest, HubServersOfTheLocalRoutingGroup) {
  std::string hubs;
  EXPECT_EQ(GetHubExchangeServers(hubs), "HUB1\nHUB2\nHUB3");  // no store server: the organisation's
  StoreServer("EXCH");
  EXPECT_EQ(GetHubExchangeServers(hubs), "HUB1\nHUB2");
  EXPECT_EQ(m->trace.Count("MailboxServerName : 'EXCH'\n"), 1u);
  EXPECT_EQ(m->trace.Count("HubServerName : 'HUB1'\n"), 2u);
}

TEST_F(DirectoryTest, HostileServerNameFindsNoServer) {
  // Unescaped, "*" would match the first server and narrow the list to its
  // routing group.
  for (const char* name : {"*", "EXCH)(name=*"}) {
    test::ResetEnvironmentCaches();
    plat::reg::Key::DeleteTree(plat::reg::Hive::LocalMachine, kExchangeStoreServiceKey);
    StoreServer(name);
    ASSERT_EQ(FindStoreKey(), name);
    std::string hubs;
    EXPECT_EQ(GetHubExchangeServers(hubs), "HUB1\nHUB2\nHUB3") << name;
  }
  EXPECT_EQ(m->trace.Count("msExchHomeRoutingGroup : "), 0u);
}

TEST_F(DirectoryTest, UnreachableDirectory) {
  velmoran::test::UseDirectoryServer("ldap://127.0.0.1:" + std::to_string(velmoran::test::FreeLoopbackPort()) + "/");
  std::string list = "stale";
  EXPECT_EQ(GetExchangeTransportAuthDomains(list), adsi::E_DS_SERVER_DOWN);
  EXPECT_EQ(list, "");
  EXPECT_EQ(GetHubExchangeServers(list), "");
  EXPECT_EQ(m->trace.Count("ADsOpenObject(LDAP://rootDSE) Failed : 0x8007203A\n"), 2u);
  Collected c;
  EXPECT_EQ(EnumADMailUsers(Collect, &c, true, false), adsi::E_DS_SERVER_DOWN);
  EXPECT_EQ(m->trace.Count("Could not bind to 'LDAP://rootDSE', Failed : 0x8007203A\n"), 1u);
  EXPECT_EQ(EnumMDBMailUsers(nullptr, &c, true, false), E_INVALIDARG);
}

TEST_F(DirectoryTest, StoreWalkReadsRangesAcrossTheBoundary) {
  struct Case {
    const char* guid;
    size_t users;
    std::vector<std::string> traces;
  } cases[] = {
      {kStore1200, 1200,
       {"Get('homeMDBBL;range=0-499') : 500\n", "Get('homeMDBBL;range=500-999') : 500\n",
        "Get('homeMDBBL;range=1000-1499') : 200\n", "EndOfList\n"}},
      {kStore500, 500,
       {"Get('homeMDBBL;range=0-499') : 500\n", "Get('homeMDBBL;range=500-999') Err : 0x8000500D\n"}},
  };
  for (const Case& c : cases) {
    test::ResetEnvironmentCaches();
    plat::reg::Key::DeleteTree(plat::reg::Hive::LocalMachine, kExchangeStoreServiceKey);
    LocalStores({c.guid});
    std::vector<size_t> before;
    for (const std::string& t : c.traces) before.push_back(m->trace.Count(t));
    Collected got;
    EXPECT_EQ(EnumMDBMailUsers(Collect, &got, false, true), S_OK);
    ASSERT_EQ(got.users.size(), c.users) << c.guid;
    std::set<std::string> mails;
    for (const User& u : got.users) {
      mails.insert(u.mail);
      EXPECT_TRUE(u.local);
      EXPECT_EQ(u.proxies.size(), 2u) << u.mail;
    }
    EXPECT_EQ(mails.size(), c.users);
    for (size_t i = 0; i < c.traces.size(); ++i) EXPECT_EQ(m->trace.Count(c.traces[i]), before[i] + 1) << c.traces[i];
  }
}

TEST_F(DirectoryTest, StoreWalkOfThisServerOnly) {
  LocalStores({kMainStore, kOddStore});
  adsi::test::RecordBinds();
  Collected got;
  EXPECT_EQ(EnumMDBMailUsers(Collect, &got, false, true), S_OK);
  std::vector<std::string> names = got.Names();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Alice", "Bob", "Erin", "Frank, Jr."}));
  EXPECT_EQ(got.Find("Alice")->proxies.size(), 3u);
  EXPECT_EQ(got.Find("Bob")->proxies, std::vector<std::string>{"SMTP:bob@corp.test"});
  EXPECT_FALSE(got.Find("Bob")->hasLegacy);
  EXPECT_EQ(got.Find("Alice")->legacy, "/o=First Organization/ou=First Administrative Group/cn=Recipients/cn=alice");
  std::vector<std::string> bound = adsi::test::BoundPaths();
  EXPECT_FALSE(bound.empty());
  for (const std::string& path : bound)
    EXPECT_EQ(path.find("EXCH2)"), std::string::npos) << path;  // the other server's store is never bound
  EXPECT_GE(m->trace.Count("This MDB is to be skipped (foreign server)...\n"), 3u);

  Collected bare;
  EXPECT_EQ(EnumMDBMailUsers(Collect, &bare, false, false), S_OK);
  for (const User& u : bare.users) EXPECT_TRUE(u.proxiesEmpty);

  Collected all;
  EXPECT_EQ(EnumMDBMailUsers(Collect, &all, true, false), S_OK);
  EXPECT_EQ(all.users.size(), 4u + 1u + 500u + 1200u);
  EXPECT_FALSE(all.Find("Carol")->local);
  EXPECT_TRUE(all.Find("Alice")->local);
}

TEST_F(DirectoryTest, StopEndsAWalkAtOnce) {
  LocalStores({kMainStore});
  Collected one;
  one.stopAfter = 1;
  EXPECT_EQ(EnumMDBMailUsers(Collect, &one, true, true), kWalkStop);
  EXPECT_EQ(one.users.size(), 1u);
  Collected two;
  two.stopAfter = 2;
  EXPECT_EQ(EnumADMailUsers(Collect, &two, true, false), kWalkStop);
  EXPECT_EQ(two.users.size(), 2u);
}

TEST_F(DirectoryTest, PartitionWalkInNamingContextOrder) {
  StoreServer("EXCH");
  Collected got;
  EXPECT_EQ(EnumADMailUsers(Collect, &got, true, true), S_OK);
  EXPECT_EQ(got.users.size(), 5u + 500u + 1200u);
  EXPECT_EQ(got.users.back().display, "Erin");  // DC=b after every user of DC=a
  EXPECT_TRUE(got.Find("Erin")->local);          // home server "exch" in lower case
  EXPECT_TRUE(got.Find("Alice")->local);
  EXPECT_FALSE(got.Find("Carol")->local);
  EXPECT_EQ(got.Find("Dave"), nullptr);  // no mail
  EXPECT_EQ(got.Find("Frank, Jr.")->proxies, std::vector<std::string>{"SMTP:frank@corp.test"});
  EXPECT_EQ(m->trace.Count("Could not obtain 'ProxyAddresses' for '"), 2u);  // Bob and Frank
  size_t a = m->trace.Text().find("Try to find users at : 'LDAP://DC=a,DC=corp'");
  size_t b = m->trace.Text().find("Try to find users at : 'LDAP://DC=b,DC=corp'");
  ASSERT_NE(a, std::string::npos);
  ASSERT_NE(b, std::string::npos);
  EXPECT_LT(a, b);

  Collected local;
  EXPECT_EQ(EnumADMailUsers(Collect, &local, false, false), S_OK);
  EXPECT_EQ(local.Find("Carol"), nullptr);
  EXPECT_EQ(local.users.size(), 4u + 500u + 1200u);
}

TEST_F(DirectoryTest, HostNameDecidesWithoutAStoreServer) {
  test::ResetEnvironmentCaches();
  m->SetHost("exch2", "corp.test");
  Collected got;
  EXPECT_EQ(EnumMailUsersInContainer("CN=Users,DC=a,DC=corp", Collect, &got, false, false), S_OK);
  EXPECT_EQ(got.Names(), std::vector<std::string>{"Carol"});
  EXPECT_EQ(EnumMailUsersInContainer(nullptr, Collect, &got, false, false), E_INVALIDARG);
  EXPECT_EQ(EnumMailUsersInContainer("CN=Nowhere,DC=corp", Collect, &got, false, false), adsi::E_DS_NO_SUCH_OBJECT);
  EXPECT_EQ(m->trace.Count("Could not bind to 'LDAP://CN=Nowhere,DC=corp', Failed : 0x80072030\n"), 1u);
}

TEST_F(DirectoryTest, FailingRowsEndTheLoops) {
  StoreServer("EXCH");
  adsi::test::FailRowsAfter(3, adsi::E_DS_SERVER_DOWN);
  Collected got;
  EXPECT_EQ(EnumMailUsersInContainer("DC=a,DC=corp", Collect, &got, true, false), adsi::E_DS_SERVER_DOWN);
  EXPECT_LE(got.users.size(), 3u);
  EXPECT_LE(adsi::test::NextRowCalls(), 4u);
  EXPECT_EQ(m->trace.Count("GetNextRow() Failed : 0x8007203A\n"), 1u);

  adsi::test::FailRowsAfter(1, adsi::E_DS_SERVER_DOWN);
  std::string domains;
  EXPECT_EQ(GetExchangeTransportAuthDomains(domains), adsi::E_DS_SERVER_DOWN);
  EXPECT_EQ(domains, "corp.test");
  adsi::test::FailRowsAfter(0, adsi::E_DS_SERVER_DOWN);
  EXPECT_EQ(EnumMDBMailUsers(Collect, &got, true, false), adsi::E_DS_SERVER_DOWN);
  EXPECT_EQ(EnumADMailUsers(Collect, &got, true, false), adsi::E_DS_SERVER_DOWN);
  std::string hubs;
  EXPECT_EQ(GetHubExchangeServers(hubs), "");
  EXPECT_LE(adsi::test::NextRowCalls(), 12u);
}

TEST_F(DirectoryTest, ConcurrentWalksShareOneConnection) {
  LocalStores({kStore500});
  StoreServer("EXCH");
  constexpr int kThreads = 4;
  Collected stores[kThreads], partitions[kThreads];
  HRESULT results[kThreads * 2];
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] { results[i] = EnumMDBMailUsers(Collect, &stores[i], false, false); });
    threads.emplace_back([&, i] { results[kThreads + i] = EnumADMailUsers(Collect, &partitions[i], false, false); });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(results[i], S_OK);
    EXPECT_EQ(results[kThreads + i], S_OK);
    EXPECT_EQ(stores[i].users.size(), 500u);
    EXPECT_EQ(partitions[i].users.size(), 4u + 500u + 1200u);
  }
}

TEST_F(DirectoryTest, DomainShortNameAndScopedName) {
  m->SetHost("EXCH", "a.corp");
  EXPECT_EQ(GetDomainShortName(true), "CORPA");
  EXPECT_EQ(MakeServiceScopedName(), "NVAVMSED_CORPA");

  test::ResetEnvironmentCaches();
  m->SetHost("EXCH", "nowhere.corp");
  EXPECT_EQ(GetDomainShortName(false), "");
  EXPECT_EQ(MakeServiceScopedName(), "NVAVMSED_");
  m->SetHost("EXCH", "long.corp");
  test::ResetEnvironmentCaches();
  EXPECT_EQ(MakeServiceScopedName(), "NVAVMSED_ABCDEFGHIJ");
  EXPECT_EQ(MakeServiceScopedNameFor("NVAVAG4MSE"), "NVAVAG4MSE_ABCDEFGH");
}

}  // namespace
}  // namespace velmoran::directory

// The directory layer against a slapd loaded with the organisation fixture
// and a store of 1,600 generated users.
#include "standins/exchange/directory/adsi.h"

#include <gtest/gtest.h>

#include <sstream>
#include <memory>

#include "platform/registry/registry.h"
#include "platform/text.h"
#include "standins/exchange/directory/ldap_text.h"
#include "tests/support/slapd/slapd.h"
#include "tests/support/temp_root.h"

namespace velmoran::exchange::adsi {
namespace {

constexpr const char kExchange[] = "LDAP://CN=Microsoft Exchange,CN=Services,CN=Configuration,DC=corp";

class AdsiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!velmoran::test::SlapdAvailable()) return;
    std::ostringstream ldif;
    s_bigStore = velmoran::test::AppendMailboxStoreLdif(ldif, "Big Store", "EXCH", {1, 2, 3});
    velmoran::test::AppendMailUsersLdif(ldif, {"Big", "big", 1600, s_bigStore, "EXCH"});
    std::string error;
    s_slapd = velmoran::test::StartOrganisationSlapd(ldif.str(), &error);
    if (!s_slapd) ADD_FAILURE() << error;
  }
  static void TearDownTestSuite() { s_slapd.reset(); }

  void SetUp() override {
    if (!velmoran::test::SlapdAvailable()) GTEST_SKIP() << "slapd is not installed (package slapd)";
    ASSERT_TRUE(s_slapd);
    plat::reg::ResetForTests();
    velmoran::test::UseDirectoryServer(s_slapd->Uri());
    adsi::test::Reset();
  }
  void TearDown() override {
    adsi::test::Reset();
    plat::reg::ResetForTests();
  }

  // Every row of a subtree search below `base`: the string of the first
  // value of `column`.
  static std::vector<std::string> Column(const std::string& base, const std::string& filter,
                                         const std::string& column) {
    std::shared_ptr<IDirectorySearch> search;
    EXPECT_EQ(ADsOpenObject(base, nullptr, nullptr, ADS_SECURE_AUTHENTICATION | ADS_READONLY_SERVER, search), S_OK);
    std::vector<std::string> out;
    if (!search) return out;
    ADS_SEARCH_HANDLE h = nullptr;
    EXPECT_EQ(search->ExecuteSearch(filter, {column}, &h), S_OK);
    while (search->GetNextRow(h) == S_OK) {
      SearchColumn c;
      if (search->GetColumn(h, column, c) == S_OK) out.push_back(c.values.at(0).text);
    }
    search->CloseSearchHandle(h);
    return out;
  }

  velmoran::test::TempRoot m_root;
  static std::unique_ptr<velmoran::test::Slapd> s_slapd;
  static std::string s_bigStore;
};

std::unique_ptr<velmoran::test::Slapd> AdsiTest::s_slapd;
std::string AdsiTest::s_bigStore;

TEST_F(AdsiTest, RootDseNamesTheConfigurationPartition) {
  std::shared_ptr<IADs> root;
  ASSERT_EQ(ADsOpenObject("LDAP://rootDSE", nullptr, nullptr, 5, root), S_OK);
  Variant v;
  ASSERT_EQ(root->Get("configurationNamingContext", v), S_OK);
  ASSERT_NE(v.String(), nullptr);
  EXPECT_TRUE(plat::IEquals(*v.String(), "CN=Configuration,DC=corp")) << *v.String();
  ASSERT_EQ(root->Get("defaultNamingContext", v), S_OK);
  ASSERT_NE(v.String(), nullptr);
  EXPECT_TRUE(plat::IEquals(*v.String(), "DC=corp")) << *v.String();
}

TEST_F(AdsiTest, SearchColumnsAreTypedByTheSchema) {
  std::shared_ptr<IDirectorySearch> search;
  ASSERT_EQ(ADsOpenObject(kExchange, nullptr, nullptr, 5, search), S_OK);
  SearchPreference pref{ADS_SEARCHPREF_SEARCH_SCOPE, ADS_SCOPE_SUBTREE};
  ASSERT_EQ(search->SetSearchPreference(&pref, 1), S_OK);
  ADS_SEARCH_HANDLE h = nullptr;
  ASSERT_EQ(search->ExecuteSearch("(&(objectClass=msExchMDB)(objectCategory=msExchPrivateMDB)(cn=" +
                                      EscapeFilterValue("Mailbox Store (EXCH)") + "))",
                                  {"distinguishedName", "msExchOwningServer", "objectGUID", "name"}, &h),
            S_OK);
  ASSERT_EQ(search->GetNextRow(h), S_OK);
  SearchColumn dn, owner, guid, name, missing;
  ASSERT_EQ(search->GetColumn(h, "distinguishedName", dn), S_OK);
  EXPECT_EQ(dn.type, AdsType::DN);
  EXPECT_NE(dn.values.at(0).text.find("Mailbox Store (EXCH)"), std::string::npos);
  ASSERT_EQ(search->GetColumn(h, "msExchOwningServer", owner), S_OK);
  EXPECT_EQ(owner.type, AdsType::DN);
  ASSERT_EQ(search->GetColumn(h, "objectGUID", guid), S_OK);
  ASSERT_EQ(guid.type, AdsType::OctetString);
  EXPECT_EQ(guid.values.at(0).bytes,
            (std::vector<uint8_t>{0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66, 0x88, 0x99, 0xAA, 0xBB, 0xCC,
                                  0xDD, 0xEE, 0xFF}));
  ASSERT_EQ(search->GetColumn(h, "name", name), S_OK);
  EXPECT_EQ(name.values.at(0).text, "Mailbox Store (EXCH)");
  EXPECT_EQ(search->GetColumn(h, "displayName", missing), E_ADS_COLUMN_NOT_SET);
  EXPECT_EQ(search->GetNextRow(h), S_ADS_NOMORE_ROWS);
  EXPECT_EQ(search->GetNextRow(h), S_ADS_NOMORE_ROWS);
  EXPECT_EQ(search->CloseSearchHandle(h), S_OK);
  EXPECT_EQ(search->GetNextRow(h), E_ADS_BAD_PARAMETER);

  ASSERT_EQ(search->ExecuteSearch("(msExchAcceptedDomainName=partner.test)", {"msExchAcceptedDomainFlags"}, &h), S_OK);
  ASSERT_EQ(search->GetNextRow(h), S_OK);
  SearchColumn flags;
  ASSERT_EQ(search->GetColumn(h, "msExchAcceptedDomainFlags", flags), S_OK);
  EXPECT_EQ(flags.type, AdsType::Integer);
  EXPECT_EQ(flags.values.at(0).integer, 12);
}

TEST_F(AdsiTest, EscapedFilterValuesMatchOnlyThemselves) {
  const std::string base = "LDAP://DC=corp";
  EXPECT_GT(Column(base, "(name=*)", "name").size(), 10u);
  for (const std::string& hostile : {std::string("*"), std::string("EXCH)(name=*"), std::string("EXCH\0", 5)})
    EXPECT_TRUE(Column(base, "(name=" + EscapeFilterValue(hostile) + ")", "name").empty()) << hostile;
  EXPECT_EQ(Column(base, "(cn=" + EscapeFilterValue("Store (1)*") + ")", "name"),
            std::vector<std::string>{"Store (1)*"});
}

TEST_F(AdsiTest, BackLinksReadInRanges) {
  std::shared_ptr<IADs> store;
  ASSERT_EQ(ADsOpenObject("LDAP://" + s_bigStore, nullptr, nullptr, 5, store), S_OK);
  Variant v;
  ASSERT_EQ(store->Get("homeMDBBL", v), S_OK);
  ASSERT_NE(v.Array(), nullptr);
  EXPECT_EQ(v.Array()->Elements().size(), kMaxValueRange);

  struct Case {
    const char* range;
    size_t count;  // 0: nothing loaded
    const char* first;
  } cases[] = {
      {"homeMDBBL;range=0-499", 500, "CN=big0,"},
      {"homeMDBBL;range=500-999", 500, "CN=big500,"},
      {"homeMDBBL;range=1500-1999", 100, "CN=big1500,"},
      {"homeMDBBL;range=1000-*", 600, "CN=big1000,"},
      {"homeMDBBL;range=1600-2099", 0, ""},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(store->GetInfoEx({c.range}, 0), S_OK) << c.range;
    Variant slice;
    if (c.count == 0) {
      EXPECT_EQ(store->GetEx("homeMDBBL", slice), E_ADS_PROPERTY_NOT_FOUND) << c.range;
      continue;
    }
    ASSERT_EQ(store->GetEx("homeMDBBL", slice), S_OK) << c.range;
    const SafeArray* a = slice.Array();
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->Elements().size(), c.count) << c.range;
    EXPECT_TRUE(plat::IEquals(a->Elements()[0].String()->substr(0, std::string(c.first).size()), c.first))
        << *a->Elements()[0].String();
  }
  EXPECT_EQ(store->GetInfoEx({"homeMDBBL;range=9-1"}, 0), E_ADS_BAD_PARAMETER);

  // A store whose name holds filter characters finds exactly its own user.
  std::shared_ptr<IADs> odd;
  ASSERT_EQ(ADsOpenObject(std::string("LDAP://CN=Store (1)*,") + velmoran::test::kStorageGroupDn, nullptr, nullptr, 5,
                          odd),
            S_OK);
  ASSERT_EQ(odd->GetEx("homeMDBBL", v), S_OK);
  ASSERT_EQ(v.Array()->Elements().size(), 1u);
  EXPECT_NE(v.Array()->Elements()[0].String()->find("Frank\\2C Jr."), std::string::npos)
      << *v.Array()->Elements()[0].String();
}

TEST_F(AdsiTest, UserValuesSingleOrArray) {
  std::shared_ptr<IADs> alice, erin, frank;
  ASSERT_EQ(ADsOpenObject("LDAP://CN=Alice,CN=Users,DC=a,DC=corp", nullptr, nullptr, 5, alice), S_OK);
  ASSERT_EQ(ADsOpenObject("LDAP://CN=Erin,CN=Users,DC=b,DC=corp", nullptr, nullptr, 5, erin), S_OK);
  ASSERT_EQ(ADsOpenObject("LDAP://CN=Frank\\, Jr.,CN=Users,DC=a,DC=corp", nullptr, nullptr, 5, frank), S_OK);
  Variant v;
  ASSERT_EQ(alice->Get("ProxyAddresses", v), S_OK);
  ASSERT_NE(v.Array(), nullptr);
  EXPECT_EQ(v.Array()->Elements().size(), 3u);
  ASSERT_EQ(erin->Get("proxyaddresses", v), S_OK);
  ASSERT_NE(v.String(), nullptr);
  EXPECT_EQ(*v.String(), "SMTP:erin@corp.test");
  ASSERT_EQ(erin->GetEx("proxyAddresses", v), S_OK);
  ASSERT_NE(v.Array(), nullptr);
  EXPECT_EQ(v.Array()->Elements().size(), 1u);
  EXPECT_EQ(frank->Get("proxyAddresses", v), E_ADS_PROPERTY_NOT_FOUND);
  ASSERT_EQ(frank->Get("displayName", v), S_OK);
  EXPECT_EQ(*v.String(), "Frank, Jr.");
  ASSERT_EQ(frank->Get("name", v), S_OK);
  EXPECT_EQ(*v.String(), "Frank, Jr.");
}

TEST_F(AdsiTest, FailuresComeBackAsResults) {
  std::shared_ptr<IADs> obj;
  std::shared_ptr<IDirectorySearch> search;
  EXPECT_EQ(ADsOpenObject("LDAP://server/CN=x,DC=corp", nullptr, nullptr, 5, obj), E_ADS_BAD_PATHNAME);
  EXPECT_EQ(ADsOpenObject("LDAP://CN=Nobody,DC=corp", nullptr, nullptr, 5, obj), E_DS_NO_SUCH_OBJECT);
  EXPECT_EQ(ADsOpenObject("LDAP://CN=Nobody,DC=corp", nullptr, nullptr, 5, search), E_DS_NO_SUCH_OBJECT);
  EXPECT_EQ(ADsOpenObject("LDAP://DC=corp", "admin", "secret", 5, obj), E_NOTIMPL);
  EXPECT_EQ(obj, nullptr);

  ASSERT_EQ(ADsOpenObject("LDAP://DC=corp", nullptr, nullptr, 5, search), S_OK);
  ADS_SEARCH_HANDLE h = nullptr;
  EXPECT_EQ(search->ExecuteSearch("(name=", {"name"}, &h), E_DS_FILTER_UNKNOWN);

  // A failing search keeps failing rather than ending.
  ASSERT_EQ(search->ExecuteSearch("(objectClass=user)", {"name"}, &h), S_OK);
  adsi::test::FailRowsAfter(2, E_DS_SERVER_DOWN);
  EXPECT_EQ(search->GetNextRow(h), S_OK);
  EXPECT_EQ(search->GetNextRow(h), S_OK);
  EXPECT_EQ(search->GetNextRow(h), E_DS_SERVER_DOWN);
  EXPECT_EQ(search->GetNextRow(h), E_DS_SERVER_DOWN);
  adsi::test::FailRowsAfter(-1, S_OK);
  search.reset();

  // Once no object holds the connection, a bind reads the settings again.
  velmoran::test::UseDirectoryServer("ldap://127.0.0.1:" + std::to_string(velmoran::test::FreeLoopbackPort()) + "/");
  EXPECT_EQ(ADsOpenObject("LDAP://rootDSE", nullptr, nullptr, 5, obj), E_DS_SERVER_DOWN);
}

TEST_F(AdsiTest, DomainShortNameFromTheCrossReference) {
  std::string name;
  EXPECT_EQ(ADSystemInfoDomainShortName("a.corp", name), S_OK);
  EXPECT_EQ(name, "CorpA");
  EXPECT_EQ(ADSystemInfoDomainShortName("B.Corp", name), S_OK);
  EXPECT_EQ(name, "CORPB");
  for (const char* other : {"", "c.corp", "*", "a.corp)(dnsRoot=*"}) {
    EXPECT_EQ(ADSystemInfoDomainShortName(other, name), E_ADS_PROPERTY_NOT_FOUND) << other;
    EXPECT_EQ(name, "");
  }
}

}  // namespace
}  // namespace velmoran::exchange::adsi

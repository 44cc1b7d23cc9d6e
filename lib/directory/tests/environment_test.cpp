#include "lib/directory/environment.h"

#include <gtest/gtest.h>

#include "platform/timers/clock.h"
#include "lib/directory/tests/directory_test_env.h"

namespace velmoran::directory {
namespace {

constexpr const char kGuid[] = "{00112233-4455-6677-8899-AABBCCDDEEFF}";
constexpr const char kBare[] = "00112233-4455-6677-8899-AABBCCDDEEFF";

TEST(Environment, ServerNamesFromDistinguishedNames) {
  struct Case {
    const char* in;
    bool legacy;
    bool ok;
    const char* out;
  } cases[] = {
      {"CN=srv1 ,CN=Servers,DC=corp", false, true, "SRV1"},
      {"cn=Exch2,cn=Servers", false, true, "EXCH2"},
      {"OU=x,CN=late,DC=y", false, true, "LATE"},
      {"CN=nocomma", false, false, ""},
      {"OU=x,DC=y", false, false, ""},
      {"CN=  ,DC=y", false, false, ""},
      {"", false, false, ""},
      {"/o=Org/ou=Site/cn=Configuration/cn=Servers/cn= srv2 ", true, true, "SRV2"},
      {"/o=Org/cn=Servers/cn=exch", true, true, "EXCH"},
      {"/o=Org/ou=Site", true, false, ""},
      {"/o=Org/cn=", true, false, ""},
  };
  for (const Case& c : cases) {
    std::string text = c.in;
    EXPECT_EQ(c.legacy ? GetServerNameFromLegacyDN(text) : GetServerNameFromDN(text), c.ok) << c.in;
    EXPECT_EQ(text, c.out) << c.in;
  }
}

TEST(Environment, HostNameDomainAndTheirDn) {
  test::Machine m;
  plat::TestClock clock;
  m.SetHost(std::string(46, 'H'), "sales.corp.local");
  EXPECT_EQ(GetHostName(), "");  // does not fit the system call's room
  m.SetHost("EXCH", "sales.corp.local");
  EXPECT_EQ(GetHostName(), "EXCH");  // tried again while empty
  std::string dn;
  EXPECT_EQ(GetHostDomainDN(dn), "DC=sales,DC=corp,DC=local");
  m.SetHost("OTHER", "other.test");
  EXPECT_EQ(GetHostName(), "EXCH");  // filled once
  EXPECT_EQ(GetHostDomain(), "sales.corp.local");

  struct Case {
    const char* domain;
    const char* dn;
  } cases[] = {{"", ""}, {"corp.test.", "DC=corp,DC=test"}, {"a,b+c.test", "DC=a\\,b\\+c,DC=test"}};
  for (const Case& c : cases) {
    test::ResetEnvironmentCaches();
    m.SetHost("EXCH", c.domain);
    EXPECT_EQ(GetHostDomainDN(dn), c.dn) << c.domain;
  }

  // No DNS domain: looked up again only once the recheck time has passed.
  test::ResetEnvironmentCaches();
  m.SetHost("EXCH", "");
  EXPECT_EQ(GetHostDomain(), "");
  m.SetHost("EXCH", "late.test");
  EXPECT_EQ(GetHostDomain(), "");
  clock.Advance(kEmptyValueRecheckMs);
  EXPECT_EQ(GetHostDomain(), "late.test");
}

TEST(Environment, StoreKeyIsSearchedUntilFound) {
  test::Machine m;
  EXPECT_EQ(FindStoreKey(), "");
  m.Key(std::string(kExchangeStoreServiceKey) + "\\Schema");
  m.Key(std::string(kExchangeStoreServiceKey) + "\\EXCH\\Private-short");
  EXPECT_EQ(FindStoreKey(), "");
  m.Key(std::string(kExchangeStoreServiceKey) + "\\EXCH\\public-" + kBare);
  EXPECT_EQ(FindStoreKey(), "EXCH");
  plat::reg::Key::DeleteTree(plat::reg::Hive::LocalMachine, std::string(kExchangeStoreServiceKey) + "\\EXCH");
  EXPECT_EQ(FindStoreKey(), "EXCH");
}

TEST(Environment, HomeStoreBySchemaValueOrStoreKey) {
  test::Machine m;
  plat::reg::Key schema = m.Key(std::string(kExchangeStoreServiceKey) + "\\Schema");
  EXPECT_FALSE(IsItHomeMDB(true, nullptr, "CN=EXCH,DC=corp"));
  EXPECT_FALSE(IsItHomeMDB(true, "", "CN=EXCH,DC=corp"));
  EXPECT_EQ(m.trace.Count("IsItHomeMDB()\n"), 2u);

  schema.SetDword(kGuid, 1);
  EXPECT_TRUE(IsItHomeMDB(true, kGuid, nullptr));
  EXPECT_EQ(m.trace.Count("GUID was found in 'Schema'...\n"), 1u);
  schema.SetQword(kGuid, 1);  // more than 4 bytes: not found there
  EXPECT_FALSE(IsItHomeMDB(true, kGuid, nullptr));

  m.AddPrivateStore("SRV1", kBare);
  EXPECT_TRUE(IsItHomeMDB(true, kGuid, "CN=srv1 ,CN=Servers,DC=corp"));
  EXPECT_EQ(m.trace.Count(std::string("Found key 'SYSTEM\\CurrentControlSet\\Services\\MSExchangeIS\\SRV1\\Private-") +
                          kBare + "'\n"),
            1u);
  EXPECT_TRUE(IsItHomeMDB(true, kBare, "CN=SRV1,CN=Servers,DC=corp"));
  EXPECT_FALSE(IsItHomeMDB(false, kGuid, "CN=SRV1,CN=Servers,DC=corp"));  // a public store's key differs
  m.Key(std::string(kExchangeStoreServiceKey) + "\\SRV1\\Public-" + kBare);
  EXPECT_TRUE(IsItHomeMDB(false, kGuid, "CN=SRV1,CN=Servers,DC=corp"));

  for (const char* owner : {"OU=SRV1,DC=corp", "CN=SRV1", "CN=SRV2,DC=corp", "CN=SRV1\\Private-x,DC=corp"})
    EXPECT_FALSE(IsItHomeMDB(true, kGuid, owner)) << owner;
  // A GUID of 40 characters or more is refused, also when such a key exists.
  const std::string longGuid = std::string(kGuid) + "AB";
  m.AddPrivateStore("SRV1", longGuid.substr(1));
  EXPECT_FALSE(IsItHomeMDB(true, longGuid.c_str(), "CN=SRV1,DC=corp"));
  // A "GUID" that would climb into another key is never looked up.
  m.Key(std::string(kExchangeStoreServiceKey) + "\\SRV1\\Private-x\\y");
  EXPECT_FALSE(IsItHomeMDB(true, "x\\y", "CN=SRV1,DC=corp"));
}

TEST(Environment, AccountNameWithItsDomain) {
  test::Machine m;
  m.SetHost("EXCH", "corp.test");
  std::string name;
  ASSERT_EQ(GetCurrentUserName(name), 0u);
  EXPECT_EQ(name.rfind("EXCH\\", 0), 0u) << name;
  std::unique_ptr<plat::host::AccountSid> sid;
  ASSERT_EQ(GetTokenUser(sid), 0u);
  EXPECT_EQ(sid->uid, geteuid());

  test::ResetEnvironmentCaches();
  m.SetHost("SIXTEENCHARSLONG", "corp.test");
  EXPECT_EQ(GetCurrentUserName(name), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(m.trace.Count("LookupAccountSidW() Failed : 0x0000007A\n"), 1u);
}

TEST(Environment, PreloadKeepsOneConnection) {
  test::Machine m;
  EXPECT_TRUE(PreloadE2KLibraries());
  EXPECT_TRUE(PreloadE2KLibraries());
  EXPECT_EQ(m.trace.Count("MSADO15.DLL was loaded successfully\n"), 1u);
  FreePreloadedE2KLibraries();
  EXPECT_TRUE(PreloadE2KLibraries());
  EXPECT_EQ(m.trace.Count("MSADO15.DLL was loaded successfully\n"), 2u);
  FreePreloadedE2KLibraries();
}

}  // namespace
}  // namespace velmoran::directory

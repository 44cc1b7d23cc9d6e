// The SDK's connection string: the strings the scan server builds, the
// defaults they leave out, the proxy forms and the values that are refused.
#include "standins/antispam/connection_string.h"

#include <gtest/gtest.h>

namespace velmoran::antispam {
namespace {

TEST(ConnectionString, FieldsAndDefaults) {
  struct Row {
    const char* text;
    uint16_t port;
    uint32_t vodCache, classCache;
    bool antiSpam, proxy;
    ProxyAuth auth;
    const char* user;  // proxyUser()
  };
  const Row rows[] = {
      // Port 80 and caches of 10000 are left out of the string: defaults.
      {"ServerAddress=resolver%d.example; URI=/r?x; TempDir=/w; MaxZipRecursiveDepth=5", 80, 10000, 10000, true,
       false, ProxyAuth::NoAuth, ""},
      {"ServerAddress=10.0.0.5; Port=8080; MaxZipRecursiveDepth=5", 8080, 10000, 10000, true, false,
       ProxyAuth::NoAuth, ""},
      {"ServerAddress=h; VODCacheMaxEntries=5; ClassCacheMaxEntries=0; MaxZipRecursiveDepth=1; AntiSpamEnabled=0", 80,
       5, 0, false, false, ProxyAuth::NoAuth, ""},
      {"ServerAddress=h; MaxZipRecursiveDepth=5; ProxyAccess=1; ProxyServerAddress=proxy; ProxyPort=3128; "
       "ProxyAuth=NoAuth",
       80, 10000, 10000, true, true, ProxyAuth::NoAuth, ""},
      {"ServerAddress=h; MaxZipRecursiveDepth=5; ProxyAccess=1; ProxyServerAddress=proxy; ProxyAuth=Basic; "
       "ProxyUserName=u; ProxyUserDomain=d; ProxyPassword=p;w=d",
       80, 10000, 10000, true, true, ProxyAuth::Basic, "d\\u"},
      {"ServerAddress=h;MaxZipRecursiveDepth=5;ProxyAccess=1;ProxyServerAddress=p;ProxyAuth=ntlm;ProxyUserName=u;"
       "ProxyPassword=x",
       80, 10000, 10000, true, true, ProxyAuth::Ntlm, "u"},
      // Fields of other SDK versions (from the additional parameters) are ignored.
      {"ServerAddress=h; MaxZipRecursiveDepth=5; SomethingNew=1;  ; ", 80, 10000, 10000, true, false,
       ProxyAuth::NoAuth, ""},
  };
  for (const Row& r : rows) {
    ConnectionSettings s;
    std::string error;
    ASSERT_TRUE(ParseConnectionString(r.text, s, error)) << r.text << ": " << error;
    EXPECT_EQ(s.port, r.port) << r.text;
    EXPECT_EQ(s.vodCacheMaxEntries, r.vodCache) << r.text;
    EXPECT_EQ(s.classCacheMaxEntries, r.classCache) << r.text;
    EXPECT_EQ(s.antiSpamEnabled, r.antiSpam) << r.text;
    EXPECT_EQ(s.proxyAccess, r.proxy) << r.text;
    EXPECT_EQ(s.proxyAuth, r.auth) << r.text;
    EXPECT_EQ(s.proxyUser(), r.user) << r.text;
  }
}

TEST(ConnectionString, CacheHostsOfThePattern) {
  ConnectionSettings s;
  std::string error;
  ASSERT_TRUE(ParseConnectionString("ServerAddress=resolver%d.example", s, error));
  EXPECT_EQ(s.serverHosts(), (std::vector<std::string>{"resolver1.example", "resolver2.example", "resolver3.example"}));
  ASSERT_TRUE(ParseConnectionString("ServerAddress=127.0.0.1", s, error));
  EXPECT_EQ(s.serverHosts(), std::vector<std::string>{"127.0.0.1"});
}

TEST(ConnectionString, RefusedValues) {
  const char* rows[] = {
      "ServerAddress",                             // no "="
      "ServerAddress=user@evil.example",           // would become the URL's user part
      "ServerAddress=h:8080",                      // a port inside the host
      "ServerAddress=h/x",                         // a path inside the host
      "ServerAddress=a%db%d",                      // two cache numbers
      "ServerAddress=",                            // empty
      "Port=0", "Port=65536", "Port=80x", "URI=relative", "URI=/a b",
      "VODCacheMaxEntries=-1", "ClassCacheMaxEntries=99999999999", "AntiSpamEnabled=2",
      "ProxyAccess=1",                             // no proxy address
      "ProxyAccess=1; ProxyServerAddress=p; ProxyAuth=Basic",  // no user
      "ProxyAccess=1; ProxyServerAddress=p; ProxyAuth=Kerberos5",
      "ProxyServerAddress=p q",
  };
  for (const char* text : rows) {
    ConnectionSettings s;
    std::string error;
    EXPECT_FALSE(ParseConnectionString(text, s, error)) << text;
    EXPECT_FALSE(error.empty()) << text;
  }
}

TEST(ConnectionString, NoCredentialInDescriptionsOrErrors) {
  ConnectionSettings s;
  std::string error;
  ASSERT_TRUE(ParseConnectionString(
      "ServerAddress=h; ProxyAccess=1; ProxyServerAddress=p; ProxyAuth=Basic; ProxyUserName=u; ProxyPassword=s3cret",
      s, error));
  EXPECT_EQ(s.Describe().find("s3cret"), std::string::npos);
  EXPECT_NE(s.Describe().find("ProxyPassword=(set)"), std::string::npos);
  EXPECT_FALSE(ParseConnectionString("ProxyPassword=s3cret\x01; ServerAddress=h", s, error));
  EXPECT_EQ(error.find("s3cret"), std::string::npos);
}

}  // namespace
}  // namespace velmoran::antispam

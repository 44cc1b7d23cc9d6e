// CtEngine's pure parts: the connection string, the SCL table, the sender-IP
// search, class names, the heuristic engine's per-call settings, and the
// engine switched off by policy.
#include "scan-server/antispam/ctengine.h"

#include <gtest/gtest.h>

#include "scan-server/antispam/spam_step.h"
#include "scan-server/scan/scan_request.h"
#include "tests/support/temp_root.h"
#include "tests/support/trace/trace_capture.h"

namespace nvavsd {
namespace {

CtEngineSettings Base() {
  CtEngineSettings s;
  s.serverAddress = " 127.0.0.1 ";
  s.uri = "/classify";
  s.workingDirectory = "/work";
  s.maxNestedArchiveLevels = 3;
  return s;
}

TEST(CtEngineConnectionString, Fields) {
  struct Row {
    const char* name;
    void (*edit)(CtEngineSettings&);
    const char* expected;
  };
  const Row rows[] = {
      {"defaults leave port and caches out", [](CtEngineSettings&) {},
       "ServerAddress=127.0.0.1; URI=/classify; TempDir=/work; MaxZipRecursiveDepth=3"},
      {"port 8080, own caches, cache directory, extra, no spam",
       [](CtEngineSettings& s) {
         s.serverPort = 8080;
         s.vodCacheSize = 0;
         s.classCacheSize = 50;
         s.cacheDirectory = "/cache";
         s.additionalParams = "X=1";
         s.spamDetection = 0;
       },
       "ServerAddress=127.0.0.1; Port=8080; URI=/classify; VODCacheMaxEntries=0; ClassCacheMaxEntries=50; "
       "TempDir=/cache; MaxZipRecursiveDepth=3; X=1; AntiSpamEnabled=0"},
      {"empty address and URI are left out",
       [](CtEngineSettings& s) {
         s.serverAddress = "  ";
         s.uri.clear();
       },
       "TempDir=/work; MaxZipRecursiveDepth=3"},
      {"proxy with credentials",
       [](CtEngineSettings& s) {
         s.useProxyServer = true;
         s.proxyServerAddress = "proxy";
         s.proxyServerPort = 3128;
         s.proxyAuthentication = "Basic";
         s.proxyUserName = "u";
         s.proxyUserDomain = "d";
         s.proxyUserPassword = "pw";
       },
       "ServerAddress=127.0.0.1; URI=/classify; TempDir=/work; MaxZipRecursiveDepth=3; ProxyAccess=1; "
       "ProxyServerAddress=proxy; ProxyPort=3128; ProxyAuth=Basic; ProxyUserName=u; ProxyUserDomain=d; "
       "ProxyPassword=pw"},
      {"proxy port 80, empty domain: anonymous",
       [](CtEngineSettings& s) {
         s.useProxyServer = true;
         s.proxyServerAddress = "proxy";
         s.proxyAuthentication = "Basic";
         s.proxyUserName = "u";
         s.proxyUserPassword = "pw";
       },
       "ServerAddress=127.0.0.1; URI=/classify; TempDir=/work; MaxZipRecursiveDepth=3; ProxyAccess=1; "
       "ProxyServerAddress=proxy; ProxyAuth=NoAuth"},
      {"proxy without address: none",
       [](CtEngineSettings& s) {
         s.useProxyServer = true;
         s.proxyUserPassword = "pw";
       },
       "ServerAddress=127.0.0.1; URI=/classify; TempDir=/work; MaxZipRecursiveDepth=3"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    CtEngineSettings s = Base();
    r.edit(s);
    EXPECT_EQ(ctengine_connection_string(s), r.expected);
  }
}

TEST(CtEngineConnectionString, CredentialsAreNeverTraced) {
  velmoran::test::TempRoot root;
  velmoran::test::TraceCapture trace(root.path());
  CtEngineSettings s = Base();
  s.useProxyServer = true;
  s.proxyServerAddress = "proxy";
  s.proxyUserName = "u";
  s.proxyUserDomain = "d";
  s.proxyUserPassword = "Secret-Pass";
  std::string shown;
  const std::string full = ctengine_connection_string(s, &shown);
  EXPECT_NE(full.find("Secret-Pass"), std::string::npos);
  EXPECT_EQ(shown.find("Secret-Pass"), std::string::npos);
  EXPECT_EQ(shown.find("Proxy"), std::string::npos);
  EXPECT_GT(trace.Count("ConnectionString (w/o proxy settings)"), 0u);
  EXPECT_EQ(trace.Count("Secret-Pass"), 0u);
}

TEST(CtEngineClassMapping, Pieces) {
  struct Row {
    const char* text;
    int expected[3];
  };
  const Row rows[] = {
      {"2,4,8", {2, 4, 8}},        {"3,x,12,7", {3, 5, 8}}, {" 1 , 9 ,0", {1, 9, 8}},
      {"", {2, 5, 8}},             {"7abc", {7, 5, 8}},     {",,,,9", {2, 5, 8}},
      {"99999999999999", {2, 5, 8}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    int table[3] = {2, 5, 8};
    ctengine_parse_class_mapping(r.text, table);
    EXPECT_EQ(table[0], r.expected[0]);
    EXPECT_EQ(table[1], r.expected[1]);
    EXPECT_EQ(table[2], r.expected[2]);
  }
}

TEST(CtEngineSenderIp, HeaderSearch) {
  CAddressSet trusted{{CAddressSet::Separators::Comma, true, "IP ignore list"}};
  trusted.load("10.0.0.0/8, 192.168.1.*");
  struct Row {
    const char* name;
    std::string data;
    const char* expected;  // null: none
  };
  const Row rows[] = {
      {"loopback skipped", "Received: from a ([127.0.0.1])\r\nReceived: from b ([192.0.2.7])\r\n\r\n", "192.0.2.7"},
      {"trusted networks skipped",
       "Received: from [10.1.2.3]\nReceived: from [192.168.1.40]\nReceived: from [203.0.113.9]\n\n", "203.0.113.9"},
      {"version number refused", "X-Mailer: Produced By Mail V6.00.3790.3959\nX-Other: 6.0.3790.3959\n\nbody", nullptr},
      {"four-digit part refused", "X: 1234.5.6.7 and 1.2.3.4567\n\n", nullptr},
      {"quad inside a longer number refused", "X: 1.2.3.4.5\n\n", nullptr},
      {"value above 255 refused", "X: 1.2.3.256\n\n", nullptr},
      {"address at the very end", "Received: from [198.51.100.1", "198.51.100.1"},
      {"body is not searched", "Subject: x\r\n\r\nsent from 198.51.100.1\r\n", nullptr},
      {"beyond the search window", "X: " + std::string(kSenderIpScanBytes, 'a') + " 198.51.100.1\n\n", nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::string found;
    const bool ok = get_sender_ip_addr(r.data, trusted, found);
    EXPECT_EQ(ok, r.expected != nullptr);
    if (r.expected) {
      EXPECT_EQ(found, r.expected);
    }
  }
  CAddressSet empty;
  std::string found;
  EXPECT_FALSE(get_sender_ip_addr("Received: [192.0.2.7]\n\n", empty, found));
}

TEST(CtEngineClasses, NamesAndScl) {
  struct Row {
    int cls;
    const char* name;
    int scl;
  };
  const Row rows[] = {{0, "CTENGINE_NONE", 0},      {1, "CTENGINE_UNKNOWN", 0},   {2, "CTENGINE_SUSPECT", 2},
                      {3, "CTENGINE_BULK", 5},      {4, "CTENGINE_CONFIRMED", 8}, {5, "CTENGINE_NONE", 0},
                      {-1, "CTENGINE_NONE", 0}};
  for (const Row& r : rows) {
    std::string name;
    ctengine_class_name(r.cls, name);
    EXPECT_EQ(name, r.name);
    EXPECT_EQ(ctengine_scl_of(r.cls), r.scl) << r.cls;
  }
}

TEST(SpamScannerCallSettings, Append) {
  std::string s;
  append_spam_scanner_custom_setting(s, "/sender=", "x");
  append_spam_scanner_custom_setting(s, "/recipients=", "  y; z; ");
  EXPECT_EQ(s, "/sender=\"x\" /recipients=\"y; z\"");
  append_spam_scanner_custom_setting(s, "/a=", "   ");
  append_spam_scanner_custom_setting(s, nullptr, "v");
  append_spam_scanner_custom_setting(s, "/b=", nullptr);
  EXPECT_EQ(s, "/sender=\"x\" /recipients=\"y; z\"");
  std::string q;
  append_spam_scanner_custom_setting(q, "/sender=", "a\"b\" <c@d>,;");
  EXPECT_EQ(q, "/sender=\"a\"\"b\"\" <c@d>\"");
}

TEST(CtEngineDisabled, NothingLoadsAndNothingIsClassified) {
  CtEngineSettings s;
  s.useEngine = 0;
  SetCtEngineSettings(s);
  ctengine::test::SetLibraryDirectory("/nonexistent");
  EXPECT_EQ(ctengine_init(), 0);
  EXPECT_FALSE(ctengine_is_loaded());
  FScanRequest request(1);
  request.options().parse("-spam-check=1 -vod=1");
  int scl = -1;
  int vtl = -1;
  std::string ref;
  EXPECT_EQ(ctengine_scan_file(&request, scl, vtl, "a@b", "c@d", ref), -1);
  EXPECT_EQ(scl, 0);
  EXPECT_EQ(vtl, 0);
  EXPECT_EQ(ctengine_authenticate(), 0);
  ctengine_term();
  SetCtEngineSettings(CtEngineSettings{});
}

}  // namespace
}  // namespace nvavsd

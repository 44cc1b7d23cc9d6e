#include "foundation/settings/proxy_settings.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "foundation/policy/scan_server_oids.h"
#include "tests/support/cipher_text.h"
#include "tests/support/temp_root.h"

namespace {

using namespace velmoran::settings;
using velmoran::test::CipherHex;

struct TextPolicy : IPolicySource {
  std::map<std::string, std::string> texts;
  int32_t GetInt(const char*, int32_t&, int32_t) override { return -5; }
  int32_t GetText(const char* oid, std::string& value, const std::string&) override {
    auto it = texts.find(oid);
    if (it == texts.end()) return -5;
    value = it->second;
    return 0;
  }
};

TEST(ProxySettings, PasswordIsDecodedOnceAndOtherwiseTakenAsItStands) {
  velmoran::test::TempRoot root;
  const std::string cipher = CipherHex("s3cret");
  ASSERT_FALSE(cipher.empty());
  const struct {
    std::string stored;
    std::string plain;
  } cases[] = {
      {cipher, "s3cret"},
      {"  " + cipher + "\t", "s3cret"},
      {"plain words", "plain words"},
      {"0x1234", "0x1234"},                                        // too short to be cipher text
      {"0x" + std::string(17, 'a'), "0x" + std::string(17, 'a')},  // odd digit count
      {"0x" + std::string(16, 'g'), ""},                           // cipher-text form, not hexadecimal
      {"0x" + std::string(2048, 'a'), ""},                         // longer than any stored block
  };
  for (const auto& c : cases) {
    TextPolicy policy;
    policy.texts[velmoran::oid::kProxyUserPassword] = c.stored;
    ProxySettings values;
    EXPECT_EQ(6u, ReadProxySettings(policy, values, nullptr));
    EXPECT_EQ(c.plain, values.proxyUserPassword) << c.stored.substr(0, 40);
  }
}

TEST(ProxySettings, PasswordIsNeverShown) {
  ProxySettings values;
  EXPECT_EQ("(not set)", ValueText(ProxyRows().back(), values));
  values.proxyUserPassword = "x";
  EXPECT_EQ("(set)", ValueText(ProxyRows().back(), values));
}

TEST(ProxySettings, DefaultsWhenNothingIsSet) {
  TextPolicy policy;
  ProxySettings values;
  values.proxyServerPort = 3128;
  EXPECT_EQ(7u, ReadProxySettings(policy, values, nullptr));
  EXPECT_FALSE(values.useProxyServer);
  EXPECT_EQ(kDefaultProxyServerPort, values.proxyServerPort);
  EXPECT_EQ("NoAuth", values.proxyAuthentication);
}

}  // namespace

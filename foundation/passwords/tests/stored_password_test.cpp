#include "foundation/passwords/stored_password.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/registry/registry.h"
#include "tests/support/temp_root.h"

namespace {

std::string Hex(const uint8_t* p, uint32_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint32_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

std::vector<uint8_t> Encrypt(const std::string& password) {
  std::vector<uint8_t> block(kPasswordWorkBytes + 8);
  uint32_t length = 0;
  EXPECT_TRUE(EncryptPasswordA(password.c_str(), block.data(), &length));
  block.resize(length);
  return block;
}

TEST(StoredPassword, BlockBytesOfTheStoredFormat) {
  velmoran::test::TempRoot root;
  // DES-CBC, zero IV, key = MD5 of the first 36 bytes of the UTF-16LE phrase.
  std::vector<uint8_t> block = Encrypt("abc");
  EXPECT_EQ(Hex(block.data(), static_cast<uint32_t>(block.size())), "a9d9a49ef6fffd4bd20a40fa78c6bba0");
}

TEST(StoredPassword, BlockSizesFollowThePadding) {
  velmoran::test::TempRoot root;
  struct Case {
    std::string password;
    size_t size;
  } cases[] = {{"", 8}, {"abc", 16}, {"12345678", 24}, {std::string(600, 'x'), 1032}};
  for (const auto& c : cases) {
    std::vector<uint8_t> block = Encrypt(c.password);
    EXPECT_EQ(block.size(), c.size) << c.password.size();
    std::string back;
    ASSERT_TRUE(DecryptPasswordA(block.data(), static_cast<uint32_t>(block.size()), back));
    // Longer passwords are cut to 512 characters.
    EXPECT_EQ(back, c.password.substr(0, 512));
  }
}

TEST(StoredPassword, NonAsciiPasswordRoundTripsInBothForms) {
  velmoran::test::TempRoot root;
  std::vector<uint8_t> block = Encrypt("Pässwörd€");
  std::u16string wide;
  ASSERT_TRUE(DecryptPasswordW(block.data(), static_cast<uint32_t>(block.size()), wide));
  EXPECT_EQ(wide, u"Pässwörd€");
}

TEST(StoredPassword, BadBlocksFailWithEmptyText) {
  velmoran::test::TempRoot root;
  std::vector<uint8_t> good = Encrypt("secret");
  std::string out = "stale";
  std::vector<uint8_t> big(1041, 0);
  EXPECT_FALSE(DecryptPasswordA(big.data(), 1041, out));
  EXPECT_EQ(out, "");
  // Well-formed blocks either side of the limit: 1048 bytes are refused
  // before they reach the work buffer, 1040 are taken.
  for (uint32_t plain : {1040u, 1032u}) {
    std::vector<uint8_t> block(plain + 8, 0);
    for (uint32_t i = 0; i + 1 < plain - 2; i += 2) block[i] = 'a';
    uint32_t length = plain;
    ASSERT_TRUE(EncryptData(block.data(), &length));
    ASSERT_EQ(length, plain + 8);
    out = "stale";
    EXPECT_EQ(DecryptPasswordA(block.data(), length, out), length <= kMaxStoredBlock) << length;
    EXPECT_EQ(out, length <= kMaxStoredBlock ? std::string((plain - 2) / 2, 'a') : "") << length;
  }
  EXPECT_FALSE(DecryptPasswordA(good.data(), static_cast<uint32_t>(good.size() - 1), out));
  EXPECT_EQ(out, "");
  std::vector<uint8_t> bad = good;
  bad.back() ^= 0x5A;  // breaks the padding of the last block
  EXPECT_FALSE(DecryptPasswordA(bad.data(), static_cast<uint32_t>(bad.size()), out));
  EXPECT_EQ(out, "");
}

TEST(StoredPassword, PassPhraseIsASetting) {
  velmoran::test::TempRoot root;
  std::vector<uint8_t> before = Encrypt("secret");
  plat::reg::Key key;
  ASSERT_EQ(plat::reg::Key::Create(plat::reg::Hive::LocalMachine, kStoredPasswordKey, key), ERROR_SUCCESS);
  ASSERT_EQ(key.SetString(kStoredPasswordValue, "another phrase"), ERROR_SUCCESS);
  std::vector<uint8_t> after = Encrypt("secret");
  EXPECT_NE(before, after);
  std::string out;
  EXPECT_TRUE(DecryptPasswordA(after.data(), static_cast<uint32_t>(after.size()), out));
  EXPECT_EQ(out, "secret");
  // A block made under the old phrase no longer decrypts to the password.
  bool ok = DecryptPasswordA(before.data(), static_cast<uint32_t>(before.size()), out);
  EXPECT_TRUE(!ok || out != "secret");
}

TEST(StoredPassword, EmptyDataStaysEmpty) {
  velmoran::test::TempRoot root;
  uint8_t buf[8] = {};
  uint32_t length = 0;
  EXPECT_TRUE(EncryptData(buf, &length));
  EXPECT_EQ(length, 0u);
  EXPECT_TRUE(DecryptData(buf, &length));
  EXPECT_EQ(length, 0u);
  std::string out = "stale";
  EXPECT_TRUE(DecryptPasswordA(buf, 0, out));
  EXPECT_EQ(out, "");
}

}  // namespace

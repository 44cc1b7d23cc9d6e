#include "platform/security/security.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/paths.h"
#include "tests/support/temp_root.h"

namespace plat::sec {
namespace {

TEST(SecuritySandbox, AccountsRightsAccessListsAndShares) {
  velmoran::test::TempRoot root;
  Account a{"NVQBVUser", "", 0x10000, "Quarantine service", "C:\\Users\\NVQBVUser"};
  ASSERT_EQ(AddAccount(a, "pa55word"), 0);
  EXPECT_EQ(AddAccount(Account{"nvqbvuser", "", 0, "", ""}, "x"), NERR_UserExists) << "names ignore case";
  Account got;
  ASSERT_EQ(GetAccount("NVQBVUSER", got), 0);
  EXPECT_EQ(got.comment, "Quarantine service");
  EXPECT_EQ(got.sid.rfind("S-1-5-21-", 0), 0u);
  EXPECT_EQ(got.sid.substr(got.sid.rfind('-') + 1), "1000");
  EXPECT_EQ(CheckAccountPassword("NVQBVUser", "pa55word"), 0);
  EXPECT_EQ(CheckAccountPassword("NVQBVUser", "wrong"), ERROR_ACCESS_DENIED);
  ASSERT_EQ(SetAccountPassword("NVQBVUser", "new"), 0);
  EXPECT_EQ(CheckAccountPassword("NVQBVUser", "new"), 0);
  std::string sid;
  ASSERT_EQ(LookupAccountName("nvqbvuser", sid), 0);
  EXPECT_EQ(sid, got.sid);
  ASSERT_EQ(LookupAccountName("Users", sid), 0);
  EXPECT_EQ(sid, "S-1-5-32-545");
  EXPECT_EQ(LookupAccountName("nobody-here", sid), ERROR_NONE_MAPPED);

  ASSERT_EQ(AddAccountRight(got.sid, "SeServiceLogonRight"), 0);
  ASSERT_EQ(AddAccountRight(got.sid, "SeServiceLogonRight"), 0);
  std::vector<std::string> rights;
  ASSERT_EQ(ListAccountRights(got.sid, rights), 0);
  EXPECT_EQ(rights, std::vector<std::string>{"SeServiceLogonRight"});

  ASSERT_EQ(SetAccessEntry(ObjectKind::File, "/q", AccessEntry{got.sid, 0x1F01FF, 3}), 0);
  ASSERT_EQ(SetAccessEntry(ObjectKind::File, "/q", AccessEntry{got.sid, 0x1200A9, 3}), 0);
  std::vector<AccessEntry> acl;
  ASSERT_EQ(GetAccessList(ObjectKind::File, "/q", acl), 0);
  ASSERT_EQ(acl.size(), 1u) << "one entry per identifier";
  EXPECT_EQ(acl[0].mask, 0x1200A9u);
  ASSERT_EQ(GetAccessList(ObjectKind::Service, "/q", acl), 0);
  EXPECT_TRUE(acl.empty()) << "kinds are apart";

  ASSERT_EQ(AddShare(Share{"VLT$", "C:\\Quarantine", "Quarantine", 10}), 0);
  EXPECT_EQ(AddShare(Share{"vlt$", "C:\\x", "", 1}), NERR_DuplicateShare);
  std::string all = DescribeAll();
  EXPECT_NE(all.find("share VLT$ C:\\Quarantine"), std::string::npos) << all;
  EXPECT_EQ(all.find("pa55word"), std::string::npos);
  EXPECT_EQ(all.find("pbkdf2"), std::string::npos) << "verifiers are not listed";

  ASSERT_EQ(DeleteShare("VLT$"), 0);
  EXPECT_EQ(DeleteShare("VLT$"), NERR_NetNameNotFound);
  ASSERT_EQ(DeleteAccount("NVQBVUser"), 0);
  EXPECT_EQ(DeleteAccount("NVQBVUser"), NERR_UserNotFound);
  EXPECT_EQ(AddAccount(Account{std::string(kMaxNameChars + 1, 'a'), "", 0, "", ""}, "x"), ERROR_INVALID_PARAMETER);
}

TEST(SecuritySandbox, OrderedListsWithDenyEntriesAndProtection) {
  velmoran::test::TempRoot root;
  const std::vector<AccessEntry> list = {{"S-1-5-21-1-1000", 0x34, 0, ACCESS_DENIED_ACE_TYPE},
                                         {"S-1-5-18", 0xF01FF, 0},
                                         {"S-1-5-21-1-1000", 0x34, 0},
                                         {"S-1-5-32-544", 0xF01FF, INHERITED_ACE}};
  ASSERT_EQ(SetAccessList(ObjectKind::Service, "NVMA", list, true), 0);
  std::vector<AccessEntry> got;
  bool isProtected = false;
  ASSERT_EQ(GetAccessList(ObjectKind::Service, "NVMA", got, &isProtected), 0);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_TRUE(isProtected);
  for (size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(got[i].sid, list[i].sid) << i;
    EXPECT_EQ(got[i].type, list[i].type) << i;
    EXPECT_EQ(got[i].flags, list[i].flags) << i;
  }
  std::string all = DescribeAll();
  EXPECT_NE(all.find("ace 1 NVMA deny S-1-5-21-1-1000 mask=52"), std::string::npos) << all;
  EXPECT_NE(all.find("protected 1 NVMA"), std::string::npos) << all;

  // One identifier's entries collapse into the place of its first one.
  ASSERT_EQ(SetAccessEntry(ObjectKind::Service, "NVMA", AccessEntry{"S-1-5-21-1-1000", 0x14, 0}), 0);
  ASSERT_EQ(GetAccessList(ObjectKind::Service, "NVMA", got), 0);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].mask, 0x14u);
  EXPECT_EQ(got[0].type, ACCESS_ALLOWED_ACE_TYPE);
  ASSERT_EQ(RemoveAccessEntry(ObjectKind::Service, "NVMA", "s-1-5-21-1-1000"), 0);
  ASSERT_EQ(GetAccessList(ObjectKind::Service, "NVMA", got), 0);
  EXPECT_EQ(got.size(), 2u);

  ASSERT_EQ(SetAccessList(ObjectKind::Service, "NVMA", {}, false), 0);
  ASSERT_EQ(GetAccessList(ObjectKind::Service, "NVMA", got, &isProtected), 0);
  EXPECT_TRUE(got.empty());
  EXPECT_FALSE(isProtected);
  EXPECT_EQ(DescribeAll().find("NVMA"), std::string::npos);
  EXPECT_EQ(SetAccessList(ObjectKind::File, "/x", std::vector<AccessEntry>(kMaxAccessEntries + 1, list[1]), false),
            ERROR_INVALID_PARAMETER);
}

TEST(SecuritySandbox, AStoreOpenToOthersIsNotUsed) {
  velmoran::test::TempRoot root;
  ASSERT_EQ(AddShare(Share{"S", "/s", "", 1}), 0);
  chmod((plat::MachineRoot() / "security/security.db").c_str(), 0644);
  Share s;
  EXPECT_EQ(GetShare("S", s), ERROR_CANTREAD);
  EXPECT_EQ(AddShare(Share{"T", "/t", "", 1}), ERROR_CANTREAD);
}

}  // namespace
}  // namespace plat::sec

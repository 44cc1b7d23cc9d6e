// The product directories: creation, the tables of access lists on a single
// server and a cluster node, the quarantine share, and the removal of the
// account's entries (through nested folders, past links and dotted names).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "platform/registry/registry.h"
#include "platform/security/security.h"
#include "setup/accounts/access_lists.h"
#include "setup/accounts/directories.h"
#include "setup/accounts/directory_access.h"
#include "setup/accounts/service_account.h"
#include "setup/common/protocol.h"
#include "standins/cluster/cluster_profile.h"
#include "tests/support/temp_root.h"

namespace velmoran::setup {
namespace {

namespace sec = plat::sec;
namespace fs = std::filesystem;

struct Recorder : IAccountReporter {
  std::vector<AccountMessage> messages;
  void Report(AccountMessage m) override { messages.push_back(m); }
};

const std::string kTarget = "C:\\Program Files\\Norvane\\Quarantine\\";
const std::string kQuarantine = "D:\\Q\\";
const std::string kLogs = "C:\\Program Files\\Norvane\\Quarantine\\Logs";

class DirectoriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::reg::ResetForTests();
    fs::create_directories(plat::MapPath(kTarget));
    fs::create_directories(plat::MapPath("D:\\"));
    m_settings = {kTarget, kQuarantine, kLogs, "NVMSEQS$", "Norvane Quarantine Storage"};
  }
  void TearDown() override { plat::reg::ResetForTests(); }

  std::string AccountSid() {
    std::string sid;
    sec::LookupAccountName(m_account.accountName(), sid);
    return sid;
  }
  static std::vector<sec::AccessEntry> List(const std::string& dir, bool* isProtected = nullptr) {
    std::vector<sec::AccessEntry> list;
    sec::GetAccessList(sec::ObjectKind::File, DirectoryObject(dir), list, isProtected);
    return list;
  }
  // The table's entries for a directory: trustees in column order, masks,
  // inherited by files and sub-directories.
  void ExpectTableList(const std::string& dir, const DWORD (&masks)[kTrustees], bool withAccount) {
    std::vector<std::string> sids = {"S-1-5-18", "S-1-5-32-544", "S-1-5-32-547", "S-1-5-32-545"};
    if (withAccount) sids.push_back(AccountSid());
    bool isProtected = false;
    auto list = List(dir, &isProtected);
    EXPECT_TRUE(isProtected) << dir;
    ASSERT_EQ(list.size(), sids.size()) << dir;
    for (size_t i = 0; i < sids.size(); ++i) {
      EXPECT_EQ(list[i].sid, sids[i]) << dir << " " << i;
      EXPECT_EQ(list[i].mask, masks[i]) << dir << " " << i;
      EXPECT_EQ(list[i].flags, kInheritedByChildren) << dir << " " << i;
    }
  }

  test::TempRoot m_root;
  AccountDirectory m_dir;
  Recorder m_report;
  ServiceAccount m_account{m_dir};
  DirectorySettings m_settings;
};

constexpr DWORD kInstall[kTrustees] = {0x10000000, 0x10000000, 0xA0010000, 0xA0000000, 0xC0010063};
constexpr DWORD kData[kTrustees] = {0x10000020, 0x10000020, 0, 0, 0xC0010063};

TEST_F(DirectoriesTest, SingleServerAndClusterTables) {
  ASSERT_EQ(m_account.CreateAccount(), 1);
  {
    ProductDirectories dirs(m_account, m_report);
    ASSERT_EQ(dirs.CreateProductDirectories(m_settings), 0);
    EXPECT_TRUE(fs::is_directory(plat::MapPath(kQuarantine)));
    ExpectTableList(kTarget, kInstall, true);
    ExpectTableList(kQuarantine, kData, true);
    ExpectTableList(kLogs, kData, true);
    EXPECT_TRUE(m_report.messages.empty());
  }
  // A cluster node: the quarantine directory keeps what it inherits.
  for (const std::string& d : {kTarget, kQuarantine, kLogs}) sec::DeleteAccessList(sec::ObjectKind::File, DirectoryObject(d));
  fs::remove_all(plat::MapPath(kQuarantine));
  ASSERT_EQ(cluster::MakeClusterNode("EXCLUSTER"), ERROR_SUCCESS);
  ProductDirectories node(m_account, m_report);
  ASSERT_EQ(node.CreateProductDirectories(m_settings), 0);
  EXPECT_TRUE(fs::is_directory(plat::MapPath(kQuarantine)));
  EXPECT_TRUE(List(kQuarantine).empty());
  ExpectTableList(kTarget, kInstall, true);
  ExpectTableList(kLogs, kData, true);
}

TEST_F(DirectoriesTest, WithoutTheAccountTheListsHoldTheFourGroups) {
  ProductDirectories dirs(m_account, m_report);  // UseLS 1: no account made
  m_account.CompileAccountName();
  ASSERT_EQ(dirs.CreateProductDirectories(m_settings), 0);
  ExpectTableList(kTarget, kInstall, false);
  ExpectTableList(kLogs, kData, false);
}

TEST_F(DirectoriesTest, ADirectoryThatCannotBeMadeStopsTheStep) {
  // A file where the quarantine directory should go.
  test::WriteFileBytes(plat::MapPath("D:\\Q"), "x");
  ProductDirectories dirs(m_account, m_report);
  EXPECT_EQ(dirs.CreateProductDirectories(m_settings), 1);
  EXPECT_EQ(m_report.messages, std::vector<AccountMessage>{AccountMessage::kDirectoryNotCreated});
  EXPECT_TRUE(List(kTarget).empty()) << "the table is not applied";
  EXPECT_FALSE(fs::exists(plat::MapPath(kLogs)));
}

TEST_F(DirectoriesTest, ThePluginsReporterFillsTheLastErrorText) {
  const PluginString strings[] = {{10, "The directory cannot be created"}, {32, "COM cannot be initialised"}};
  SetPluginStrings(strings, std::size(strings));
  LastErrorReporter reporter;
  fs::create_directories(plat::MapPath("C:\\Blocked"));
  test::WriteFileBytes(plat::MapPath("C:\\Blocked\\Logs"), "x");
  m_settings.logDir = "C:\\Blocked\\Logs";
  ProductDirectories dirs(m_account, reporter);
  EXPECT_EQ(dirs.CreateProductDirectories(m_settings), 1);
  EXPECT_STREQ(LastErrorText(), "The directory cannot be created");
  reporter.Report(AccountMessage::kComNotInitialised);
  EXPECT_NE(std::string(LastErrorText()), "The directory cannot be created");
  SetPluginStrings(nullptr, 0);
}

TEST_F(DirectoriesTest, ClusterProbeAnswers) {
  struct Case {
    LONG error;
    bool node;
  } cases[] = {{ERROR_SUCCESS, true}, {ERROR_SERVICE_DOES_NOT_EXIST, false}, {EPT_S_NOT_REGISTERED, false},
               {ERROR_ACCESS_DENIED, true}};
  for (const auto& c : cases) {
    ProductDirectories dirs(m_account, m_report, [&] { return c.error; });
    EXPECT_EQ(dirs.IsCluster(), c.node) << c.error;
  }
}

TEST_F(DirectoriesTest, TheShareDropsTheFinalBackslashAndAcceptsAnExistingOne) {
  ProductDirectories dirs(m_account, m_report);
  ASSERT_EQ(dirs.CreateQuarantineShare(m_settings), 0);
  sec::Share share;
  ASSERT_EQ(sec::GetShare("NVMSEQS$", share), ERROR_SUCCESS);
  EXPECT_EQ(share.path, "D:\\Q");
  EXPECT_EQ(share.remark, "Norvane Quarantine Storage");
  EXPECT_EQ(share.maxUses, 0xFFFFFFFFu);
  m_settings.quarantineDir = "E:\\Elsewhere";
  EXPECT_EQ(dirs.CreateQuarantineShare(m_settings), 0);
  ASSERT_EQ(sec::GetShare("NVMSEQS$", share), ERROR_SUCCESS);
  EXPECT_EQ(share.path, "D:\\Q") << "an existing share stays as it is";
}

TEST_F(DirectoriesTest, ResetKeepsTheSharedRowsEntries) {
  ASSERT_EQ(m_account.CreateAccount(), 1);
  ProductDirectories dirs(m_account, m_report);
  ASSERT_EQ(dirs.CreateProductDirectories(m_settings), 0);
  auto table = SingleServerTable(m_settings);
  table[1].shared = 1;
  EXPECT_TRUE(dirs.reset_directories_security("LocalSystem", table));
  EXPECT_EQ(List(kTarget).size(), 5u) << "LocalSystem changes nothing";
  fs::remove_all(plat::MapPath(kLogs));
  EXPECT_TRUE(dirs.reset_directories_security(".\\" + m_account.accountName(), table));
  const std::string sid = AccountSid();
  EXPECT_EQ(FindSIDInACL(List(kTarget), sid), -1);
  EXPECT_EQ(List(kTarget).size(), 4u);
  EXPECT_EQ(FindSIDInACL(List(kQuarantine), sid), 4) << "the shared row keeps it";
  bool isProtected = false;
  List(kTarget, &isProtected);
  EXPECT_TRUE(isProtected);
  EXPECT_FALSE(dirs.reset_directories_security(".\\NVUSR_NOBODY", table));
}

TEST_F(DirectoriesTest, RevocationWalksNestedFoldersButNotLinksOrDottedNames) {
  const std::string sid = "S-1-5-21-7-1000";
  const std::string top = "C:\\Tree";
  const std::vector<std::string> inside = {top, top + "\\a", top + "\\a\\b", top + "\\a\\b\\c"};
  const std::string dotted = top + "\\a\\name.";
  const std::string outside = "C:\\Outside";
  for (const auto& d : inside) fs::create_directories(plat::MapPath(d));
  fs::create_directories(plat::MapPath(dotted));
  fs::create_directories(plat::MapPath(outside));
  // A loop back to the top and a link out of the tree.
  fs::create_directory_symlink(plat::MapPath(top), plat::MapPath(top + "\\a\\b\\loop"));
  fs::create_directory_symlink(plat::MapPath(outside), plat::MapPath(top + "\\a\\out"));
  const std::vector<sec::AccessEntry> list = {{"S-1-5-18", 0x10000000, 3}, {sid, 0xC0010063, 3}};
  for (const auto& d : inside) sec::SetAccessList(sec::ObjectKind::File, DirectoryObject(d), list, true);
  for (const auto& d : {dotted, outside}) sec::SetAccessList(sec::ObjectKind::File, DirectoryObject(d), list, true);

  EXPECT_EQ(revokeNVCUserFromDirectory(m_dir, top.c_str(), nullptr, sid.c_str(), true), 1);
  for (const auto& d : inside) {
    auto got = List(d);
    EXPECT_EQ(FindSIDInACL(got, sid), -1) << d;
    EXPECT_EQ(got.size(), 1u) << d;
  }
  EXPECT_EQ(FindSIDInACL(List(dotted), sid), 1) << "not entered";
  EXPECT_EQ(FindSIDInACL(List(outside), sid), 1) << "links are not followed";

  EXPECT_EQ(revokeNVCUserFromDirectory(m_dir, nullptr, "x", nullptr, true), 0);
  EXPECT_EQ(revokeNVCUserFromDirectory(m_dir, top.c_str(), nullptr, nullptr, true), 0);
  EXPECT_EQ(revokeNVCUserFromDirectory(m_dir, top.c_str(), "NVUSR_NOBODY", nullptr, true), 0);
}

TEST_F(DirectoriesTest, RevocationStopsAtItsDepthBound) {
  const std::string sid = "S-1-5-21-7-1000";
  std::string path = "C:\\Deep";
  std::vector<std::string> levels;
  for (size_t i = 0; i <= kMaxRevokeDepth + 1; ++i) {
    levels.push_back(path);
    path += "\\d";
  }
  fs::create_directories(plat::MapPath(levels.back()));
  for (const auto& d : levels)
    sec::SetAccessList(sec::ObjectKind::File, DirectoryObject(d), {{sid, 0xC0010063, 3}}, false);
  EXPECT_EQ(revokeNVCUserFromDirectory(m_dir, levels[0].c_str(), nullptr, sid.c_str(), true), 1);
  EXPECT_TRUE(List(levels[kMaxRevokeDepth]).empty());
  EXPECT_EQ(List(levels[kMaxRevokeDepth + 1]).size(), 1u);
}

}  // namespace
}  // namespace velmoran::setup

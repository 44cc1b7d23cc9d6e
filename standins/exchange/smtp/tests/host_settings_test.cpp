// The host's spool folder is its own: made or narrowed to mode 0700, and
// refused when another account owns it or a link stands in its place.
#include "standins/exchange/smtp/host_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/other_account.h"
#include "tests/support/temp_folder.h"
#include "tests/support/temp_root.h"

namespace velmoran::exchange::smtp {
namespace {

namespace fs = std::filesystem;

TEST(HostSettings, SpoolFolderIsTheHostsOwn) {
  if (!test::CanSwitchAccounts()) GTEST_SKIP() << "only root can give a folder to another account";
  test::TempRoot root;
  const fs::path folder = root / kSpoolFolder;
  test::TempFolder elsewhere("elsewhere");
  ASSERT_EQ(chmod(elsewhere.path().c_str(), 0750), 0);
  struct Case {
    const char* what;
    void (*prepare)(const fs::path& folder, const fs::path& elsewhere);
    bool usable;
  } cases[] = {
      {"missing", [](const fs::path&, const fs::path&) {}, true},
      {"open to others", [](const fs::path& f, const fs::path&) { fs::create_directories(f), chmod(f.c_str(), 0777); },
       true},
      {"another account's",
       [](const fs::path& f, const fs::path&) {
         fs::create_directories(f);
         EXPECT_EQ(chown(f.c_str(), test::kOtherAccount, test::kOtherAccount), 0);
       },
       false},
      {"a link",
       [](const fs::path& f, const fs::path& e) {
         fs::create_directories(f.parent_path()), fs::create_directory_symlink(e, f);
       },
       false},
  };
  for (const Case& c : cases) {
    fs::remove_all(folder);
    c.prepare(folder, elsewhere.path());
    std::string path, why;
    EXPECT_EQ(SpoolFolder(path, why), c.usable) << c.what << ": " << why;
    EXPECT_EQ(path, folder.string());
    struct stat st {};
    if (c.usable) {
      ASSERT_EQ(lstat(folder.c_str(), &st), 0) << c.what;
      EXPECT_EQ(st.st_mode & 07777, 0700u) << c.what;
    }
  }
  struct stat target {};
  ASSERT_EQ(stat(elsewhere.path().c_str(), &target), 0);
  EXPECT_EQ(target.st_mode & 07777, 0750u) << "a link's target is left as it was";
}

}  // namespace
}  // namespace velmoran::exchange::smtp

// The temporary folder helper: whoever holds the folder removes it, once.
#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <utility>

namespace velmoran::test {
namespace {

namespace fs = std::filesystem;

TEST(TempFolder, TheHolderRemovesItWithEverythingInIt) {
  unsetenv("VELMORAN_KEEP_TEST_ROOT");
  fs::path first, second, kept;
  {
    TempFolder a("velmoran-folder-test");
    ASSERT_FALSE(a.empty());
    first = a.path();
    EXPECT_EQ(first.parent_path(), fs::temp_directory_path());
    EXPECT_EQ(first.filename().string().rfind("velmoran-folder-test-", 0), 0u);
    fs::create_directories(a / "sub");
    std::ofstream(a / "sub" / "file") << "x";

    TempFolder b(std::move(a));
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(b.path(), first);
    TempFolder c("velmoran-folder-test");
    second = c.path();
    c = std::move(b);  // c's own folder goes, first stays with c
    EXPECT_FALSE(fs::exists(second));
    EXPECT_TRUE(fs::exists(first / "sub" / "file"));

    TempFolder k("velmoran-folder-test");
    kept = k.path();
    k.Keep();
  }
  EXPECT_FALSE(fs::exists(first));
  EXPECT_TRUE(fs::exists(kept));
  fs::remove_all(kept);
}

}  // namespace
}  // namespace velmoran::test

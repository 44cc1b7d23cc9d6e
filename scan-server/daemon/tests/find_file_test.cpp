// Directory enumeration of the policy helpers: patterns with and without a
// folder part.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "scan-server/daemon/policy.h"
#include "tests/support/temp_root.h"

namespace nvavsd {
namespace {

namespace fs = std::filesystem;

// Names and entry paths of every entry the pattern finds.
std::set<std::string> Find(const std::string& pattern, std::set<std::string>* paths = nullptr) {
  std::set<std::string> names;
  FindFileRecord r;
  if (find_first_file(pattern.c_str(), 0, &r) != 0) return names;
  do {
    names.insert(r.name);
    if (paths != nullptr) paths->insert(findEntryPath(&r));
  } while (find_next_file(&r) == 0);
  find_close(&r);
  return names;
}

TEST(FindFile, PatternsWithAndWithoutAFolder) {
  velmoran::test::TempRoot root;
  fs::create_directories(root / "work/sub");
  for (const char* f : {"work/a.tmp", "work/b.tmp", "work/c.log"}) velmoran::test::WriteFileBytes(root / f, "x");
  const fs::path before = fs::current_path();
  fs::current_path(root / "work");

  // A bare pattern is a mask over the current folder, not a folder to open.
  std::set<std::string> paths;
  EXPECT_EQ(Find("*.tmp", &paths), (std::set<std::string>{"a.tmp", "b.tmp"}));
  EXPECT_EQ(paths, (std::set<std::string>{"./a.tmp", "./b.tmp"}));
  EXPECT_EQ(Find("c.log"), (std::set<std::string>{"c.log"}));
  EXPECT_TRUE(Find("sub").count("sub"));
  EXPECT_TRUE(Find("*.none").empty());

  // With a folder part, either separator; the entry path joins them.
  const std::string work = (root / "work").string();
  paths.clear();
  EXPECT_EQ(Find(work + "\\*.log", &paths), (std::set<std::string>{"c.log"}));
  EXPECT_EQ(paths, (std::set<std::string>{work + "/c.log"}));
  std::set<std::string> all = Find(work + "/*");
  EXPECT_EQ(all, (std::set<std::string>{".", "..", "a.tmp", "b.tmp", "c.log", "sub"}));
  EXPECT_TRUE(Find(work + "/missing/*").empty());

  FindFileRecord r;
  EXPECT_EQ(find_first_file(nullptr, 0, &r), -1);
  EXPECT_EQ(find_first_file("*", 0, nullptr), -1);
  fs::current_path(before);
}

}  // namespace
}  // namespace nvavsd

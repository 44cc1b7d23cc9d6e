// The engines' scratch folder on tmpfs or below the work directory: made for
// the server alone, and an existing one taken again only when no other
// account can read it or swap it.
#include "scan-server/engines/scratch_folder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "tests/support/temp_root.h"

namespace nvavsd {
namespace {

namespace fs = std::filesystem;

TEST(ScratchFolder, MadeForTheServerAloneAndTakenAgainOnlyWhenSafe) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand folders to another account";
  struct Case {
    const char* what;
    std::function<void(const fs::path& work, const fs::path& folder)> before;
    bool taken;
  } cases[] = {
      {"made anew", [](const fs::path&, const fs::path&) {}, true},
      {"ours, 0700, from before", [](const fs::path&, const fs::path& f) { ::mkdir(f.c_str(), 0700); }, true},
      {"open to others",
       [](const fs::path&, const fs::path& f) {
         ::mkdir(f.c_str(), 0700);
         ::chmod(f.c_str(), 0755);
       },
       false},
      {"another account's",
       [](const fs::path&, const fs::path& f) {
         ::mkdir(f.c_str(), 0700);
         ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0);
       },
       false},
      {"a link to a folder of ours",
       [](const fs::path& w, const fs::path& f) {
         ::mkdir((w / "elsewhere").c_str(), 0700);
         fs::create_directory_symlink(w / "elsewhere", f);
       },
       false},
      {"a file", [](const fs::path&, const fs::path& f) { velmoran::test::WriteFileBytes(f, "x"); }, false},
      {"work directory writable by all", [](const fs::path& w, const fs::path&) { ::chmod(w.c_str(), 0777); }, false},
      {"work directory writable by all, sticky", [](const fs::path& w, const fs::path&) { ::chmod(w.c_str(), 01777); },
       true},
      {"work directory of another account",
       [](const fs::path& w, const fs::path&) { ASSERT_EQ(::chown(w.c_str(), 65534, 65534), 0); }, false},
  };
  for (const Case& c : cases) {
    velmoran::test::TempRoot root;
    const fs::path work = root / "work";
    fs::create_directories(work);
    ::chmod(work.c_str(), 0755);
    const fs::path folder = work / kEngineScratchFolderName;
    c.before(work, folder);
    const std::string got = PrepareEngineScratchFolder(work.string() + "/", "");
    if (!c.taken) {
      EXPECT_EQ(got, "") << c.what;
      continue;
    }
    EXPECT_EQ(got, folder.string() + "/") << c.what;
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0) << c.what;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.what;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << c.what;
    EXPECT_EQ(st.st_uid, geteuid()) << c.what;
  }
  EXPECT_EQ(PrepareEngineScratchFolder("", ""), "");
  EXPECT_EQ(PrepareEngineScratchFolder(""), "");
}

// What a killed run left in the folder is removed at the next start, links
// removed, not followed; a folder that fails the checks is left alone.
TEST(ScratchFolder, LeftoversOfAKilledRunAreRemovedAtStart) {
  velmoran::test::TempRoot root;
  const fs::path work = root / "work";
  fs::create_directories(work);
  ::chmod(work.c_str(), 0755);
  const fs::path folder = work / kEngineScratchFolderName;
  const fs::path outside = root / "outside";
  fs::create_directories(outside);
  velmoran::test::WriteFileBytes(outside / "keep", "x");
  for (bool safe : {true, false}) {
    SCOPED_TRACE(safe ? "the server's folder" : "a folder open to others");
    fs::create_directories(folder / "20261214_010706-scantemp.9db53aecce" / "unpacked");
    velmoran::test::WriteFileBytes(folder / "20261214_010706-scantemp.9db53aecce" / "unpacked" / "a.exe", "x");
    velmoran::test::WriteFileBytes(folder / "clamav-1.tmp", "x");
    fs::create_directory_symlink(outside, folder / "link");
    ::chmod(folder.c_str(), safe ? 0700 : 0755);
    EXPECT_EQ(RemoveEngineScratchLeftovers(work.string() + "/", ""), safe ? 3u : 0u);
    EXPECT_EQ(fs::is_empty(folder), safe);
    EXPECT_TRUE(fs::exists(outside / "keep"));
    fs::remove_all(folder);
  }
}

// On tmpfs the folder is named after the work directory, so two servers get
// their own; one another account holds is left for the folder below the
// work directory. Leftovers go at the start, the folder at the stop; a
// start also removes the folders of killed servers, which nobody holds.
TEST(ScratchFolder, OnTmpfsEachServersOwn) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand folders to another account";
  velmoran::test::TempRoot root;
  const fs::path work[] = {root / "work1", root / "work2"};
  for (const fs::path& w : work) fs::create_directories(w);
  const fs::path memory[] = {MemoryScratchFolder(work[0].string() + "/"), MemoryScratchFolder(work[1].string())};
  ASSERT_NE(memory[0], memory[1]);
  EXPECT_EQ(memory[0].parent_path(), kMemoryScratchParent);
  EXPECT_EQ(memory[0], MemoryScratchFolder(work[0].string()));
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(PrepareEngineScratchFolder(work[i].string()), memory[i].string() + "/");
    struct stat st {};
    ASSERT_EQ(::lstat(memory[i].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, geteuid());
  }
  const fs::path killed[] = {MemoryScratchFolder(root / "killed"), MemoryScratchFolder(root / "running")};
  for (const fs::path& k : killed) {
    ASSERT_EQ(::mkdir(k.c_str(), 0700), 0);
    velmoran::test::WriteFileBytes(k / "clamav-2.tmp", "x");
  }
  const int running = ::open(killed[1].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(::flock(running, LOCK_SH), 0);
  velmoran::test::WriteFileBytes(memory[0] / "clamav-1.tmp", "x");
  EXPECT_EQ(RemoveEngineScratchLeftovers(work[0].string()), 1u);
  EXPECT_TRUE(fs::is_empty(memory[0]));
  EXPECT_FALSE(fs::exists(killed[0]));
  EXPECT_TRUE(fs::exists(killed[1] / "clamav-2.tmp"));
  EXPECT_TRUE(fs::exists(memory[1])) << "held by this process";
  ::close(running);
  fs::remove_all(killed[1]);
  ASSERT_EQ(::chown(memory[1].c_str(), 65534, 65534), 0);
  EXPECT_EQ(PrepareEngineScratchFolder(work[1].string()), (work[1] / kEngineScratchFolderName).string() + "/");
  for (int i = 0; i < 2; ++i) RemoveMemoryScratchFolder(work[i].string());
  EXPECT_FALSE(fs::exists(memory[0]));
  EXPECT_TRUE(fs::exists(memory[1])) << "not the server's own";
  fs::remove_all(memory[1]);
}

}  // namespace
}  // namespace nvavsd

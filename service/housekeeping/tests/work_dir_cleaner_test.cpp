// The work-folder cleaner on a real folder tree: which files go by name, age
// (the later of access and modification time) and depth, which folders are
// removed, that links are neither followed nor deleted, that a stop ends the
// walk, and the daily pass of the thread on the test clock. Also the
// exclusion tool's path as it is built from the product's "Path" value.
#include "service/housekeeping/work_dir_cleaner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "lib/service/common/service_state.h"
#include "platform/kobj/kobj.h"
#include "platform/paths.h"
#include "platform/registry/registry.h"
#include "platform/timers/clock.h"
#include "quarantine-client/paths.h"
#include "service/housekeeping/exclusion_manager.h"
#include "tests/support/temp_root.h"
#include "tests/support/wait.h"

namespace {

namespace fs = std::filesystem;
using namespace velmoran::housekeeping;
using velmoran::test::Eventually;

constexpr int64_t kDay = 86400;

// Sets a path's access and modification times to `accessDaysAgo` and
// `modifyDaysAgo` days before the platform clock's now (the link itself with
// `link`).
void Age(const fs::path& path, int64_t accessDaysAgo, int64_t modifyDaysAgo, bool link = false) {
  const int64_t now = plat::WallSeconds();
  timespec times[2] = {{now - accessDaysAgo * kDay, 0}, {now - modifyDaysAgo * kDay, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, link ? AT_SYMLINK_NOFOLLOW : 0), 0) << path;
}

void MakeFile(const fs::path& path, int64_t daysAgo) {
  fs::create_directories(path.parent_path());
  velmoran::test::WriteFileBytes(path, "x");
  Age(path, daysAgo, daysAgo);
}

bool Exists(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

class WorkDirCleanerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::reg::ResetForTests();
    g_hServStopEvent = plat::CreateEvent(true, false);
    stop.reset(plat::CreateEvent(true, false));
    fs::create_directories(temp);
    fs::create_directories(outside);
  }
  void TearDown() override {
    plat::CloseHandle(g_hServStopEvent.exchange(nullptr));
    plat::reg::ResetForTests();
  }
  bool Clean(bool force = false) {
    int depth = 0;
    const bool going =
        remove_old_files(temp.string(), depth, kWorkFolderMaxDepth, kWorkFileMaxAgeSeconds, stop.get(), force);
    EXPECT_EQ(depth, 0);
    return going;
  }

  velmoran::test::TempRoot root;
  fs::path temp = root / "svc/temp";
  fs::path outside = root / "elsewhere";
  plat::UniqueHandle stop;
};

TEST_F(WorkDirCleanerTest, SelectsByNameAndAge) {
  struct Case {
    const char* name;
    int64_t accessDaysAgo, modifyDaysAgo;
    bool removed;
  } cases[] = {
      {"NVAVMSE_old", 8, 8, true},
      {"nvavmse_lower.tmp", 8, 8, true},
      {"NvAvMsE", 30, 30, true},
      {"NVAVMSE_recent", 6, 6, false},
      {"NVAVMSE_read_lately", 6, 8, false},
      {"NVAVMSE_written_lately", 8, 6, false},  // access time not kept up
      {"NVAVMS_short", 8, 8, false},
      {"other_old", 8, 8, false},
      {"x_NVAVMSE", 8, 8, false},
  };
  for (const Case& c : cases) {
    velmoran::test::WriteFileBytes(temp / c.name, "x");
    Age(temp / c.name, c.accessDaysAgo, c.modifyDaysAgo);
  }
  EXPECT_TRUE(Clean());
  for (const Case& c : cases) EXPECT_EQ(!Exists(temp / c.name), c.removed) << c.name;

  // With force every matching file goes whatever its age; others stay.
  EXPECT_TRUE(Clean(true));
  EXPECT_FALSE(Exists(temp / "NVAVMSE_recent"));
  EXPECT_TRUE(Exists(temp / "other_old"));
}

TEST_F(WorkDirCleanerTest, DepthsAndFolders) {
  MakeFile(temp / "a/NVAVMSE_1", 8);
  MakeFile(temp / "b/c/NVAVMSE_2", 8);
  MakeFile(temp / "d/e/f/NVAVMSE_3", 8);
  MakeFile(temp / "g/h/NVAVMSE_4", 8);
  MakeFile(temp / "g/h/keep", 8);
  MakeFile(temp / ".hidden/NVAVMSE_5", 8);
  MakeFile(temp / "i/.dot/NVAVMSE_6", 8);
  fs::create_directories(temp / "j/k/l");
  EXPECT_TRUE(Clean());

  EXPECT_FALSE(Exists(temp / "a/NVAVMSE_1"));
  EXPECT_TRUE(Exists(temp / "a")) << "folders right below temp stay";
  EXPECT_FALSE(Exists(temp / "b/c")) << "an emptied second-level folder goes";
  EXPECT_TRUE(Exists(temp / "b"));
  EXPECT_TRUE(Exists(temp / "d/e/f/NVAVMSE_3")) << "three levels down is not visited";
  EXPECT_TRUE(Exists(temp / "d/e/f"));
  EXPECT_FALSE(Exists(temp / "g/h/NVAVMSE_4"));
  EXPECT_TRUE(Exists(temp / "g/h/keep"));
  EXPECT_TRUE(Exists(temp / ".hidden/NVAVMSE_5"));
  EXPECT_TRUE(Exists(temp / "i/.dot/NVAVMSE_6"));
  EXPECT_TRUE(Exists(temp / "j/k/l")) << "a folder not entered is not removed";
}

// A commit spooled while the quarantine manager was away names its work
// file; neither the request nor that file goes before the replay, however
// old (force included), while unnamed old work files still go.
TEST_F(WorkDirCleanerTest, SpooledRequestsAndTheFilesTheyNameStay) {
  const char* kept[] = {"VLT_In/NVAVMSE20260101000000123400.VLT",
                        "VLT_In/NVAVMSE_mail.VLT",
                        "VLT_In/NVAVMSE_attach.VLT",
                        "VLT_Out/NVAVMSE00000000000000AB.VLT",
                        "NVAVMSE_mail",
                        "SMTP_Work/NVAVMSE_attach"};
  for (const char* name : kept) MakeFile(temp / name, 30);
  MakeFile(temp / "NVAVMSE_unnamed", 30);
  MakeFile(temp / "SMTP_Work/NVAVMSE_left", 30);
  for (bool force : {false, true}) {
    SCOPED_TRACE(force);
    EXPECT_TRUE(Clean(force));
    for (const char* name : kept) EXPECT_TRUE(Exists(temp / name)) << name;
    EXPECT_FALSE(Exists(temp / "NVAVMSE_unnamed"));
    EXPECT_FALSE(Exists(temp / "SMTP_Work/NVAVMSE_left"));
  }
  // Once the replay has taken the request, the file is an old work file.
  fs::remove(temp / "VLT_In/NVAVMSE_mail.VLT");
  EXPECT_TRUE(Clean());
  EXPECT_FALSE(Exists(temp / "NVAVMSE_mail"));
  EXPECT_TRUE(Exists(temp / "SMTP_Work/NVAVMSE_attach"));
}

TEST_F(WorkDirCleanerTest, LinksAreNeitherFollowedNorDeleted) {
  MakeFile(outside / "NVAVMSE_target", 8);
  MakeFile(outside / "dir/NVAVMSE_inside", 8);
  fs::create_directories(temp / "a");
  // Links with matching names and old times of their own.
  fs::create_symlink(outside / "NVAVMSE_target", temp / "NVAVMSE_link");
  fs::create_symlink(outside / "dir", temp / "NVAVMSE_dirlink");
  fs::create_symlink(outside / "dir", temp / "linked");
  fs::create_symlink(outside / "dir", temp / "a/linked");
  fs::create_symlink(outside / "NVAVMSE_gone", temp / "NVAVMSE_dangling");
  for (const char* link : {"NVAVMSE_link", "NVAVMSE_dirlink", "linked", "a/linked", "NVAVMSE_dangling"})
    Age(temp / link, 8, 8, true);
  EXPECT_TRUE(Clean());

  for (const char* link : {"NVAVMSE_link", "NVAVMSE_dirlink", "linked", "a/linked", "NVAVMSE_dangling"})
    EXPECT_TRUE(Exists(temp / link)) << link;
  EXPECT_TRUE(Exists(outside / "NVAVMSE_target"));
  EXPECT_TRUE(Exists(outside / "dir/NVAVMSE_inside"));

  // The temp folder itself as a link is not walked either.
  const fs::path linkedTemp = root / "svc/linked-temp";
  fs::create_symlink(outside, linkedTemp);
  int depth = 0;
  remove_old_files(linkedTemp.string(), depth, kWorkFolderMaxDepth, kWorkFileMaxAgeSeconds, stop.get(), true);
  EXPECT_TRUE(Exists(outside / "NVAVMSE_target"));
}

TEST_F(WorkDirCleanerTest, StopEndsTheWalk) {
  MakeFile(temp / "NVAVMSE_old", 8);
  MakeFile(temp / "a/b/NVAVMSE_old", 8);
  struct Case {
    const char* what;
    std::function<void()> arrange;
  } cases[] = {
      {"own stop", [&] { plat::SetEvent(stop.get()); }},
      {"service stop", [&] { plat::SetEvent(g_hServStopEvent.load()); }},
      {"closed handle", [&] { stop.reset(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    stop.reset(plat::CreateEvent(true, false));
    plat::ResetEvent(g_hServStopEvent.load());
    const HANDLE held = stop.get();
    c.arrange();
    int depth = 0;
    EXPECT_FALSE(remove_old_files(temp.string(), depth, kWorkFolderMaxDepth, kWorkFileMaxAgeSeconds, held, false));
    EXPECT_EQ(depth, 0);
    EXPECT_TRUE(Exists(temp / "NVAVMSE_old"));
    EXPECT_TRUE(Exists(temp / "a/b/NVAVMSE_old"));
  }
}

// The thread: a pass at once, none while the UTC day stays the same, one
// when it changes; the stop event ends it.
TEST_F(WorkDirCleanerTest, DailyPassOfTheThread) {
  plat::reg::Key key;
  ASSERT_EQ(plat::reg::Key::Create(plat::reg::Hive::LocalMachine,
                                   std::string("SYSTEM\\CurrentControlSet\\Services\\") + kProtectionServiceName, key),
            ERROR_SUCCESS);
  ASSERT_EQ(key.SetString("ImagePath", (root / "svc/nvavmsed").string(), true), ERROR_SUCCESS);
  ASSERT_EQ(WorkFolder(), temp.string());

  plat::TestClock clock;
  using namespace std::chrono;
  clock.SetWall(system_clock::time_point(sys_days(2026y / 12 / 15) + hours(10)));
  auto idle = [&] { return Eventually([&] { return clock.Waiters() >= 1 && clock.NextDeadline() > clock.Now(); }); };
  MakeFile(temp / "NVAVMSE_1", 30);
  SafeThread thread;
  ASSERT_TRUE(thread.Start("WorkFolderCleanerThread", work_dir_cleaner, nullptr));
  ASSERT_TRUE(idle());
  EXPECT_FALSE(Exists(temp / "NVAVMSE_1"));

  MakeFile(temp / "NVAVMSE_2", 30);
  clock.Advance(kCleanerWakeMs);  // 11:00, the same day
  ASSERT_TRUE(idle());
  EXPECT_TRUE(Exists(temp / "NVAVMSE_2"));

  clock.SetWall(system_clock::time_point(sys_days(2026y / 12 / 16) + minutes(10)));
  MakeFile(temp / "NVAVMSE_3", 30);
  clock.Advance(kCleanerWakeMs);
  EXPECT_TRUE(Eventually([&] { return !Exists(temp / "NVAVMSE_2") && !Exists(temp / "NVAVMSE_3"); }));

  EXPECT_EQ(thread.Stop(5000), 0u);
}

// "/" and `letters` letters.
std::string LongPath(size_t letters) {
  std::string path(letters + 1, 'a');
  path[0] = '/';
  return path;
}

TEST(ExclusionToolPath, FromProductPathValue) {
  velmoran::test::TempRoot root;
  const std::string mapped = plat::MapPath("C:\\Program Files\\NV/EXCLSYNC.EXE").string();
  struct Case {
    std::string value, path;
  } cases[] = {
      {"\"/opt/nv av\\\"", "/opt/nv av/EXCLSYNC.EXE"},
      {"/opt/nv", "/opt/nv/EXCLSYNC.EXE"},
      {"/opt/nv/", "/opt/nv/EXCLSYNC.EXE"},
      {"\"/opt/nv\"", "/opt/nv/EXCLSYNC.EXE"},
      {"C:\\Program Files\\NV\\", mapped},
      {LongPath(kMaxProductPathChars - 1), LongPath(kMaxProductPathChars - 1) + "/EXCLSYNC.EXE"},
      {LongPath(kMaxProductPathChars), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ExclusionToolPath(c.value), c.path) << c.value;
}

}  // namespace

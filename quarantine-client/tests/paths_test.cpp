// The service directory, the working directory and the work file of a
// replayed request.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/registry/registry.h"
#include "quarantine-client/paths.h"
#include "tests/support/temp_root.h"

namespace fs = std::filesystem;

namespace {

TEST(QuarantinePaths, WorkingDirectoryFromSettingsOrDefaults) {
  struct Case {
    const char* configured;
    const char* serviceDir;
    const char* expected;
  };
  const Case cases[] = {
      {".\\temp", "C:\\Program Files\\Norvane\\", "C:\\Program Files\\Norvane\\temp"},
      {"./work", "/opt/velmoran/", "/opt/velmoran/work"},
      {"", "C:\\Program Files\\Norvane\\", "C:\\Program Files\\Norvane\\temp"},
      {"D:\\scan", "C:\\x\\", "D:\\scan"},
      {"", "", ""},
      {".\\temp", "", ""},  // never the root of the file system
  };
  for (const auto& c : cases)
    EXPECT_EQ(ComposeWorkingDirectory(c.configured, c.serviceDir), c.expected) << c.configured << " " << c.serviceDir;
}

TEST(QuarantinePaths, ServiceDirectoryFromImagePath) {
  struct Case {
    const char* imagePath;  // null: no record
    const char* expected;
  };
  const Case cases[] = {
      {"\"C:\\Program Files\\Norvane\\nvavmsed.exe\"", "C:\\Program Files\\Norvane\\"},
      {"/opt/velmoran/bin/nvavmsed -Service", "/opt/velmoran/bin/"},
      {"nvavmsed.exe", ""},
      {nullptr, ""},
  };
  for (const auto& c : cases) {
    velmoran::test::TempRoot root;  // the value is cached per machine root
    plat::reg::ResetForTests();
    if (c.imagePath != nullptr) {
      plat::reg::Key k;
      ASSERT_EQ(plat::reg::Key::Create(plat::reg::Hive::LocalMachine,
                                       "SYSTEM\\CurrentControlSet\\Services\\NVAVMSED", k),
                ERROR_SUCCESS);
      ASSERT_EQ(k.SetString("ImagePath", c.imagePath, true), ERROR_SUCCESS);
    }
    EXPECT_EQ(GetServiceInstallDir(), c.expected) << (c.imagePath ? c.imagePath : "(none)");
    plat::reg::ResetForTests();
  }
}

TEST(QuarantinePaths, BodyFileStaysInsideTheWorkingDirectory) {
  velmoran::test::TempRoot root;
  const std::string work = (root / "work").string();
  fs::create_directories(work + "/sub");
  fs::create_directories(root / "other");
  for (const char* f : {"/work/NVAVMSE1", "/work/sub/NVAVMSE2", "/other/NVAVMSE3", "/other/NVAVMSE1"})
    std::ofstream(root.path().string() + f) << "x";
  ASSERT_EQ(symlink((root / "other/NVAVMSE3").c_str(), (work + "/NVAVMSE4").c_str()), 0);
  const std::string r = root.path().string();
  struct Case {
    std::string stored;
    bool found;
    std::string path;
  };
  const Case cases[] = {
      {r + "/work/NVAVMSE1", true, r + "/work/NVAVMSE1"},
      {r + "/work/sub/NVAVMSE2", true, r + "/work/sub/NVAVMSE2"},
      {"C:\\Temp\\NVAVMSE1", true, r + "/work/NVAVMSE1"},            // moved: found by name
      {r + "/other/NVAVMSE1", true, r + "/work/NVAVMSE1"},           // outside: only its name counts
      {r + "/other/NVAVMSE3", false, ""},                             // outside, no such name inside
      {r + "/work/../other/NVAVMSE3", false, ""},
      {r + "/work/NVAVMSE4", false, ""},                              // a link leading out
      {r + "/work/NVAVMSE9", false, ""},
      {"NVAVMSE1", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    std::string found;
    EXPECT_EQ(FindAttachmentBodyFile(c.stored, work, found), c.found) << c.stored;
    if (c.found) {
      EXPECT_EQ(found, c.path) << c.stored;
    }
  }
}

}  // namespace

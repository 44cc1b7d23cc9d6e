// Several processes writing one store at once, and another account beside
// them.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "platform/paths.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "tests/support/other_account.h"
#include "tests/support/temp_root.h"

using namespace plat::reg;

namespace {

constexpr int kValuesPerWriter = 2000;
constexpr const char* kKey = "SOFTWARE\\Quillet\\Shared";

// With VELMORAN_REG_WRITER=<tag> the test executable writes kValuesPerWriter
// values "<tag>-<i>" into the shared key (and a key of its own per hundred)
// and exits: 0 when every write succeeded.
struct WriterChild {
  WriterChild() {
    const char* tag = std::getenv("VELMORAN_REG_WRITER");
    if (tag == nullptr) return;
    Key k;
    if (Key::Create(Hive::LocalMachine, kKey, k) != ERROR_SUCCESS) _exit(1);
    for (int i = 0; i < kValuesPerWriter; ++i) {
      std::string name = std::string(tag) + "-" + std::to_string(i);
      if (k.SetDword(name, static_cast<DWORD>(i)) != ERROR_SUCCESS) _exit(2);
      if (i % 100 == 0) {
        Key sub;
        if (k.CreateSubKey(name, sub) != ERROR_SUCCESS) _exit(3);
      }
    }
    _exit(0);
  }
} g_writerChild;

}  // namespace

TEST(RegistryProcessesTest, ConcurrentWritersLoseNothing) {
  velmoran::test::TempRoot root;
  ResetForTests();
  Key k;
  ASSERT_EQ(Key::Create(Hive::LocalMachine, kKey, k), ERROR_SUCCESS);
  const uint64_t before = k.ChangeSequence(true);

  const char* tags[] = {"a", "b", "c"};
  plat::proc::Process writers[3];
  for (int w = 0; w < 3; ++w) {
    plat::proc::SpawnOptions o;
    o.argv = {velmoran::test::SelfExecutable()};
    o.setEnv["VELMORAN_REG_WRITER"] = tags[w];
    ASSERT_EQ(plat::proc::Process::Spawn(o, writers[w]), ERROR_SUCCESS);
  }
  // Meanwhile this process watches the key from its own connection.
  EXPECT_EQ(k.WaitForChange(before, true, INFINITE), WAIT_OBJECT_0);
  for (auto& w : writers) {
    ASSERT_EQ(w.Wait(INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(w.ExitCode(), 0u);
  }

  for (const char* tag : tags) {
    for (int i = 0; i < kValuesPerWriter; ++i) {
      DWORD v = 0;
      std::string name = std::string(tag) + "-" + std::to_string(i);
      ASSERT_EQ(k.GetDword(name, v), ERROR_SUCCESS) << name;
      ASSERT_EQ(v, static_cast<DWORD>(i)) << name;
    }
  }
  std::string name;
  EXPECT_EQ(k.EnumValue(3 * kValuesPerWriter - 1, name, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(k.EnumValue(3 * kValuesPerWriter, name, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(k.EnumKey(3 * kValuesPerWriter / 100 - 1, name), ERROR_SUCCESS);
  EXPECT_EQ(k.EnumKey(3 * kValuesPerWriter / 100, name), ERROR_NO_MORE_ITEMS);
  ResetForTests();
}

// Another account on a machine made with the install default (umask 022, the
// root's parent open to all) can neither list the root nor open a file of the
// store, so whatever it holds, writers and starting programs go on at once.
TEST(RegistryProcessesTest, AnotherAccountCanNeitherReadNorStallTheStore) {
  using velmoran::test::OtherAccountChild;
  if (!velmoran::test::CanSwitchAccounts()) GTEST_SKIP() << "needs root to act as another account";
  velmoran::test::TempRoot base;
  ASSERT_EQ(chmod(base.path().c_str(), 0755), 0);
  const std::filesystem::path root = base / "machine";
  setenv("VELMORAN_ROOT", root.c_str(), 1);  // made by the system (TempRoot restores the variable)
  ResetForTests();
  const mode_t umaskBefore = umask(022);
  Key k;
  ASSERT_EQ(Key::Create(Hive::LocalMachine, kKey, k), ERROR_SUCCESS);
  umask(umaskBefore);
  ASSERT_EQ(k.SetDword("v", 1), ERROR_SUCCESS);
  struct stat st {};
  ASSERT_EQ(stat(root.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, plat::kMachineRootMode);

  // The intruder reports what it got (a bit each) and holds it, files open
  // and read-locked whole, until the test closes `hold`.
  int report[2], hold[2];
  ASSERT_EQ(pipe(report), 0);
  ASSERT_EQ(pipe(hold), 0);
  OtherAccountChild intruder;
  ASSERT_TRUE(intruder.Start(velmoran::test::kOtherAccount, [&] {
    close(report[0]);
    close(hold[1]);
    uint8_t got = 0;
    if (DIR* d = opendir(root.c_str())) {
      got |= 1;
      closedir(d);
    }
    const char* const files[] = {"registry.db", "registry.db-wal", "registry.db-shm"};
    for (int i = 0; i < 3; ++i) {
      const int fd = open((root / "registry" / files[i]).c_str(), O_RDONLY);
      if (fd < 0) continue;
      got |= static_cast<uint8_t>(2 << i);
      struct flock lock {};
      lock.l_type = F_RDLCK;
      lock.l_whence = SEEK_SET;
      fcntl(fd, F_SETLK, &lock);
    }
    char c;
    return write(report[1], &got, 1) == 1 && read(hold[0], &c, 1) >= 0 ? 0 : 1;
  }));
  close(report[1]);
  close(hold[0]);
  uint8_t got = 0xFF;
  ASSERT_EQ(read(report[0], &got, 1), 1);
  EXPECT_EQ(got, 0) << "listed the root (1) or opened registry.db (2), -wal (4), -shm (8)";

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(k.SetDword("v", 2), ERROR_SUCCESS);
  ResetForTests();  // a program that starts now
  EXPECT_EQ(Key::Create(Hive::LocalMachine, kKey, k), ERROR_SUCCESS);
  EXPECT_EQ(k.SetDword("v", 3), ERROR_SUCCESS);
  // A lock the intruder could hold would cost the whole busy wait (60 s).
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  close(hold[1]);
  close(report[0]);
  EXPECT_EQ(intruder.Wait(), 0);
  ResetForTests();
}

// Several processes writing one store at once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/process/process.h"
#include "platform/registry/registry.h"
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

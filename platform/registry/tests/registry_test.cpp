#include "platform/registry/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <thread>

#include "platform/text.h"
#include "platform/timers/clock.h"
#include "tests/support/other_account.h"
#include "tests/support/temp_root.h"

using namespace plat::reg;

namespace {

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetForTests(); }
  void TearDown() override { ResetForTests(); }
  velmoran::test::TempRoot m_root;
};

Key MustCreate(std::string_view path) {
  Key k;
  EXPECT_EQ(Key::Create(Hive::LocalMachine, path, k), ERROR_SUCCESS) << path;
  return k;
}

}  // namespace

TEST_F(RegistryTest, TypedValuesRoundTripInTheirStoredForm) {
  Key k = MustCreate("SOFTWARE\\Quillet\\Test");
  ASSERT_EQ(k.SetDword("D", 0xA1B2C3D4u), ERROR_SUCCESS);
  ASSERT_EQ(k.SetQword("Q", 0x0102030405060708ull), ERROR_SUCCESS);
  ASSERT_EQ(k.SetString("S", "gr\xC3\xBC\xC3\x9F"), ERROR_SUCCESS);
  ASSERT_EQ(k.SetString("E", "%ROOT%\\x", true), ERROR_SUCCESS);
  ASSERT_EQ(k.SetMultiString("M", {"one", "", "two"}), ERROR_SUCCESS);
  ASSERT_EQ(k.SetBinary("B", {0, 1, 2, 0xFF}), ERROR_SUCCESS);

  struct Raw {
    const char* name;
    DWORD type;
    std::vector<uint8_t> bytes;
  } raws[] = {
      {"D", REG_DWORD, {0xD4, 0xC3, 0xB2, 0xA1}},
      {"Q", REG_QWORD, {8, 7, 6, 5, 4, 3, 2, 1}},
      {"S", REG_SZ, {'g', 0, 'r', 0, 0xFC, 0, 0xDF, 0, 0, 0}},
      {"M", REG_MULTI_SZ, {'o', 0, 'n', 0, 'e', 0, 0, 0, 't', 0, 'w', 0, 'o', 0, 0, 0, 0, 0}},
      {"B", REG_BINARY, {0, 1, 2, 0xFF}},
  };
  for (const auto& r : raws) {
    DWORD type = 0;
    std::vector<uint8_t> data;
    ASSERT_EQ(k.QueryValue(r.name, &type, &data), ERROR_SUCCESS) << r.name;
    EXPECT_EQ(type, r.type) << r.name;
    EXPECT_EQ(data, r.bytes) << r.name;
  }

  DWORD d = 0;
  QWORD q = 0;
  std::string s, e;
  std::vector<std::string> m;
  EXPECT_EQ(k.GetDword("d", d), ERROR_SUCCESS);
  EXPECT_EQ(d, 0xA1B2C3D4u);
  EXPECT_EQ(k.GetQword("q", q), ERROR_SUCCESS);
  EXPECT_EQ(q, 0x0102030405060708ull);
  EXPECT_EQ(k.GetString("s", s), ERROR_SUCCESS);
  EXPECT_EQ(s, "gr\xC3\xBC\xC3\x9F");
  EXPECT_EQ(k.GetString("E", e), ERROR_SUCCESS);
  EXPECT_EQ(e, "%ROOT%\\x");
  EXPECT_EQ(k.GetMultiString("M", m), ERROR_SUCCESS);
  EXPECT_EQ(m, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(k.GetDword("missing", d), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, ReadersCopeWithWrongTypesAndOddLengths) {
  Key k = MustCreate("SOFTWARE\\Odd");
  struct Case {
    const char* name;
    DWORD type;
    std::vector<uint8_t> bytes;
    LONG dword, qword, str, multi;
    std::string strValue;
    std::vector<std::string> multiValue;
  } cases[] = {
      {"short-dword", REG_DWORD, {1, 2, 3}, ERROR_INVALID_DATA, ERROR_INVALID_DATA, ERROR_INVALID_DATA,
       ERROR_INVALID_DATA, "", {}},
      {"long-dword", REG_DWORD, {1, 0, 0, 0, 0}, ERROR_INVALID_DATA, ERROR_INVALID_DATA, ERROR_INVALID_DATA,
       ERROR_INVALID_DATA, "", {}},
      {"dword-as-binary", REG_BINARY, {1, 0, 0, 0}, ERROR_INVALID_DATA, ERROR_INVALID_DATA, ERROR_INVALID_DATA,
       ERROR_INVALID_DATA, "", {}},
      {"empty-sz", REG_SZ, {}, ERROR_INVALID_DATA, ERROR_INVALID_DATA, ERROR_SUCCESS, ERROR_INVALID_DATA, "", {}},
      {"odd-sz", REG_SZ, {'a', 0, 'b'}, ERROR_INVALID_DATA, ERROR_INVALID_DATA, ERROR_SUCCESS, ERROR_INVALID_DATA,
       "a", {}},
      {"unterminated-sz", REG_EXPAND_SZ, {'a', 0, 'b', 0}, ERROR_INVALID_DATA, ERROR_INVALID_DATA, ERROR_SUCCESS,
       ERROR_INVALID_DATA, "ab", {}},
      {"lone-surrogate", REG_SZ, {0x00, 0xD8, 0, 0}, ERROR_INVALID_DATA, ERROR_INVALID_DATA, ERROR_SUCCESS,
       ERROR_INVALID_DATA, "\xEF\xBF\xBD", {}},
      {"multi-unterminated", REG_MULTI_SZ, {'x', 0, 0, 0, 'y', 0}, ERROR_INVALID_DATA, ERROR_INVALID_DATA,
       ERROR_INVALID_DATA, ERROR_SUCCESS, "", {"x", "y"}},
      {"multi-odd", REG_MULTI_SZ, {'x', 0, 0}, ERROR_INVALID_DATA, ERROR_INVALID_DATA, ERROR_INVALID_DATA,
       ERROR_SUCCESS, "", {"x"}},
      {"multi-empty", REG_MULTI_SZ, {}, ERROR_INVALID_DATA, ERROR_INVALID_DATA, ERROR_INVALID_DATA, ERROR_SUCCESS,
       "", {}},
      {"unknown-type", 0x7777, {1, 2, 3, 4, 5, 6, 7, 8}, ERROR_INVALID_DATA, ERROR_INVALID_DATA,
       ERROR_INVALID_DATA, ERROR_INVALID_DATA, "", {}},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(k.SetValue(c.name, c.type, c.bytes.data(), c.bytes.size()), ERROR_SUCCESS) << c.name;
    DWORD d = 0;
    QWORD q = 0;
    std::string s;
    std::vector<std::string> m;
    EXPECT_EQ(k.GetDword(c.name, d), c.dword) << c.name;
    EXPECT_EQ(k.GetQword(c.name, q), c.qword) << c.name;
    EXPECT_EQ(k.GetString(c.name, s), c.str) << c.name;
    EXPECT_EQ(k.GetMultiString(c.name, m), c.multi) << c.name;
    if (c.str == ERROR_SUCCESS) {
      EXPECT_EQ(s, c.strValue) << c.name;
    }
    if (c.multi == ERROR_SUCCESS) {
      EXPECT_EQ(m, c.multiValue) << c.name;
    }
  }
}

TEST_F(RegistryTest, KeysAndValueNamesAreCaseInsensitiveAndKeepTheirFirstSpelling) {
  Key k = MustCreate("Software\\Quillet\\Norvane");
  ASSERT_EQ(k.SetDword("DebugLevel", 7), ERROR_SUCCESS);
  ASSERT_EQ(k.SetDword("DEBUGLEVEL", 9), ERROR_SUCCESS);  // the same value

  Key again;
  ASSERT_EQ(Key::Open(Hive::LocalMachine, "SOFTWARE\\QUILLET\\norvane", again), ERROR_SUCCESS);
  EXPECT_EQ(again.Path(), "Software\\Quillet\\Norvane");
  DWORD v = 0;
  EXPECT_EQ(again.GetDword("debuglevel", v), ERROR_SUCCESS);
  EXPECT_EQ(v, 9u);
  std::string name;
  ASSERT_EQ(again.EnumValue(0, name, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(name, "DebugLevel");
  EXPECT_EQ(again.EnumValue(1, name, nullptr, nullptr), ERROR_NO_MORE_ITEMS);

  // Hives are separate trees; the hive root opens with an empty path.
  Key other;
  EXPECT_EQ(Key::Open(Hive::CurrentUser, "Software\\Quillet\\Norvane", other), ERROR_FILE_NOT_FOUND);
  Key root;
  ASSERT_EQ(Key::Open(Hive::LocalMachine, "", root), ERROR_SUCCESS);
  ASSERT_EQ(root.EnumKey(0, name), ERROR_SUCCESS);
  EXPECT_EQ(name, "Software");
}

TEST_F(RegistryTest, Wow6432NodeFoldsIntoTheOneTree) {
  Key k = MustCreate("SOFTWARE\\Wow6432Node\\Quillet\\Norvane\\Velmoran\\Debug\\NVAVMSED");
  EXPECT_EQ(k.Path(), "SOFTWARE\\Quillet\\Norvane\\Velmoran\\Debug\\NVAVMSED");
  ASSERT_EQ(k.SetDword("DebugLevel", 16), ERROR_SUCCESS);
  const char* spellings[] = {
      "SOFTWARE\\Quillet\\Norvane\\Velmoran\\Debug\\NVAVMSED",
      "software\\wow6432node\\quillet\\norvane\\velmoran\\debug\\nvavmsed",
      "\\SOFTWARE\\\\Quillet\\Norvane\\Velmoran\\Debug\\NVAVMSED\\",
      "WOW6432NODE\\SOFTWARE\\Quillet\\Norvane\\Velmoran\\Debug\\Wow6432Node\\NVAVMSED",
  };
  for (const char* p : spellings) {
    Key o;
    ASSERT_EQ(Key::Open(Hive::LocalMachine, p, o), ERROR_SUCCESS) << p;
    DWORD v = 0;
    EXPECT_EQ(o.GetDword("DebugLevel", v), ERROR_SUCCESS) << p;
    EXPECT_EQ(v, 16u) << p;
  }
  Key sw;
  ASSERT_EQ(Key::Open(Hive::LocalMachine, "SOFTWARE", sw), ERROR_SUCCESS);
  std::string name;
  ASSERT_EQ(sw.EnumKey(0, name), ERROR_SUCCESS);
  EXPECT_EQ(name, "Quillet");
  EXPECT_EQ(sw.EnumKey(1, name), ERROR_NO_MORE_ITEMS);
}

TEST_F(RegistryTest, EnumerationFollowsCreationOrderAndUpdatesKeepTheirPlace) {
  Key k = MustCreate("SOFTWARE\\Order");
  for (const char* n : {"zeta", "alpha", "Mid"}) {
    Key sub;
    ASSERT_EQ(k.CreateSubKey(n, sub), ERROR_SUCCESS);
  }
  for (const char* n : {"v3", "v1", "v2"}) ASSERT_EQ(k.SetDword(n, 1), ERROR_SUCCESS);
  ASSERT_EQ(k.SetString("V1", "updated"), ERROR_SUCCESS);
  ASSERT_EQ(k.DeleteValue("v3"), ERROR_SUCCESS);
  ASSERT_EQ(k.SetDword("v0", 0), ERROR_SUCCESS);

  std::vector<std::string> keys, values;
  std::string name;
  for (DWORD i = 0; k.EnumKey(i, name) == ERROR_SUCCESS; ++i) keys.push_back(name);
  DWORD type = 0;
  for (DWORD i = 0; k.EnumValue(i, name, &type, nullptr) == ERROR_SUCCESS; ++i) values.push_back(name);
  EXPECT_EQ(keys, (std::vector<std::string>{"zeta", "alpha", "Mid"}));
  EXPECT_EQ(values, (std::vector<std::string>{"v1", "v2", "v0"}));
  EXPECT_EQ(k.EnumKey(3, name), ERROR_NO_MORE_ITEMS);
}

TEST_F(RegistryTest, DeleteTreeRemovesEverythingBelowAndOpenHandlesSeeIt) {
  Key top = MustCreate("SOFTWARE\\Del\\A\\B\\C");
  ASSERT_EQ(top.SetDword("x", 1), ERROR_SUCCESS);
  Key a;
  ASSERT_EQ(Key::Open(Hive::LocalMachine, "SOFTWARE\\Del\\A", a), ERROR_SUCCESS);
  ASSERT_EQ(a.SetString("y", "z"), ERROR_SUCCESS);
  Key keep = MustCreate("SOFTWARE\\Del\\Keep");

  ASSERT_EQ(Key::DeleteTree(Hive::LocalMachine, "software\\del\\a"), ERROR_SUCCESS);
  Key probe;
  EXPECT_EQ(Key::Open(Hive::LocalMachine, "SOFTWARE\\Del\\A\\B\\C", probe), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(Key::Open(Hive::LocalMachine, "SOFTWARE\\Del\\Keep", probe), ERROR_SUCCESS);
  DWORD v = 0;
  std::string name;
  EXPECT_EQ(top.GetDword("x", v), ERROR_KEY_DELETED);
  EXPECT_EQ(top.SetDword("x", 2), ERROR_KEY_DELETED);
  EXPECT_EQ(a.EnumKey(0, name), ERROR_KEY_DELETED);
  Key sub;
  EXPECT_EQ(a.CreateSubKey("again", sub), ERROR_KEY_DELETED);
  EXPECT_EQ(Key::DeleteTree(Hive::LocalMachine, "SOFTWARE\\Del\\A"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(keep.DeleteValue("none"), ERROR_FILE_NOT_FOUND);

  // An empty subkey name clears the key but keeps it; the hive root itself
  // cannot be wiped.
  Key del;
  ASSERT_EQ(Key::Open(Hive::LocalMachine, "SOFTWARE\\Del", del), ERROR_SUCCESS);
  ASSERT_EQ(del.SetDword("own", 1), ERROR_SUCCESS);
  ASSERT_EQ(del.DeleteSubKeyTree(""), ERROR_SUCCESS);
  EXPECT_EQ(del.EnumKey(0, name), ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(del.EnumValue(0, name, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(Key::Open(Hive::LocalMachine, "SOFTWARE\\Del", probe), ERROR_SUCCESS);
  EXPECT_EQ(Key::DeleteTree(Hive::LocalMachine, ""), ERROR_ACCESS_DENIED);
}

TEST_F(RegistryTest, NamesAndDataAreBounded) {
  Key k = MustCreate("SOFTWARE\\Bounds");
  Key sub;
  EXPECT_EQ(k.CreateSubKey(std::string(kMaxKeyNameChars, 'k'), sub), ERROR_SUCCESS);
  EXPECT_EQ(k.CreateSubKey(std::string(kMaxKeyNameChars + 1, 'k'), sub), ERROR_INVALID_PARAMETER);
  std::string deep;
  for (size_t i = 0; i <= kMaxKeyDepth; ++i) deep += "d\\";
  EXPECT_EQ(k.CreateSubKey(deep, sub), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(k.SetDword(std::string(kMaxValueNameChars + 1, 'v'), 1), ERROR_INVALID_PARAMETER);
  std::vector<uint8_t> big(kMaxValueBytes + 1);
  EXPECT_EQ(k.SetBinary("big", big), ERROR_INVALID_PARAMETER);
  Key closed;
  DWORD v = 0;
  EXPECT_EQ(closed.GetDword("x", v), ERROR_INVALID_HANDLE);
}

TEST_F(RegistryTest, ChangeSequencesMoveForTheKeyAndItsAncestors) {
  Key parent = MustCreate("SOFTWARE\\Watch");
  Key child = MustCreate("SOFTWARE\\Watch\\Child\\Grand");
  const uint64_t pTree = parent.ChangeSequence(true), pSelf = parent.ChangeSequence(false);
  const uint64_t cSelf = child.ChangeSequence(false);

  ASSERT_EQ(child.SetDword("v", 1), ERROR_SUCCESS);
  EXPECT_GT(child.ChangeSequence(false), cSelf);
  EXPECT_GT(parent.ChangeSequence(true), pTree);
  EXPECT_EQ(parent.ChangeSequence(false), pSelf) << "a grandchild's value is no change of the key itself";

  const uint64_t before = parent.ChangeSequence(false);
  Key sibling;
  ASSERT_EQ(parent.CreateSubKey("Sibling", sibling), ERROR_SUCCESS);
  EXPECT_GT(parent.ChangeSequence(false), before) << "a new subkey changes its parent";

  // Reading changes nothing.
  const uint64_t quiet = parent.ChangeSequence(true);
  DWORD v = 0;
  Key o;
  (void)child.GetDword("v", v);
  (void)Key::Open(Hive::LocalMachine, "SOFTWARE\\Watch\\Child", o);
  EXPECT_EQ(parent.ChangeSequence(true), quiet);
  EXPECT_EQ(parent.WaitForChange(quiet, true, 0), WAIT_TIMEOUT);
  EXPECT_EQ(parent.WaitForChange(quiet, true, 30), WAIT_TIMEOUT);
}

TEST_F(RegistryTest, WaitForChangeWakesOnAnotherThreadsWriteAndOnDeletion) {
  Key parent = MustCreate("SOFTWARE\\Wait");
  Key child = MustCreate("SOFTWARE\\Wait\\Child");
  const uint64_t since = parent.ChangeSequence(true);
  std::thread writer([] {
    Key k;
    ASSERT_EQ(Key::Open(Hive::LocalMachine, "software\\wait\\child", k), ERROR_SUCCESS);
    ASSERT_EQ(k.SetString("v", "x"), ERROR_SUCCESS);
  });
  EXPECT_EQ(parent.WaitForChange(since, true, INFINITE), WAIT_OBJECT_0);
  writer.join();

  const uint64_t childSeq = child.ChangeSequence(true);
  ASSERT_EQ(Key::DeleteTree(Hive::LocalMachine, "SOFTWARE\\Wait\\Child"), ERROR_SUCCESS);
  EXPECT_EQ(child.WaitForChange(childSeq, true, INFINITE), WAIT_OBJECT_0);
}

TEST_F(RegistryTest, EachRootHasItsOwnStore) {
  {
    Key k = MustCreate("SOFTWARE\\PerRoot");
    ASSERT_EQ(k.SetDword("v", 1), ERROR_SUCCESS);
  }
  velmoran::test::TempRoot other;
  Key k;
  EXPECT_EQ(Key::Open(Hive::LocalMachine, "SOFTWARE\\PerRoot", k), ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(std::filesystem::exists(other / "registry/registry.db"));
}

TEST_F(RegistryTest, WaitTimeOutsRunOnThePlatformClock) {
  Key k = MustCreate("SOFTWARE\\Clock");
  plat::TestClock clock;
  uint64_t since = k.ChangeSequence(true);
  auto quiet = std::async(std::launch::async, [&] { return k.WaitForChange(since, true, 60000); });
  ASSERT_TRUE(clock.WaitForWaiters(1));
  clock.Advance(60000);
  EXPECT_EQ(quiet.get(), WAIT_TIMEOUT);

  // A change ends the wait while the clock stands still.
  since = k.ChangeSequence(true);
  auto woken = std::async(std::launch::async, [&] { return k.WaitForChange(since, true, 60000); });
  ASSERT_TRUE(clock.WaitForWaiters(1));
  ASSERT_EQ(k.SetDword("v", 1), ERROR_SUCCESS);
  EXPECT_EQ(woken.get(), WAIT_OBJECT_0);
}

TEST_F(RegistryTest, StoreIsTheOwnersOnlyAndOneOpenToOthersIsNotUsed) {
  if (!velmoran::test::CanSwitchAccounts()) GTEST_SKIP() << "needs root to give files to another account";
  namespace fs = std::filesystem;
  const mode_t umaskBefore = umask(0);  // the modes are the store's own, not the umask's
  ASSERT_EQ(MustCreate("SOFTWARE\\Private").SetDword("v", 1), ERROR_SUCCESS);
  umask(umaskBefore);
  const fs::path dir = m_root / "registry";
  struct stat st {};
  ASSERT_EQ(lstat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, kStoreFolderMode);
  for (const char* name : {"registry.db", "registry.db-wal", "registry.db-shm"}) {
    ASSERT_EQ(lstat((dir / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 07777, kStoreFileMode) << name;
  }

  // Each spoils the store of a fresh root (its folder `d`); 0 when done.
  const uid_t other = velmoran::test::kOtherAccount;
  struct Case {
    const char* what;
    std::function<int(const fs::path& d)> spoil;
  };
  const Case cases[] = {
      {"folder open to others", [](const fs::path& d) { return chmod(d.c_str(), 0755); }},
      {"file open to others", [](const fs::path& d) { return chmod((d / "registry.db").c_str(), 0644); }},
      {"folder of another account", [&](const fs::path& d) { return chown(d.c_str(), other, other); }},
      {"file of another account", [&](const fs::path& d) { return chown((d / "registry.db").c_str(), other, other); }},
      {"file is a link",
       [](const fs::path& d) {
         return rename((d / "registry.db").c_str(), (d / "real.db").c_str()) |
                symlink("real.db", (d / "registry.db").c_str());
       }},
  };
  for (const Case& c : cases) {
    velmoran::test::TempRoot root;
    ResetForTests();
    MustCreate("SOFTWARE\\Private");
    ASSERT_EQ(c.spoil(root / "registry"), 0) << c.what;
    ResetForTests();  // a program that starts now
    Key k;
    EXPECT_EQ(Key::Open(Hive::LocalMachine, "SOFTWARE\\Private", k), ERROR_CANTREAD) << c.what;
    EXPECT_EQ(Key::Create(Hive::LocalMachine, "SOFTWARE\\Private", k), ERROR_CANTWRITE) << c.what;
  }
}

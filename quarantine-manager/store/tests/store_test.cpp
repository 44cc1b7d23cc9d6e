// Names of the quarantine store and the copy of an item into it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "quarantine-manager/store/quarantine_store.h"
#include "tests/support/temp_root.h"

namespace vlt {
namespace {

namespace fs = std::filesystem;

TEST(StoreNames, ExtensionsComeFromTheNameAloneAndNeverShapeAPath) {
  const CalendarTime utc{2010, 4, 3, 23, 59, 59};
  struct Case {
    const char* objectId;
    const char* stored;
  };
  const Case cases[] = {
      {"archive.tar.gz", "Q20100403235959_42.[gz]"},
      {"report", "Q20100403235959_42.[]"},
      {"", "Q20100403235959_42.[]"},
      {"dir.d/readme", "Q20100403235959_42.[]"},  // the dot is in a folder's name
      {"C:\\x.y\\evil.exe", "Q20100403235959_42.[exe]"},
      {"a.b/../../etc/passwd.", "Q20100403235959_42.[]"},
      {"x.../..", "Q20100403235959_42.[]"},
      {"x.]/[", "Q20100403235959_42.[]"},
      {"doc.p d\xC3\xA9"
       "f",
       "Q20100403235959_42.[pdf]"},  // kept to [A-Za-z0-9_-]
      {"name.my_EXT-1", "Q20100403235959_42.[my_EXT-1]"},
  };
  for (const Case& c : cases) EXPECT_EQ(StoredName(utc, 42, StoredExtension(c.objectId)), c.stored) << c.objectId;
  const std::string longExt(100, 'z');
  EXPECT_EQ(StoredExtension("f." + longExt), std::string(kMaxStoredExtensionChars, 'z'));
  EXPECT_EQ(StoredName(utc, -1, kMailExtension), "Q20100403235959_-1.[eml]");
  EXPECT_EQ(SubDirectoryName(utc, 1), "Q20100403_000001");
  EXPECT_EQ(SubDirectoryName(utc, 1234567), "Q20100403_1234567");
}

TEST(StoreNames, SubDirectoryCounters) {
  struct Case {
    const char* name;
    bool ok;
    uint64_t counter;
  };
  const Case cases[] = {
      {"Q20100403_000005", true, 5}, {"Q20100403_1234567", true, 1234567},
      {"Q20100403_x", true, 0},      {"Q20100403_000002_9", true, 2},
      {"Q20100403", false, 0},       {"Q20100403_99999999999999999999999", true, 9999999999999999999u}};
  for (const Case& c : cases) {
    uint64_t n = 77;
    EXPECT_EQ(SubDirectoryCounter(c.name, n), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(n, c.counter) << c.name;
    }
  }
}

TEST(StoreNames, StoredNamesGiveBackTheirId) {
  const CalendarTime utc{2010, 4, 3, 12, 5, 9};
  for (int64_t id : {int64_t{0}, int64_t{1}, int64_t{4711}, INT64_MAX}) {
    for (const char* ext : {"", "eml", "tar-gz_1"}) {
      const std::string name = StoredName(utc, id, ext);
      int64_t got = -1;
      EXPECT_TRUE(StoredNameId(name, got) && got == id) << name;
      EXPECT_FALSE(IsStoreCopyName(name)) << name;
      // The hidden name of a copy is not a stored name.
      EXPECT_FALSE(StoredNameId("." + name + ".part", got)) << name;
      EXPECT_TRUE(IsStoreCopyName("." + name + ".part")) << name;
    }
  }
  struct Case {
    const char* name;
    bool ok;
  };
  const Case cases[] = {{"Q20100403120509_12.[exe]", true},   {"Q20100403120509_12.[]", true},
                        {"Q20100403120509_.[exe]", false},    {"Q2010040312050_12.[exe]", false},
                        {"Q20100403120509_12.exe", false},    {"Q20100403120509_12.[a.b]", false},
                        {"Q20100403120509_12.[exe]x", false}, {"Q20100403120509_99999999999999999999.[]", false},
                        {".Q20100403120509_12.[]", false},    {"X20100403120509_12.[exe]", false},
                        {"Q2010040312050x_12.[exe]", false},  {"notes.txt", false}};
  for (const Case& c : cases) {
    int64_t id = 0;
    EXPECT_EQ(StoredNameId(c.name, id), c.ok) << c.name;
  }
  const Case copies[] = {
      {".0123456789abcdef.part", true}, {".x.part", true},  {"..part", false},   {".part", false}, {"x.part", false},
      {".x.part.eml", false},           {".x.PART", false}, {"notes.txt", false}};
  for (const Case& c : copies) EXPECT_EQ(IsStoreCopyName(c.name), c.ok) << c.name;
}

class StoreCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_store = (m_root / "store").string();
    ASSERT_TRUE(MakeStoreDirectory(m_store));
    ASSERT_TRUE(MakeStoreDirectory(m_store));  // already there
    m_work = (m_root / "work").string();
    fs::create_directories(m_work);
  }
  std::string Work(const std::string& name, const std::string& content) {
    const std::string path = m_work + "/" + name;
    velmoran::test::WriteFileBytes(path, content);
    return path;
  }
  std::vector<std::string> StoreEntries() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(m_store)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  velmoran::test::TempRoot m_root;
  std::string m_store, m_work;
};

TEST_F(StoreCopyTest, ACopyIsHiddenUntilNamedOwnerOnlyAndReplacesAnEarlierName) {
  struct stat st {};
  ASSERT_EQ(::stat(m_store.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // A copy left by a process that ended before naming it is not taken over.
  velmoran::test::WriteFileBytes(m_store + "/.left.part", "half");
  std::string first, second;
  ASSERT_EQ(CopyIntoStore(Work("w1", "first"), 0, m_store, first), 0);
  ASSERT_EQ(CopyIntoStore(Work("w2", "second"), 0, m_store, second), 0);
  EXPECT_NE(first, second);
  for (const std::string& copy : {first, second}) {
    EXPECT_TRUE(IsStoreCopyName(copy)) << copy;
    ASSERT_EQ(::stat((m_store + "/" + copy).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
  EXPECT_EQ(velmoran::test::ReadFileBytes(m_store + "/" + second), "second");
  ASSERT_EQ(NameStoreCopy(m_store, first, "Q_1.[eml]"), 0);
  ASSERT_EQ(NameStoreCopy(m_store, second, "Q_1.[eml]"), 0);
  EXPECT_EQ(velmoran::test::ReadFileBytes(m_store + "/Q_1.[eml]"), "second");
  EXPECT_EQ(NameStoreCopy(m_store, first, "Q_2.[]"), ENOENT);  // named already
  EXPECT_EQ(StoreEntries(), (std::vector<std::string>{".left.part", "Q_1.[eml]"}));
}

TEST_F(StoreCopyTest, SourcesThatAreNotTheCallersOwnRegularFilesAreRefused) {
  const std::string own = Work("own", "content");
  ASSERT_EQ(::symlink(own.c_str(), (m_work + "/link").c_str()), 0);
  ASSERT_EQ(::mkfifo((m_work + "/fifo").c_str(), 0600), 0);
  const std::string big = m_work + "/big";
  ASSERT_EQ(::truncate(Work("big", "").c_str(), static_cast<off_t>(kMaxStoredItemBytes) + 1), 0);  // sparse
  struct Case {
    std::string source;
    uid_t caller;
    int error;
  };
  const uid_t other = 65534;
  const Case cases[] = {
      {m_work + "/link", 0, ELOOP},     {m_work + "/fifo", 0, EINVAL}, {m_work, 0, EINVAL},
      {m_work + "/missing", 0, ENOENT}, {own, other, EACCES},          {big, 0, EFBIG},
  };
  std::string copy;
  for (const Case& c : cases) EXPECT_EQ(CopyIntoStore(c.source, c.caller, m_store, copy), c.error) << c.source;
  EXPECT_TRUE(StoreEntries().empty());
  // The caller's own file, and root's any file.
  ASSERT_EQ(::chown(own.c_str(), other, other), 0);
  EXPECT_EQ(CopyIntoStore(own, other, m_store, copy), 0);
  EXPECT_EQ(CopyIntoStore(own, 0, m_store, copy), 0);
  // A store folder that is a link is not followed.
  ASSERT_EQ(::symlink(m_work.c_str(), (m_root / "linked").c_str()), 0);
  EXPECT_EQ(CopyIntoStore(own, 0, (m_root / "linked").string(), copy), ENOTDIR);
  EXPECT_EQ(NameStoreCopy((m_root / "linked").string(), copy, "Q.[]"), ENOTDIR);
}

}  // namespace
}  // namespace vlt

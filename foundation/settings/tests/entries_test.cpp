// File-list matching, folder path form, the name-ordered table and the
// reference-counted option groups.
#include "foundation/settings/entries.h"

#include <gtest/gtest.h>

#include "foundation/settings/refcount.h"

namespace {

CMatchlistEntry List(bool active, uint32_t type, const std::string& filter) {
  CMatchlistEntry e;
  e.m_active = active;
  e.m_name = "list";
  e.m_type = type;
  e.m_filter = filter;
  return e;
}

}  // namespace

TEST(MatchlistEntry, Matches) {
  struct Case {
    CMatchlistEntry list;
    std::string name;
    bool expected;
  } cases[] = {
      {List(true, 0, "virus\nworm"), "my.WORM.exe", true},
      {List(true, 0, "virus\r\n\r\nworm"), "readme.txt", false},
      {List(true, 0, "virus\nworm"), "   ", false},
      {List(true, 0, "\n\nVIRUS"), "  a virus  ", true},
      {List(true, 0, "*"), "anything", true},
      {List(true, 2, "*"), "", true},
      {List(false, 1, "*"), "anything", false},
      {List(true, 1, ""), "anything", false},
      {CMatchlistEntry(), "anything", false},
      {List(true, 1, "*.exe\n"), "dir\\setup.EXE", true},
      {List(true, 2, "*.exe\n*.com"), "x.com", true},
      {List(true, 2, "*.exe"), "x.doc", false},
      {List(true, 3, "x"), "x", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.list.Matches(c.name), c.expected) << c.list.m_filter << " / " << c.name;
}

TEST(MatchlistEntry, KeywordNamesAreCutTo511Characters) {
  CMatchlistEntry list = List(true, 0, "tail");
  EXPECT_TRUE(list.Matches(std::string(507, 'a') + "tail"));
  EXPECT_FALSE(list.Matches(std::string(508, 'a') + "tail"));
}

TEST(FolderPath, Orthography) {
  struct Case {
    std::string in, out;
    bool ok;
  } cases[] = {
      {"Public Folders\\Sales\\", "/Public Folders/Sales", true},
      {"/", "/", true},
      {"///", "/", true},
      {"%41b", "/Ab", true},
      {"", "", false},
      {"%00", "", false},
      {"a/b//", "/a/b", true},
  };
  for (const auto& c : cases) {
    std::string s = c.in;
    EXPECT_EQ(update_pubfolder_orthography(s), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(s, c.out) << c.in;
    }
  }
}

TEST(NamedItemsTable, FirstOfACaseInsensitiveNameWinsAndFindCopies) {
  CMatchlistTable table;
  EXPECT_EQ(table.find("x"), nullptr);
  EXPECT_FALSE(table.hasContainer());
  auto a = std::make_unique<CMatchlistEntry>(List(true, 0, "first"));
  a->m_name = "Unsafe Files";
  auto b = std::make_unique<CMatchlistEntry>(List(true, 0, "second"));
  b->m_name = "UNSAFE files";
  EXPECT_TRUE(table.add(std::move(a)));
  EXPECT_FALSE(table.add(std::move(b)));
  EXPECT_EQ(table.size(), 1u);
  auto found = table.find("UNSAFE FILES");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->m_filter, "first");
  found->m_filter = "changed";
  EXPECT_EQ(table.find("unsafe files")->m_filter, "first") << "find hands out a copy";
  // Only A-Z fold: other letters compare as they are.
  auto c = std::make_unique<CMatchlistEntry>(List(true, 0, "x"));
  c->m_name = "\xC3\x84";  // Ä
  table.add(std::move(c));
  EXPECT_EQ(table.find("\xC3\xA4"), nullptr);
  table.clear();
  EXPECT_EQ(table.size(), 0u);
  EXPECT_TRUE(table.hasContainer());
}

namespace {
int g_deleted = 0;
struct Group : NVCL::CRefCountedMT {
  int value = 0;
  ~Group() override { ++g_deleted; }
};
}  // namespace

TEST(RefCounted, HoldersKeepTheObjectAndTheLastReleaseDeletesIt) {
  g_deleted = 0;
  NVCL::CRefCountedPtr<Group> store = new Group();
  store->value = 1;
  NVCL::CRefCountedPtr<Group> reader = store;  // taken before a re-read
  store = new Group();                         // the re-read
  store->value = 2;
  EXPECT_EQ(reader->value, 1);
  EXPECT_EQ(g_deleted, 0);
  reader = NVCL::CRefCountedPtr<Group>();
  EXPECT_EQ(g_deleted, 1);
  NVCL::CRefCountedPtr<Group>& same = store;
  store = same;  // self-assignment keeps it
  EXPECT_EQ(store->value, 2);
  NVCL::CRefCountedPtr<Group> moved = std::move(store);
  EXPECT_TRUE(store.isEmpty());
  moved = nullptr;
  EXPECT_EQ(g_deleted, 2);
}

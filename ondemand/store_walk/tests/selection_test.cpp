// The scanners' selection tables, store URL parts and query texts, the
// list order and the progress of a folder.
#include "ondemand/store_walk/selection.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "ondemand/store_walk/storage.h"
#include "ondemand/store_walk/tree_walk.h"
#include "standins/exchange/store/store_query.h"
#include "standins/exchange/store/store_url.h"

namespace velmoran::ods {
namespace {

void AddMailbox(CMailboxTable& table, const std::string& name) {
  auto e = std::make_unique<CMailboxEntry>();
  e->setName(name);
  table.add(std::move(e));
}

void AddFolder(CFolderTable& table, const std::string& name, bool subfolders) {
  auto e = std::make_unique<CFolderEntry>();
  e->setName(name);
  e->m_include_subfolders = subfolders;
  table.add(std::move(e));
}

TEST(MailboxSelection, ModesAndTheAllKey) {
  CMailboxTable none, alice, all;
  AddMailbox(alice, "Alice");
  AddMailbox(all, kAllMailboxes);
  struct Case {
    uint32_t mode;
    const CMailboxTable* included;
    const CMailboxTable* excluded;
    const char* name;
    bool scanned;
  } cases[] = {
      {0, &all, &none, "Alice", false},  {1, &none, &all, "Alice", true},   {2, &none, &none, "Alice", false},
      {2, &alice, &none, "Alice", true}, {2, &alice, &none, "alice", true}, {2, &alice, &none, "Bob", false},
      {2, &all, &none, "Bob", true},     {3, &none, &none, "Bob", true},    {3, &none, &alice, "Alice", false},
      {3, &none, &alice, "Bob", true},   {3, &none, &all, "Bob", false},    {7, &all, &none, "Bob", false},
  };
  for (const Case& c : cases) {
    std::unique_ptr<CMailboxEntry> matched;
    EXPECT_EQ(IsMailboxToBeScanned(c.name, c.mode, *c.included, *c.excluded, &matched), c.scanned)
        << "mode " << c.mode << " " << c.name;
  }
}

TEST(FolderSelection, ParentsPrefixesAndEscapes) {
  CFolderTable none, salesDeep, salesOnly, all, root;
  AddFolder(salesDeep, "/Sales", true);
  AddFolder(salesOnly, "/Sales", false);
  AddFolder(all, kAllFolders, false);
  AddFolder(root, "/", true);
  CFolderTable spaced;
  AddFolder(spaced, "/Sales Team", false);
  struct Case {
    uint32_t mode;
    const CFolderTable* included;
    const CFolderTable* excluded;
    const char* path;
    bool scanned;
  } cases[] = {
      {2, &salesDeep, &none, "/Sales/2010/Q1", true},
      {2, &salesDeep, &none, "/Support", false},
      {2, &salesOnly, &none, "/Sales/2010/Q1", false},
      {2, &salesOnly, &none, "/Sales", true},
      {2, &root, &none, "/Anything/below", true},
      {2, &all, &none, "/Support", true},
      {2, &none, &none, "/Sales", false},
      {3, &none, &salesDeep, "/Sales/2010", false},
      {3, &none, &salesOnly, "/Sales/2010", true},
      {3, &none, &salesOnly, "/Sales", false},
      {3, &none, &all, "/Support", false},
      {3, &none, &none, "/Sales", true},
      // The tree's own level is dropped wherever the path has it.
      {2, &salesDeep, &none, "/public folders/Sales/2010", true},
      {2, &salesDeep, &none, "/PUBLIC FOLDERS/Sales", true},
      {3, &none, &salesDeep, "/Public Folders/Sales", false},
      {2, &salesDeep, &none, "/public foldersX/Sales", false},
      {2, &spaced, &none, "/Sales%20Team", true},
      {2, &spaced, &none, "/public folders/Sales%20Team", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsFolderToBeScanned(c.path, c.mode, *c.included, *c.excluded), c.scanned)
        << "mode " << c.mode << " " << c.path;
}

TEST(StoreUrls, Parts) {
  struct Case {
    const char* url;
    int from, to;
    const char* part;
  } cases[] = {
      {"file://./backofficestorage/d.example/MBX/u/Inbox", 5, kNoUrlPartLimit, "/MBX/u/Inbox"},
      {"file://./backofficestorage/d.example/public folders/Sales", 5, kNoUrlPartLimit, "/public folders/Sales"},
      {"a\\b\\c\\d\\e\\f", 5, kNoUrlPartLimit, "/f"},
      {"a\\b\\c\\d\\e\\f", 2, 4, "/c/d"},
      {"file://./few", 5, kNoUrlPartLimit, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(GetUrlPart(c.url, c.from, c.to), c.part) << c.url;
}

TEST(StoreUrls, CanonicalFormsAndQueries) {
  struct Case {
    const char* url;
    const char* canonical;  // null: refused
  } cases[] = {
      {"file://./BackOfficeStorage/corp.test/MBX/alice/", "file://./backofficestorage/corp.test/MBX/alice"},
      {"file:\\\\.\\backofficestorage\\corp.test\\MBX\\a b", "file://./backofficestorage/corp.test/MBX/a b"},
      {"file://./backofficestorage/localhost/public folders/Q\"uote",
       "file://./backofficestorage/localhost/public folders/Q%22uote"},
      {"file://./backofficestorage/localhost/public folders/it's%20here",
       "file://./backofficestorage/localhost/public folders/it's here"},
      {"file://./backofficestorage/localhost/public folders/%2F%25",
       "file://./backofficestorage/localhost/public folders/%2F%25"},
      {"file://./backofficestorage/localhost/public folders/Zürich",
       "file://./backofficestorage/localhost/public folders/Zürich"},
      {"file://./backofficestorage/bad\"domain/MBX/a", nullptr},
      {"file://./backofficestorage/corp.test/MBX/..", nullptr},
      {"file://./backofficestorage/corp.test/MBX//a", nullptr},
      {"http://elsewhere/MBX/a", nullptr},
  };
  for (const Case& c : cases) {
    std::string out, query;
    ASSERT_EQ(CanonicalStoreUrl(c.url, out), c.canonical != nullptr) << c.url;
    if (c.canonical == nullptr) {
      EXPECT_FALSE(BuildWalkQuery(c.url, true, query));
      continue;
    }
    EXPECT_EQ(out, c.canonical);
    // The query the walk sends parses back to the same folder.
    for (bool items : {true, false}) {
      ASSERT_TRUE(BuildWalkQuery(c.url, items, query)) << c.url;
      exchange::store::StoreQuery parsed;
      ASSERT_TRUE(exchange::store::ParseStoreQuery(query, parsed)) << query;
      EXPECT_EQ(parsed.url, out);
      EXPECT_FALSE(parsed.deep);
      EXPECT_EQ(parsed.where.size(), items ? 1u : 2u);
      exchange::store::StoreUrl a, b;
      ASSERT_TRUE(exchange::store::ParseStoreUrl(parsed.url, a));
      ASSERT_TRUE(exchange::store::ParseStoreUrl(c.canonical, b));
      EXPECT_EQ(a.names, b.names);
    }
  }
}

TEST(StorageLists, SystemMailboxesAndOrder) {
  EXPECT_TRUE(IsSystemMailbox("systemmailbox{2A1C}"));
  EXPECT_TRUE(IsSystemMailbox("MICROSOFT SYSTEM ATTENDANT"));
  EXPECT_FALSE(IsSystemMailbox("Microsoft System Attendant 2"));
  EXPECT_FALSE(IsSystemMailbox("SystemMailbox"));
  EXPECT_FALSE(IsSystemMailbox(nullptr));
  std::vector<std::string> names = {"b", "", "A", "a2", ""};
  std::sort(names.begin(), names.end(), StorageNameLess);
  EXPECT_EQ(names, (std::vector<std::string>{"", "", "A", "a2", "b"}));
}

TEST(FolderProgress, LargerOfVisibleAndHandedOver) {
  EXPECT_EQ(ProgressOfFolder(10, 3), 10u);
  EXPECT_EQ(ProgressOfFolder(0, 3), 3u);
  EXPECT_EQ(ProgressOfFolder(-1, 0), 0u);
}

}  // namespace
}  // namespace velmoran::ods

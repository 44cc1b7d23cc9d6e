#include "lib/directory/store_urls.h"

#include <gtest/gtest.h>

#include "foundation/text/strings.h"

namespace velmoran::directory {
namespace {

constexpr const char kRoot[] = "file://./backofficestorage/corp.test/public folders";

TEST(StoreUrls, StorePathsAndFolderPaths) {
  EXPECT_STREQ(FindUrlStorePath("file://./backofficestorage/d/MBX/x"), "/MBX/x");
  EXPECT_EQ(FindUrlStorePath("file://./backofficestorage/d"), nullptr);
  EXPECT_EQ(FindUrlStorePath(nullptr), nullptr);

  struct Case {
    const char* url;
    bool mailbox;
    const char* folder;  // of the upper-cased URL
  } cases[] = {
      {"file://./backofficestorage/corp.test/mbx/alice/Inbox/m.eml", true, "/MBX/ALICE/INBOX"},
      {"file:\\\\.\\backofficestorage\\corp.test\\MBX\\alice\\", true, "/MBX/ALICE"},
      {"file://./backofficestorage/corp.test/public folders/A/item.eml", false, "/PUBLIC FOLDERS/A"},
      {"file://./backofficestorage/corp.test/public folders/A/", false, "/PUBLIC FOLDERS/A"},
      {"file://./backofficestorage/corp.test/public folders", false, ""},
      {"file://./backofficestorage/corp.test/mbxes/x", false, "/MBXES"},
      {"file://./backofficestorage", false, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsMailboxUrl(c.url), c.mailbox) << c.url;
    std::string text = NvToUpper(c.url);
    GetUrlFolderPath(text);
    EXPECT_EQ(text, c.folder) << c.url;
  }
  EXPECT_FALSE(IsMailboxUrl(nullptr));
  std::string empty;
  GetUrlFolderPath(empty);
  EXPECT_EQ(empty, "");
  std::string mixed = "a\\b/c\\";
  EXPECT_EQ(BackslashesToSlashes(mixed), "a/b/c/");
}

void Add(CFolderTable& table, const std::string& name, bool subfolders) {
  auto e = std::make_unique<CFolderEntry>();
  e->setName(name);
  e->m_include_subfolders = subfolders;
  table.add(std::move(e));
}

TEST(StoreUrls, ExamineFolderTable) {
  const std::string inA = std::string(kRoot) + "/A/item.eml";
  const std::string inAB = std::string(kRoot) + "/A/B/item.eml";
  const std::string inC = std::string(kRoot) + "/C/item.eml";
  const std::string top = kRoot;
  struct Entry {
    const char* name;
    bool subfolders;
  };
  struct Case {
    const char* what;
    int mode;
    std::vector<Entry> entries;
    std::string url;
    bool scan;
  } cases[] = {
      {"none", EXAMINE_NONE, {}, "", false},
      {"all", EXAMINE_ALL, {}, "", true},
      {"unknown mode", 7, {}, inA, true},
      {"included, empty url", EXAMINE_INCLUDED, {}, "", true},
      {"included, top folder itself", EXAMINE_INCLUDED, {}, top, true},
      {"excluded, top folder itself", EXAMINE_EXCLUDED, {{"/PUBLIC FOLDERS/A", false}}, top, true},
      {"included, empty table", EXAMINE_INCLUDED, {}, inA, false},
      {"excluded, empty table", EXAMINE_EXCLUDED, {}, inA, true},
      {"included, /*", EXAMINE_INCLUDED, {{"/*", false}}, inAB, true},
      {"excluded, /*", EXAMINE_EXCLUDED, {{"/*", false}}, inAB, false},
      {"included A, direct", EXAMINE_INCLUDED, {{"/public folders/a", false}}, inA, true},
      {"included A, below, flag 0", EXAMINE_INCLUDED, {{"/PUBLIC FOLDERS/A", false}}, inAB, false},
      {"included A, below, flag 1", EXAMINE_INCLUDED, {{"/PUBLIC FOLDERS/A", true}}, inAB, true},
      {"included A, other folder", EXAMINE_INCLUDED, {{"/PUBLIC FOLDERS/A", true}}, inC, false},
      {"excluded A, direct", EXAMINE_EXCLUDED, {{"/PUBLIC FOLDERS/A", false}}, inA, false},
      {"excluded A, below, flag 0", EXAMINE_EXCLUDED, {{"/PUBLIC FOLDERS/A", false}}, inAB, true},
      {"excluded A, below, flag 1", EXAMINE_EXCLUDED, {{"/PUBLIC FOLDERS/A", true}}, inAB, false},
      {"nearest ancestor decides", EXAMINE_INCLUDED, {{"/PUBLIC FOLDERS/A", false}, {"/", true}}, inAB, false},
      {"root entry covers all", EXAMINE_INCLUDED, {{"/", true}}, inAB, true},
  };
  for (const Case& c : cases) {
    CFolderTable table, other;
    for (const Entry& e : c.entries) Add(table, e.name, e.subfolders);
    const CFolderTable& inc = c.mode == EXAMINE_EXCLUDED ? other : table;
    const CFolderTable& exc = c.mode == EXAMINE_EXCLUDED ? table : other;
    EXPECT_EQ(ExamineFolder(c.url.empty() ? nullptr : c.url.c_str(), c.mode, inc, exc), c.scan) << c.what;
  }
  CFolderTable empty;
  EXPECT_EQ(FindFolderEntry(empty, "/"), nullptr);
}

}  // namespace
}  // namespace velmoran::directory

// The folder walk over a store under a temporary machine root: newest
// first, hidden items left out, incremental marks and progress.
#include "ondemand/store_walk/tree_walk.h"

#include <gtest/gtest.h>

#include "ondemand/store_walk/pool_threads.h"
#include "standins/exchange/store/mail_store.h"
#include "standins/exchange/store/store_time.h"
#include "tests/support/temp_root.h"

namespace velmoran::ods {
namespace {

namespace store = exchange::store;
namespace ado = exchange::ado;

constexpr const char kBox[] = "file://./backofficestorage/corp.test/MBX/alice";
constexpr const char kTreeWalkInbox[] = "file://./backofficestorage/corp.test/MBX/alice/Inbox";
constexpr int64_t kBase = 1700000000000;  // ms since 1970

store::StoreUrl TreeWalkUrl(const std::string& text) {
  store::StoreUrl u;
  EXPECT_TRUE(store::ParseStoreUrl(text, u)) << text;
  return u;
}

class TreeWalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(store::MailStore::Create("Mailbox Store", store::StoreKind::Mailbox, m_store), S_OK);
    ASSERT_EQ(m_store->CreateMailbox("corp.test", "alice"), S_OK);
    m_stop = plat::CreateEvent(true, false);
    ASSERT_EQ(m_connection.put_Provider(ado::kExOleDbProvider), S_OK);
    ASSERT_EQ(m_connection.Open(kBox, "", "", ado::adOptionUnspecified), S_OK);
  }
  void TearDown() override { plat::CloseHandle(m_stop); }

  // An item in the folder modified `minutes` after the base time.
  void Add(const std::string& folder, const std::string& name, int minutes, bool hidden = false) {
    const std::string url = folder + "/" + name;
    ASSERT_EQ(m_store->AddItem(TreeWalkUrl(folder), name, "Subject: " + name + "\r\n\r\nbody\r\n"), S_OK);
    ASSERT_EQ(m_store->SetProperty(TreeWalkUrl(url), store::kLastModifiedProperty,
                                   store::FormatStoreTime(kBase + minutes * 60000)),
              S_OK);
    if (hidden) {
      ASSERT_EQ(m_store->SetProperty(TreeWalkUrl(url), store::kHiddenProperty, "1"), S_OK);
    }
  }

  static double Time(int minutes) { return store::OleDateOf(kBase + minutes * 60000); }

  // Walks `url` and returns the names of the items handed over.
  std::vector<std::string> Walk(const std::string& url, bool recursive, bool newOnly, std::vector<PendingMark>* marks,
                                HRESULT* result = nullptr, const std::string& failOn = "") {
    std::vector<std::string> names;
    TreeWalkItem walk;
    walk.StopEvent = m_stop;
    walk.Connection = &m_connection;
    walk.ProcessedCounter = [this](uint32_t n) { m_progress += n; };
    WalkOptions options;
    options.recursive = recursive;
    options.newFilesOnly = newOnly;
    options.marks = marks;
    const HRESULT hr = ProcessTreeADO(
        url,
        [&](const TreeWalkItem& item) -> HRESULT {
          if (item.IsFolder) return S_OK;
          if (item.Name == failOn) return kScanServerUnreachable;
          names.push_back(item.Name);
          return S_OK;
        },
        walk, options);
    if (result != nullptr) *result = hr;
    return names;
  }

  velmoran::test::TempRoot m_root;
  std::unique_ptr<store::MailStore> m_store;
  ado::Connection m_connection;
  plat::Handle m_stop = nullptr;
  uint32_t m_progress = 0;
};

TEST_F(TreeWalkTest, NewestFirstThenOnlyWhatIsNewer) {
  Add(kTreeWalkInbox, "old", 1);
  Add(kTreeWalkInbox, "new", 3);
  Add(kTreeWalkInbox, "middle", 2);
  Add(kTreeWalkInbox, "secret", 4, true);
  std::vector<PendingMark> marks;
  EXPECT_EQ(Walk(kBox, true, true, &marks), (std::vector<std::string>{"new", "middle", "old"}));
  // The marks stay pending until the caller writes them.
  ASSERT_EQ(marks.size(), 1u);
  EXPECT_EQ(marks[0].mark, Time(3));
  EXPECT_EQ(GetOdsScanIdHeader(&m_connection, kTreeWalkInbox), 0.0);
  ASSERT_TRUE(WritePendingMarks(marks));
  EXPECT_EQ(GetOdsScanIdHeader(&m_connection, kTreeWalkInbox), Time(3));

  EXPECT_TRUE(Walk(kBox, true, true, nullptr).empty());
  Add(kTreeWalkInbox, "arrived", 5);
  EXPECT_EQ(Walk(kBox, true, true, nullptr), (std::vector<std::string>{"arrived"}));
  // Without pending marks the mark is written at once; a full scan hands
  // everything over and still moves the mark.
  EXPECT_EQ(GetOdsScanIdHeader(&m_connection, kTreeWalkInbox), Time(5));
  EXPECT_EQ(Walk(kBox, true, false, nullptr).size(), 4u);
}

TEST_F(TreeWalkTest, TheMarksExactTimeStopsTheWalk) {
  Add(kTreeWalkInbox, "a", 1);
  Add(kTreeWalkInbox, "b", 2);
  ASSERT_TRUE(SetOdsScanIdHeader(&m_connection, kTreeWalkInbox, Time(2)));
  EXPECT_TRUE(Walk(kTreeWalkInbox, false, true, nullptr).empty());
  ASSERT_TRUE(SetOdsScanIdHeader(&m_connection, kTreeWalkInbox, Time(1)));
  EXPECT_EQ(Walk(kTreeWalkInbox, false, true, nullptr), (std::vector<std::string>{"b"}));
}

TEST_F(TreeWalkTest, PastTheMarkEverySubfolderIsStillWalkedAgainstItsOwn) {
  const std::string projects = std::string(kTreeWalkInbox) + "/Projects";
  const std::string deeper = projects + "/2026";
  ASSERT_EQ(m_store->CreateFolder(TreeWalkUrl(kTreeWalkInbox), "Projects"), S_OK);
  ASSERT_EQ(m_store->CreateFolder(TreeWalkUrl(projects), "2026"), S_OK);
  Add(projects, "deep", 9);
  Add(deeper, "deepest", 4);
  Add(kTreeWalkInbox, "newer", 3);
  Add(kTreeWalkInbox, "older", 1);
  ASSERT_TRUE(SetOdsScanIdHeader(&m_connection, kTreeWalkInbox, Time(2)));
  std::vector<PendingMark> marks;
  EXPECT_EQ(Walk(kTreeWalkInbox, true, true, &marks), (std::vector<std::string>{"newer", "deep", "deepest"}));
  ASSERT_TRUE(WritePendingMarks(marks));
  EXPECT_EQ(GetOdsScanIdHeader(&m_connection, kTreeWalkInbox), Time(3));
  EXPECT_EQ(GetOdsScanIdHeader(&m_connection, projects), Time(9));
  EXPECT_EQ(GetOdsScanIdHeader(&m_connection, deeper), Time(4));
  // Mail filed into a subfolder after that walk is found by the next one,
  // from the mailbox down.
  EXPECT_TRUE(Walk(kBox, true, true, nullptr).empty());
  Add(deeper, "filed", 10);
  EXPECT_EQ(Walk(kBox, true, true, nullptr), (std::vector<std::string>{"filed"}));
}

TEST_F(TreeWalkTest, UnreachableServerEndsEveryEnclosingWalkWithoutMarks) {
  const std::string projects = std::string(kTreeWalkInbox) + "/Projects";
  ASSERT_EQ(m_store->CreateFolder(TreeWalkUrl(kTreeWalkInbox), "Projects"), S_OK);
  Add(projects, "deep", 1);
  Add(projects, "deeper", 2);
  Add(kTreeWalkInbox, "top", 3);
  std::vector<PendingMark> marks;
  HRESULT hr = S_OK;
  EXPECT_EQ(Walk(kBox, true, false, &marks, &hr, "deeper"), (std::vector<std::string>{"top"}));
  EXPECT_EQ(hr, kScanServerUnreachable);
  EXPECT_TRUE(marks.empty());
  // A stopped walk writes no mark either.
  plat::SetEvent(m_stop);
  EXPECT_TRUE(Walk(kBox, true, false, &marks).empty());
  EXPECT_TRUE(marks.empty());
}

TEST_F(TreeWalkTest, ProgressIsTheLargerOfVisibleAndHandedOver) {
  for (int i = 0; i < 10; ++i) Add(kTreeWalkInbox, std::string(1, 'm').append(std::to_string(i)), i);
  ASSERT_TRUE(SetOdsScanIdHeader(&m_connection, kTreeWalkInbox, Time(6)));
  EXPECT_EQ(Walk(kTreeWalkInbox, false, true, nullptr).size(), 3u);
  EXPECT_EQ(m_progress, 10u);
  // An empty folder adds nothing and gets no mark.
  m_progress = 0;
  EXPECT_TRUE(Walk(std::string(kBox) + "/Drafts", false, true, nullptr).empty());
  EXPECT_EQ(m_progress, 0u);
  EXPECT_EQ(GetOdsScanIdHeader(&m_connection, std::string(kBox) + "/Drafts"), 0.0);
}

}  // namespace
}  // namespace velmoran::ods

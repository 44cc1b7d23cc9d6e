// The task's lists from the protection service, or from the directory and
// the folder tree when the service cannot be used.
#include "ondemand/store_walk/storage.h"

#include <gtest/gtest.h>

namespace velmoran::ods {
namespace {

struct Entry {
  std::string name, url, email;
};

// A service list over fixed entries.
class FakeList : public storage::INVStorageList {
 public:
  FakeList(std::vector<Entry> entries, uint32_t* polls) : m_entries(std::move(entries)), m_polls(polls) {}
  HRESULT Refresh(DWORD) override { return S_OK; }
  HRESULT getFirst() override { return Move(0); }
  HRESULT getNext() override { return Move(m_at + 1); }
  HRESULT getPollingIterations(uint32_t* out) override {
    *out = *m_polls;
    return S_OK;
  }
  HRESULT getName(std::string* out) override { return Get(&Entry::name, out); }
  HRESULT getUrl(std::string* out) override { return Get(&Entry::url, out); }
  HRESULT getEmail(std::string* out) override { return Get(&Entry::email, out); }

 private:
  HRESULT Move(size_t at) {
    m_at = at;
    return at < m_entries.size() ? S_OK : storage::kNoMoreItems;
  }
  HRESULT Get(std::string Entry::*field, std::string* out) {
    if (m_at >= m_entries.size()) return E_POINTER;
    *out = m_entries[m_at].*field;
    return S_OK;
  }
  std::vector<Entry> m_entries;
  uint32_t* m_polls;
  size_t m_at = 0;
};

class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override { m_stop = plat::CreateEvent(true, false); }
  void TearDown() override { plat::CloseHandle(m_stop); }

  StorageSources Sources(bool serviceUp, std::vector<Entry> mailboxes, std::vector<Entry> folders) {
    StorageSources s;
    auto make = [this, serviceUp](std::vector<Entry> entries) {
      return [this, serviceUp, entries](std::unique_ptr<storage::INVStorageList>& out) -> HRESULT {
        if (!serviceUp) return MakeHr(0x80070002u);
        out = std::make_unique<FakeList>(entries, &m_polls);
        return S_OK;
      };
    };
    s.mailboxService = make(std::move(mailboxes));
    s.folderService = make(std::move(folders));
    s.directoryUsers = [this](bool, const StorageSources::UserSink& sink) -> HRESULT {
      ++m_directoryWalks;
      for (const Entry& u : m_directory) {
        const HRESULT hr = sink(u.name.c_str(), u.email.c_str(), u.url != "remote");
        if (hr == kEnumerationStopped) return hr;
      }
      return S_OK;
    };
    s.folderTree = [this](const StorageSources::FolderSink& sink) -> HRESULT {
      ++m_treeWalks;
      sink("Sales", "file://./backofficestorage/localhost/public folders/Sales");
      return S_OK;
    };
    return s;
  }

  plat::Handle m_stop = nullptr;
  uint32_t m_polls = 1;
  int m_directoryWalks = 0;
  int m_treeWalks = 0;
  std::vector<Entry> m_directory;
};

TEST_F(StorageTest, TheServiceListWithoutSystemMailboxesSorted) {
  CStorage lists(Sources(true,
                         {{"b", "u1", ""},
                          {"systemmailbox{2A1C}", "u2", ""},
                          {"A", "u3", "a@x"},
                          {"MICROSOFT SYSTEM ATTENDANT", "u4", ""},
                          {"Microsoft System Attendant 2", "u5", ""},
                          {"", "u6", ""},
                          {"nourl", "", ""}},
                         {{"Z", "file://z", ""}, {"a", "file://A", ""}}));
  ASSERT_EQ(lists.Enumerate(m_stop, true, true), S_OK);
  ASSERT_EQ(lists.GetMBCount(), 3);
  EXPECT_EQ(lists.GetMBName(0), "A");
  EXPECT_EQ(lists.GetMBEmail(0), "a@x");
  EXPECT_EQ(lists.GetMBName(1), "b");
  EXPECT_EQ(lists.GetMBName(2), "Microsoft System Attendant 2");
  EXPECT_EQ(lists.GetMBName(3), "");
  ASSERT_EQ(lists.GetPFCount(), 2);
  EXPECT_EQ(lists.GetPFUrl(0), "file://A");
  EXPECT_EQ(m_directoryWalks + m_treeWalks, 0);
}

TEST_F(StorageTest, AnEmptyServiceListIsTakenAsItIs) {
  CStorage lists(Sources(true, {}, {}));
  EXPECT_EQ(lists.Enumerate(m_stop, true, true), S_OK);
  EXPECT_EQ(lists.GetMBCount(), 0);
  EXPECT_EQ(lists.GetMBName(0), "");
  EXPECT_EQ(m_directoryWalks + m_treeWalks, 0);
}

TEST_F(StorageTest, WithoutTheServiceTheDirectoryAndTheTree) {
  m_directory = {{"Udo", "local", "u@d.example"}, {"Far", "remote", "f@d.example"}, {"NoAt", "local", "noat"}};
  CStorage lists(Sources(false, {}, {}));
  ASSERT_EQ(lists.Enumerate(m_stop, true, true), S_OK);
  ASSERT_EQ(lists.GetMBCount(), 1);
  EXPECT_EQ(lists.GetMBUrl(0), "file://./backofficestorage/d.example/mbx/u");
  ASSERT_EQ(lists.GetPFCount(), 1);
  EXPECT_EQ(lists.GetPFPath(0), "/public folders/Sales");
  EXPECT_EQ(lists.GetPFEmail(0), "");
}

TEST_F(StorageTest, AStopWhileWaitingForTheServiceLeavesTheFolders) {
  CStorage lists(Sources(true, {{"a", "u", ""}}, {{"f", "file://f", ""}}));
  ASSERT_EQ(lists.Enumerate(m_stop, true, true), S_OK);
  m_polls = 0;  // before its first pass: the wait ends on the stop
  plat::SetEvent(m_stop);
  EXPECT_EQ(lists.Enumerate(m_stop, true, true), kEnumerationStopped);
  EXPECT_EQ(lists.GetPFCount(), 1);
  // Without a stop event there is no waiting: the directory answers.
  EXPECT_EQ(lists.EnumerateMBs(nullptr, true, true), S_OK);
  EXPECT_EQ(m_directoryWalks, 1);
}

}  // namespace
}  // namespace velmoran::ods

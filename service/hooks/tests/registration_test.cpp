// Registration exports called from the program's directory, and the counts
// of protected mailboxes and public folders.
#include "service/hooks/registration.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "foundation/statistics/statistics.h"
#include "foundation/sync/sync.h"
#include "lib/service/common/service_state.h"
#include "lib/service/storage/global_storage.h"
#include "platform/timers/clock.h"
#include "tests/support/temp_root.h"
#include "tests/support/trace/trace_capture.h"
#include "tests/support/wait.h"

namespace velmoran::hooks {
namespace {

namespace fs = std::filesystem;
using velmoran::test::Eventually;

class Registration : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = m_root / "program";
    fs::create_directories(m_dir);
    for (const char* name : {kStoreScannerLibrary, kSmtpSinkLibrary})
      fs::create_symlink(HOOK_REGISTRATION_MODULE, m_dir / name);
    test::SetModuleDirectory(m_dir.string());
    setenv("VELMORAN_HOOK_MODULE_LOG", (m_root / "calls.log").c_str(), 1);
    unsetenv("VELMORAN_HOOK_MODULE_RESULT");
  }
  void TearDown() override {
    test::SetModuleDirectory("");
    unsetenv("VELMORAN_HOOK_MODULE_LOG");
    unsetenv("VELMORAN_HOOK_MODULE_RESULT");
  }
  std::string Calls() { return velmoran::test::ReadFileBytes(m_root / "calls.log"); }

  velmoran::test::TempRoot m_root;
  velmoran::test::TraceCapture m_trace{m_root.path()};
  fs::path m_dir;
};

TEST_F(Registration, EachWrapperCallsItsLibrarysExport) {
  EXPECT_EQ(RegisterAVAPIDll(), S_OK);
  EXPECT_EQ(RegisterSmtpHookLibrary(), S_OK);
  EXPECT_EQ(UnregisterSmtpHookLibrary(), S_OK);
  EXPECT_EQ(UnregisterAVAPIDll(), S_OK);
  EXPECT_EQ(Calls(),
            "libnvavsapi.so register\nlibnvsmtphk.so register\nlibnvsmtphk.so unregister\nlibnvavsapi.so unregister\n");
  EXPECT_EQ(m_trace.Count("RegisterAVAPIDll()\n"), 1u);
  EXPECT_EQ(m_trace.Count("libnvavsapi.so library registered\n"), 1u);
  EXPECT_EQ(m_trace.Count("libnvsmtphk.so library unregistered\n"), 1u);
}

TEST_F(Registration, FailuresArePassedOn) {
  // The export's own failure, unchanged.
  setenv("VELMORAN_HOOK_MODULE_RESULT", "80004005", 1);
  EXPECT_EQ(RegisterAVAPIDll(), E_FAIL);
  EXPECT_EQ(m_trace.Count("Can't register libnvavsapi.so library\n"), 1u);
  unsetenv("VELMORAN_HOOK_MODULE_RESULT");

  // A library missing from the program's directory, and a file that is no
  // library.
  fs::remove(m_dir / kSmtpSinkLibrary);
  EXPECT_EQ(RegisterSmtpHookLibrary(), kModuleNotFound);
  velmoran::test::WriteFileBytes(m_dir / kSmtpSinkLibrary, "not a library");
  EXPECT_EQ(UnregisterSmtpHookLibrary(), E_FAIL);
  EXPECT_EQ(m_trace.Count("Can't unregister libnvsmtphk.so library\n"), 1u);
  EXPECT_EQ(Calls(), "libnvavsapi.so register\n");
}

TEST(SystemMailboxName, PrefixInAnyCase) {
  EXPECT_TRUE(IsSystemMailboxName("SystemMailbox{1F05A927}"));
  EXPECT_TRUE(IsSystemMailboxName("SYSTEMMAILBOX{x"));
  EXPECT_FALSE(IsSystemMailboxName("SystemMailbox"));
  EXPECT_FALSE(IsSystemMailboxName("Alice"));
}

// The global storage filled with the given mailboxes and folders.
class Counting : public ::testing::Test {
 protected:
  void SetUp() override {
    g_hServStopEvent = NvCreateEvent(true, false);
    m_statistics = std::make_unique<CStatistics>(nullptr);
    g_theStatistics = m_statistics.get();
  }
  void TearDown() override {
    NvSetEvent(g_hServStopEvent.load());
    storage::GlobalStorageCleanup();
    g_theStatistics = nullptr;
    m_clock.reset();
    NvCloseHandle(g_hServStopEvent.exchange(nullptr));
  }
  void Fill(std::vector<std::string> mailboxes, std::vector<std::string> folders) {
    m_clock = std::make_unique<plat::TestClock>();
    storage::StorageSources s;
    s.pollingInterval = [] { return 0; };
    s.storeInstalled = [] { return true; };
    s.storeState = [] { return 4; };
    s.waitForStore = [] {};
    s.enumMailboxes = [mailboxes](storage::PollContext* c) {
      for (const std::string& name : mailboxes)
        c->storage->InsertMailbox(name.c_str(), ("file://./backofficestorage/corp.test/mbx/" + name).c_str(), "", "",
                                  "", "", "", "");
      return S_OK;
    };
    s.enumPubFolders = [folders](storage::PollContext* c) {
      for (const std::string& name : folders)
        c->storage->InsertPubFolder(name.c_str(), ("file://./x/" + name).c_str(), "");
      return S_OK;
    };
    s.firstWaitMs = 0;
    s.firstSliceMs = 0;
    ASSERT_TRUE(storage::test::GlobalStorageInitWith(std::move(s)));
    storage::GlobalStorageRef store;
    ASSERT_TRUE(Eventually([&] {
      return store->GetMailboxPollingIterations() > 0 && store->GetPubFolderPollingIterations() > 0;
    }));
  }

  velmoran::test::TempRoot m_root;
  std::unique_ptr<plat::TestClock> m_clock;
  std::unique_ptr<CStatistics> m_statistics;
};

TEST_F(Counting, SystemMailboxesInAnyCaseAreNotCounted) {
  Fill({"Alice", "SystemMailbox{1}", "systemmailbox{2}", "Bob"}, {"A", "B", "C"});
  EXPECT_EQ(RegisterMBStorageHooks(g_hServStopEvent.load()), S_OK);
  EXPECT_EQ(m_statistics->getProtectedMailboxes(), 2u);
  EXPECT_EQ(RegisterPFStorageHooks(g_hServStopEvent.load()), S_OK);
  EXPECT_EQ(m_statistics->getProtectedPubFolders(), 3u);
}

TEST_F(Counting, OnlySystemMailboxesOrAStopGiveNone) {
  Fill({"SystemMailbox{1}", "SYSTEMMAILBOX{2}"}, {"A"});
  m_statistics->setProtectedMailboxes(7);
  EXPECT_EQ(RegisterMBStorageHooks(g_hServStopEvent.load()), S_OK);
  EXPECT_EQ(m_statistics->getProtectedMailboxes(), 0u);
  // A stop before the first entry: the partial count (none) is stored.
  HANDLE stop = NvCreateEvent(true, true);
  EXPECT_EQ(RegisterPFStorageHooks(stop), S_OK);
  EXPECT_EQ(m_statistics->getProtectedPubFolders(), 0u);
  NvCloseHandle(stop);
}

}  // namespace
}  // namespace velmoran::hooks

// The polling thread on a test clock with enumerations of the test's own:
// when cycles run, what a refresh answers, what a failed cycle keeps, the
// cleanup stopping the thread, and a thread that outlives its stop dropping
// the last reference without reading the settings again.
#include "lib/service/storage/global_storage.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/sync/sync.h"
#include "lib/service/common/service_state.h"
#include "lib/service/storage/storage_filling.h"
#include "platform/timers/clock.h"
#include "tests/support/temp_root.h"
#include "tests/support/trace/trace_capture.h"
#include "tests/support/wait.h"

namespace velmoran::storage {
namespace {

using velmoran::test::Eventually;

// What the fake directory and store answer.
struct World {
  std::mutex mutex;
  std::vector<std::string> users{"alice", "bob"};
  HRESULT mailboxResult = S_OK;
  std::atomic<int32_t> interval{0};
  std::atomic<int> intervalReads{0};
  std::atomic<int> storeState{4};
  bool storeInstalled = true;
  // When set, a mailbox enumeration waits for it.
  std::shared_future<void> gate;
  std::atomic<bool> atGate{false};
};

StorageSources FakeSources(std::shared_ptr<World> world) {
  StorageSources s;
  s.pollingInterval = [world] {
    ++world->intervalReads;
    return world->interval.load();
  };
  s.storeInstalled = [world] { return world->storeInstalled; };
  s.storeState = [world] { return world->storeState.load(); };
  s.waitForStore = [] {};
  s.enumMailboxes = [world](PollContext* context) {
    std::vector<std::string> users;
    HRESULT result;
    std::shared_future<void> gate;
    {
      std::lock_guard<std::mutex> lock(world->mutex);
      users = world->users;
      result = world->mailboxResult;
      gate = world->gate;
    }
    if (gate.valid()) {
      world->atGate = true;
      gate.wait();
    }
    for (const std::string& u : users) {
      std::string mail = u + "@corp.test";
      exchange::Variant proxies = exchange::Variant::FromString("SMTP:" + mail);
      OnMailboxFound(u.c_str(), mail.c_str(), true, &proxies, ("/dn/" + u).c_str(), context);
    }
    return result;
  };
  s.enumPubFolders = [](PollContext* context) {
    return OnPublicFolderFound("Folder", "file://./backofficestorage/localhost/Public Folders/Folder", nullptr,
                               context);
  };
  return s;
}

class GlobalStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_hServStopEvent = NvCreateEvent(true, false);
    clock = std::make_unique<plat::TestClock>();
  }
  void TearDown() override {
    NvSetEvent(g_hServStopEvent.load());
    GlobalStorageCleanup();
    // The thread ends on the stop event; its sources go with the object.
    EXPECT_TRUE(Eventually([&] { return world.use_count() == 1; }));
    clock.reset();
    NvCloseHandle(g_hServStopEvent.exchange(nullptr));
  }

  void Start() {
    ASSERT_TRUE(test::GlobalStorageInitWith(FakeSources(world)));
    storage = GetGlobalStorage();
    ASSERT_NE(storage, nullptr);
    storage->Release();  // the process keeps its own reference
    Advance(kFirstPollWaitMs);
    Advance(kPollFirstSliceMs);
    ASSERT_TRUE(Eventually([&] { return storage->GetPubFolderPollingIterations() == 1; }));
  }
  // Moves the clock once the polling thread waits, and lets the pass end.
  void Advance(uint64_t ms) {
    ASSERT_TRUE(Idle());
    clock->Advance(ms);
    ASSERT_TRUE(Idle());
  }
  bool Idle() {
    return Eventually([&] { return clock->Waiters() >= 1 && clock->NextDeadline() > clock->Now(); });
  }
  // Slices of 300 s until the next mailbox cycle (0 when none within `limit`).
  int SlicesToNextCycle(int limit) {
    const uint32_t before = storage->GetMailboxPollingIterations();
    for (int i = 1; i <= limit; ++i) {
      Advance(kPollSliceMs);
      if (storage->GetMailboxPollingIterations() != before) return i;
    }
    return 0;
  }
  std::vector<std::string> Mailboxes() {
    std::vector<std::string> names;
    uint32_t id = 0;
    for (InfoRef<FMailboxEntry> e = storage->GetFirstMailbox(&id); e; e = storage->GetNextMailbox(&id))
      names.push_back(e->getDisplayName());
    return names;
  }

  std::shared_ptr<World> world = std::make_shared<World>();
  std::unique_ptr<plat::TestClock> clock;
  IGlobalStorage* storage = nullptr;
};

TEST_F(GlobalStorageTest, PeriodOfCycles) {
  struct Case {
    int32_t interval;
    int slices;  // after the first cycle; 0: none within 30
  } cases[] = {{0, 0}, {7200, 25}, {600, 13}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interval);
    world->interval = c.interval;
    Start();
    EXPECT_EQ(storage->GetMailboxPollingIterations(), 1u);
    EXPECT_EQ(SlicesToNextCycle(30), c.slices);
    NvSetEvent(g_hServStopEvent.load());
    GlobalStorageCleanup();
    ASSERT_TRUE(Eventually([&] { return world.use_count() == 1; }));
    NvResetEvent(g_hServStopEvent.load());
  }
}

TEST_F(GlobalStorageTest, ChangedIntervalRunsTwoWaitsLater) {
  world->interval = 7200;
  Start();
  world->interval = 600;
  EXPECT_EQ(SlicesToNextCycle(30), 3);
  EXPECT_EQ(SlicesToNextCycle(30), 13);
}

TEST_F(GlobalStorageTest, RefreshAnswers) {
  Start();
  // A cycle that cannot end yet: a refresh without waiting times out.
  std::promise<void> open;
  {
    std::lock_guard<std::mutex> lock(world->mutex);
    world->gate = open.get_future().share();
  }
  auto zero = std::async(std::launch::async, [&] { return storage->RefreshMailboxes(0); });
  ASSERT_TRUE(Eventually([&] { return world->atGate.load(); }));
  clock->Advance(1);  // a wait of 0 ms ends once the test clock has moved
  EXPECT_EQ(zero.get(), kRefreshTimeout);
  {
    std::lock_guard<std::mutex> lock(world->mutex);
    world->gate = {};
    world->users = {"carol"};
  }
  open.set_value();
  ASSERT_TRUE(Idle());
  auto refresh = std::async(std::launch::async, [&] { return storage->RefreshMailboxes(0xFFFFFFFF); });
  EXPECT_EQ(refresh.get(), S_OK);
  EXPECT_EQ(Mailboxes(), std::vector<std::string>{"carol"});
  EXPECT_TRUE(storage->FindRecipient("CAROL@corp.test"));
  EXPECT_FALSE(storage->FindRecipient("alice@corp.test"));

  NvSetEvent(g_hServStopEvent.load());
  EXPECT_EQ(storage->RefreshPubFolders(0xFFFFFFFF), kRefreshStopping);
}

TEST_F(GlobalStorageTest, FailedEnumerationKeepsTheEntries) {
  velmoran::test::TempRoot root;
  velmoran::test::TraceCapture trace(root.path());
  Start();
  EXPECT_EQ(Mailboxes(), (std::vector<std::string>{"alice", "bob"}));
  {
    std::lock_guard<std::mutex> lock(world->mutex);
    world->users = {"alice"};
    world->mailboxResult = HResultFromWin32(ERROR_TIMEOUT);
  }
  auto refresh = [&] {
    return std::async(std::launch::async, [&] { return storage->RefreshMailboxes(0xFFFFFFFF); }).get();
  };
  EXPECT_EQ(refresh(), S_OK);
  EXPECT_EQ(storage->GetMailboxPollingIterations(), 2u);
  EXPECT_EQ(Mailboxes(), (std::vector<std::string>{"alice", "bob"}));
  EXPECT_TRUE(storage->FindRecipient("bob@corp.test"));
  EXPECT_EQ(trace.Count("MB polling failed : 0x800705B4, the previous entries are kept\n"), 1u);
  {
    std::lock_guard<std::mutex> lock(world->mutex);
    world->mailboxResult = S_OK;
  }
  EXPECT_EQ(refresh(), S_OK);
  EXPECT_EQ(Mailboxes(), std::vector<std::string>{"alice"});
  EXPECT_FALSE(storage->FindRecipient("bob@corp.test"));
}

TEST_F(GlobalStorageTest, FailedMailboxCycleKeepsItsRecipientsThroughThePublicFolderCycle) {
  world->interval = 600;  // both kinds due in the same pass
  Start();
  {
    std::lock_guard<std::mutex> lock(world->mutex);
    world->users = {"alice"};
    world->mailboxResult = HResultFromWin32(ERROR_TIMEOUT);
  }
  const uint32_t folderCycles = storage->GetPubFolderPollingIterations();
  ASSERT_NE(SlicesToNextCycle(30), 0);
  ASSERT_EQ(storage->GetPubFolderPollingIterations(), folderCycles + 1);
  EXPECT_EQ(Mailboxes(), (std::vector<std::string>{"alice", "bob"}));
  EXPECT_TRUE(storage->FindRecipient("bob@corp.test"));
  EXPECT_TRUE(storage->FindRecipientByLegacyDN("/dn/bob"));
  {
    std::lock_guard<std::mutex> lock(world->mutex);
    world->mailboxResult = S_OK;
  }
  // Only a mailbox cycle that succeeds drops what it did not see.
  ASSERT_NE(SlicesToNextCycle(30), 0);
  EXPECT_FALSE(storage->FindRecipient("bob@corp.test"));
  EXPECT_TRUE(storage->FindRecipient("alice@corp.test"));
}

TEST_F(GlobalStorageTest, StoreStates) {
  // Not installed: empty cycles that count.
  world->storeInstalled = false;
  Start();
  EXPECT_EQ(storage->GetMailboxPollingIterations(), 1u);
  EXPECT_TRUE(Mailboxes().empty());
  NvSetEvent(g_hServStopEvent.load());
  GlobalStorageCleanup();
  ASSERT_TRUE(Eventually([&] { return world.use_count() == 1; }));
  NvResetEvent(g_hServStopEvent.load());

  // Installed but stopped: no cycle, a refresh still ends with the pass.
  world->storeInstalled = true;
  world->storeState = 1;
  ASSERT_TRUE(test::GlobalStorageInitWith(FakeSources(world)));
  storage = GetGlobalStorage();
  storage->Release();
  Advance(kFirstPollWaitMs);
  Advance(kPollFirstSliceMs);
  auto refresh = std::async(std::launch::async, [&] { return storage->RefreshMailboxes(0xFFFFFFFF); });
  EXPECT_EQ(refresh.get(), S_OK);
  EXPECT_EQ(storage->GetMailboxPollingIterations(), 0u);
  EXPECT_EQ(storage->GetPubFolderPollingIterations(), 0u);
}

TEST_F(GlobalStorageTest, PollingThreadDropsTheLastReference) {
  Start();
  std::promise<void> open;
  {
    std::lock_guard<std::mutex> lock(world->mutex);
    world->gate = open.get_future().share();
  }
  auto refresh = std::async(std::launch::async, [&] { return storage->RefreshMailboxes(0xFFFFFFFF); });
  ASSERT_TRUE(Eventually([&] { return world->atGate.load(); }));
  NvSetEvent(g_hServStopEvent.load());
  EXPECT_EQ(refresh.get(), kRefreshStopping);
  // The cleanup waits its time for the thread, which stays in its cycle.
  auto cleanup = std::async(std::launch::async, [] { GlobalStorageCleanup(); });
  ASSERT_TRUE(Eventually([&] { return clock->Waiters() >= 1; }));
  clock->Advance(kPollingThreadStopMs);
  cleanup.get();
  EXPECT_EQ(GetGlobalStorage(), nullptr);
  EXPECT_TRUE(ServiceThreadsLinger()) << "the settings it may read are kept";
  const int intervalReads = world->intervalReads.load();
  open.set_value();
  // The object goes on its own polling thread, which does not wait for
  // itself, and reads no settings after the stop.
  EXPECT_TRUE(Eventually([&] { return world.use_count() == 1; }));
  EXPECT_EQ(world->intervalReads.load(), intervalReads);
  velmoran::service::test::ForgetLingeringServiceThreads();
}

TEST_F(GlobalStorageTest, CleanupStopsThePollingThread) {
  Start();
  NvSetEvent(g_hServStopEvent.load());
  GlobalStorageCleanup();
  EXPECT_EQ(world.use_count(), 1) << "the thread has ended with the cleanup";
  EXPECT_FALSE(ServiceThreadsLinger());
}

}  // namespace
}  // namespace velmoran::storage

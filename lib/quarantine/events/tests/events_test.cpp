// The process-wide events and the event map.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "lib/quarantine/events/event_map.h"
#include "lib/quarantine/events/process_events.h"

namespace vlt {
namespace {

TEST(ProcessEvents, ChangesWakeTheirWatcherAndExitWakesEveryWorker) {
  ASSERT_TRUE(CreateProcessEvents());
  std::atomic<int> logWakes{0}, taskWakes{0}, exited{0};
  auto watcher = [&](std::vector<HANDLE> changes, std::atomic<int>& wakes) {
    std::vector<HANDLE> all{g_hGobalExitEvent};
    all.insert(all.end(), changes.begin(), changes.end());
    while (plat::WaitForMultiple(static_cast<DWORD>(all.size()), all.data(), false, INFINITE) != WAIT_OBJECT_0)
      ++wakes;
    ++exited;
  };
  std::vector<std::thread> threads;
  threads.emplace_back(watcher, std::vector<HANDLE>{g_hLogQuarantineDirChangedEvent,
                                                    g_hLogQuarantineDirRotateValsChangedEvent},
                       std::ref(logWakes));
  threads.emplace_back(watcher,
                       std::vector<HANDLE>{g_hReprocessParamsChangedEvent, g_hReprocessUnsafeMessagesTimeOutChangedEvent,
                                           g_hSampleSubmitMessagesTimeOutChangedEvent},
                       std::ref(taskWakes));
  for (int i = 0; i < 4; ++i) threads.emplace_back(watcher, std::vector<HANDLE>{}, std::ref(taskWakes));

  plat::SetEvent(g_hLogQuarantineDirChangedEvent);
  while (logWakes.load() == 0) std::this_thread::yield();
  // The auto-reset event was taken by its one watcher.
  EXPECT_EQ(plat::WaitForSingle(g_hLogQuarantineDirChangedEvent, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  plat::SetEvent(g_hSampleSubmitMessagesTimeOutChangedEvent);
  while (taskWakes.load() == 0) std::this_thread::yield();
  EXPECT_EQ(logWakes.load(), 1);
  EXPECT_EQ(taskWakes.load(), 1);
  EXPECT_EQ(exited.load(), 0);

  plat::SetEvent(g_hGobalExitEvent);
  for (auto& t : threads) t.join();
  EXPECT_EQ(exited.load(), 6);
  EXPECT_EQ(plat::WaitForSingle(g_hGobalExitEvent, 0), WAIT_OBJECT_0);  // manual: stays set
  CloseProcessEvents();
  EXPECT_EQ(g_hGobalExitEvent, nullptr);
}

TEST(EventMap, HoldsEachEventOnceAndSignalsThemAll) {
  FEventMapBase map;
  map.SignalAll();  // empty: nothing happens
  HANDLE a = plat::CreateEvent(true, false), b = plat::CreateEvent(true, false);
  EXPECT_TRUE(map.Add(a));
  EXPECT_FALSE(map.Add(a));
  EXPECT_FALSE(map.Add(nullptr));
  EXPECT_FALSE(map.Add(reinterpret_cast<HANDLE>(~uintptr_t{0})));
  EXPECT_TRUE(map.Add(b));
  EXPECT_EQ(map.Size(), 2u);
  EXPECT_EQ(map.Get(b), b);
  map.SignalAll();
  EXPECT_EQ(plat::WaitForSingle(a, 0), WAIT_OBJECT_0);
  EXPECT_EQ(plat::WaitForSingle(b, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(map.Remove(a));
  EXPECT_FALSE(map.Remove(a));
  EXPECT_EQ(map.Get(a), nullptr);
  plat::ResetEvent(a);
  map.SignalAll();
  EXPECT_EQ(plat::WaitForSingle(a, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  map.RemoveAll();
  EXPECT_EQ(map.Size(), 0u);
  plat::CloseHandle(a);
  plat::CloseHandle(b);
}

TEST(EventMap, ObjectsComeAndGoWhileItIsSignalled) {
  // Quarantine objects add their event, remove it and close it while a
  // policy change signals the map; a removed event is never set afterwards.
  FEventMapBase map;
  std::atomic<bool> stop{false};
  std::thread signaller([&] {
    while (!stop) map.SignalAll();
  });
  std::vector<std::thread> objects;
  std::atomic<int> lateSignals{0};
  for (int t = 0; t < 4; ++t) {
    objects.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        HANDLE e = plat::CreateEvent(true, false);
        map.Add(e);
        map.Remove(e);
        plat::ResetEvent(e);
        std::this_thread::yield();
        if (plat::WaitForSingle(e, 0) == WAIT_OBJECT_0) ++lateSignals;
        plat::CloseHandle(e);
      }
    });
  }
  for (auto& o : objects) o.join();
  stop = true;
  signaller.join();
  EXPECT_EQ(lateSignals.load(), 0);
  EXPECT_EQ(map.Size(), 0u);
}

}  // namespace
}  // namespace vlt

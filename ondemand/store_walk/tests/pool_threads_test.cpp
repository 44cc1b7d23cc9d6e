// The scanning pool: shared slots, stops, refusal after an unreachable scan
// server, and items that cannot get a thread of their own.
#include "ondemand/store_walk/pool_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace velmoran::ods {
namespace {

constexpr auto kLong = std::chrono::seconds(30);

// Tasks that block until released.
class Gate {
 public:
  HRESULT Enter() {
    std::unique_lock<std::mutex> lock(m_lock);
    ++m_inside;
    m_changed.notify_all();
    m_changed.wait(lock, [this] { return m_open; });
    --m_inside;
    ++m_done;
    m_changed.notify_all();
    return S_OK;
  }
  bool WaitInside(int n) {
    std::unique_lock<std::mutex> lock(m_lock);
    return m_changed.wait_for(lock, kLong, [&] { return m_inside == n; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_open = true;
    m_changed.notify_all();
  }
  int Done() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_done;
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  int m_inside = 0;
  int m_done = 0;
  bool m_open = false;
};

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_stop = plat::CreateEvent(true, false);
    m_global = plat::CreateEvent(true, false);
    m_item.StopEvent = m_stop;
  }
  void TearDown() override {
    plat::CloseHandle(m_stop);
    plat::CloseHandle(m_global);
  }
  plat::Handle m_stop = nullptr;
  plat::Handle m_global = nullptr;
  TreeWalkItem m_item;
};

TEST_F(PoolTest, AFourthItemWaitsForOneOfThreeSlotsAcrossSubPools) {
  CPoolThreads pool;
  ASSERT_TRUE(pool.CreatePool(3, m_stop, m_global));
  Gate gate;
  auto blocked = [&gate](TreeWalkItem&) { return gate.Enter(); };
  EXPECT_EQ(pool.RunTask(blocked, m_item, true), S_OK);
  EXPECT_EQ(pool.RunTask(blocked, m_item, true), S_OK);
  EXPECT_EQ(pool.RunTask(blocked, m_item, false), S_OK);
  ASSERT_TRUE(gate.WaitInside(3));
  std::atomic<bool> handedIn{false};
  std::thread fourth([&] {
    pool.RunTask([](TreeWalkItem&) { return S_OK; }, m_item, false);
    handedIn = true;
  });
  // Still waiting while the three run.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(handedIn.load());
  gate.Open();
  fourth.join();
  EXPECT_EQ(pool.WaitStopThreads(true), S_OK);
  EXPECT_EQ(pool.WaitStopThreads(false), S_OK);
  EXPECT_EQ(gate.Done(), 3);
  EXPECT_EQ(pool.RunningTotal(), 0);
}

TEST_F(PoolTest, AStopWhileWaitingDropsTheItem) {
  CPoolThreads pool;
  ASSERT_TRUE(pool.CreatePool(1, m_stop, m_global));
  Gate gate;
  EXPECT_EQ(pool.RunTask([&gate](TreeWalkItem&) { return gate.Enter(); }, m_item, true), S_OK);
  ASSERT_TRUE(gate.WaitInside(1));
  std::atomic<bool> ran{false};
  std::thread waiting([&] {
    EXPECT_EQ(pool.RunTask(
                  [&ran](TreeWalkItem&) {
                    ran = true;
                    return S_OK;
                  },
                  m_item, true),
              S_OK);
  });
  plat::SetEvent(m_global);
  waiting.join();
  gate.Open();
  EXPECT_EQ(pool.WaitStopThreads(true), S_OK);
  EXPECT_FALSE(ran.load());
  // An item without a stop event is never scanned.
  TreeWalkItem orphan;
  EXPECT_EQ(pool.RunTask(
                [&ran](TreeWalkItem&) {
                  ran = true;
                  return S_OK;
                },
                orphan, true),
            S_OK);
  EXPECT_FALSE(ran.load());
}

TEST_F(PoolTest, AnUnreachableServerRefusesFurtherItemsUntilReset) {
  CPoolThreads pool;
  ASSERT_TRUE(pool.CreatePool(2, m_stop, m_global));
  EXPECT_EQ(pool.WaitStopThreads(false), S_OK);  // never used
  pool.RunTask([](TreeWalkItem&) { return kScanServerUnreachable; }, m_item, true);
  EXPECT_EQ(pool.WaitStopThreads(true), kScanServerUnreachable);
  std::atomic<int> ran{0};
  EXPECT_EQ(pool.RunTask(
                [&ran](TreeWalkItem&) {
                  ++ran;
                  return S_OK;
                },
                m_item, true),
            kScanServerUnreachable);
  // The other sub-pool goes on.
  EXPECT_EQ(pool.RunTask(
                [&ran](TreeWalkItem&) {
                  ++ran;
                  return S_OK;
                },
                m_item, false),
            S_OK);
  EXPECT_EQ(pool.WaitStopThreads(false), S_OK);
  EXPECT_EQ(ran.load(), 1);
  pool.Reset(true);
  EXPECT_EQ(pool.WaitStopThreads(true), S_OK);
}

TEST_F(PoolTest, AnItemWithoutAThreadIsScannedOnTheCaller) {
  int starts = 0;
  CPoolThreads pool([&starts](std::function<void()>) {
    ++starts;
    return false;
  });
  ASSERT_TRUE(pool.CreatePool(1, m_stop, m_global));
  int ran = 0;
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(pool.RunTask(
                  [&ran](TreeWalkItem&) {
                    ++ran;
                    return S_OK;
                  },
                  m_item, true),
              S_OK);
  EXPECT_EQ(pool.WaitStopThreads(true), S_OK);
  EXPECT_EQ(starts, 3);
  EXPECT_EQ(ran, 3);
  EXPECT_TRUE(pool.DeletePool());
  EXPECT_FALSE(pool.DeletePool());
}

}  // namespace
}  // namespace velmoran::ods

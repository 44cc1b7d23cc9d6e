// Many clients commit while the manager keeps stopping and starting and the
// replay runs beside them: every item must arrive exactly once and nothing
// may stay in the spool.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

#include "quarantine-client/tests/client_support.h"

namespace fs = std::filesystem;
using namespace client_test;

namespace {

TEST_F(ClientTest, EveryItemArrivesOnceWhileTheManagerRestarts) {
  constexpr int kThreads = 8;
  constexpr int kItemsPerThread = 1250;
  constexpr int kMinimumRestarts = 6;
  ASSERT_TRUE(CreateQuarantineManager(QuarantineClientOptions{false, false}));
  StartManager();

  std::atomic<int> committing{kThreads};
  std::atomic<int> direct{0}, spooled{0}, failed{0}, misplaced{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < kThreads; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; i < kItemsPerThread; ++i) {
        const std::string name = "NVAVMSE" + std::to_string(t) + "x" + std::to_string(i);
        const std::string work = WorkFile(name, name);
        uint64_t id = 0;
        if (Commit(work, name, id) != S_OK) {
          ++failed;
        } else if (id == kNoQuarantineId) {
          ++spooled;
          if (!fs::exists(work)) ++misplaced;  // a spooled item keeps its work file
        } else {
          ++direct;
          if (fs::exists(work)) ++misplaced;  // a committed item's work file is gone
        }
      }
      --committing;
    });
  }
  // The replay runs beside the commits, as the protection service's thread does.
  std::thread replayer([&] {
    while (committing.load() > 0) {
      velmoran::quarantine::test::RunReplayPass();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  std::mt19937 random(19);
  std::uniform_int_distribution<int> pause(10, 60);
  int restarts = 0;
  while (committing.load() > 0 || restarts < kMinimumRestarts) {
    std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
    StopManager();
    std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
    StartManager();
    ++restarts;
  }
  for (auto& c : clients) c.join();
  replayer.join();
  for (int pass = 0; pass < 10 && !Spooled().empty(); ++pass) velmoran::quarantine::test::RunReplayPass();

  std::printf("restarts %d, committed directly %d, spooled %d\n", restarts, direct.load(), spooled.load());
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(misplaced.load(), 0);
  EXPECT_GE(restarts, kMinimumRestarts);
  EXPECT_GT(spooled.load(), 0);
  EXPECT_TRUE(Spooled().empty());
  const auto arrivals = m_manager->Arrivals();
  EXPECT_EQ(arrivals.size(), static_cast<size_t>(kThreads * kItemsPerThread));
  int duplicates = 0;
  for (const auto& [name, count] : arrivals) duplicates += count - 1;
  EXPECT_EQ(duplicates, 0);
  // Only the spool folder is left in the working directory.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(m_work)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{kSpoolInFolder});
}

}  // namespace

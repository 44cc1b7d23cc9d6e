#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/sync/memory_mapped_file.h"
#include "foundation/sync/sync.h"
#include "tests/support/temp_root.h"

namespace {

TEST(FLockGuard, NullSectionLocksNothing) {
  { FLockGuard g(nullptr); }
  NvCriticalSection cs;
  {
    FLockGuard outer(&cs);
    FLockGuard inner(&cs);  // re-entrant for the holder
  }
  // Released twice: another thread can take it now.
  std::thread([&] {
    cs.Lock();
    cs.Unlock();
  }).join();
}

TEST(FLockGuard, HoldsTheSectionForItsScope) {
  NvCriticalSection cs(4000);
  int shared = 0;
  std::thread other;
  {
    FLockGuard g(&cs);
    other = std::thread([&] {
      FLockGuard g2(&cs);
      EXPECT_EQ(shared, 1);  // only after the first guard has gone
    });
    shared = 1;
  }
  other.join();
}

TEST(HandleFunctions, NullArgumentsGiveTheirFailureValues) {
  struct Case {
    const char* what;
    std::function<uint64_t()> call;
    uint64_t expected;
  } cases[] = {
      {"NvWaitForObject", [] { return NvWaitForObject(nullptr, 0); }, WAIT_FAILED},
      {"NvWaitForEventSet", [] { return NvWaitForEventSet(nullptr, true, 0); }, 0xFFFFFFFFu},
      {"NvResetEventInSet", [] { return uint64_t{NvResetEventInSet(nullptr, 0)}; }, 0},
      {"NvSetEventInSet", [] { return uint64_t{NvSetEventInSet(nullptr, 0)}; }, 0},
      {"NvCloseEventSet", [] { return uint64_t{NvCloseEventSet(nullptr)}; }, 0},
      {"NvWaitMutex", [] { return NvWaitMutex(nullptr, 0); }, 0xFFFFFFFFu},
      {"NvTryMutex", [] { return uint64_t{NvTryMutex(nullptr)}; }, 0},
      {"NvReleaseMutex", [] { return uint64_t{NvReleaseMutex(nullptr)}; }, 0},
      {"NvCloseMutex", [] { return uint64_t{NvCloseMutex(nullptr)}; }, 0},
      {"NvWaitSemaphore", [] { return NvWaitSemaphore(nullptr, 0); }, 0xFFFFFFFFu},
      {"NvTrySemaphore", [] { return uint64_t{NvTrySemaphore(nullptr)}; }, 0},
      {"NvReleaseSemaphore", [] { return uint64_t{NvReleaseSemaphore(nullptr, 1)}; }, 0},
      {"NvSetCriticalSectionSpinCount", [] { return uint64_t{NvSetCriticalSectionSpinCount(nullptr, 10)}; }, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(c.call(), c.expected) << c.what;
  // These only must not fail.
  NvSetEvent(nullptr);
  NvResetEvent(nullptr);
  NvCloseHandle(nullptr);
  NvEnterCriticalSection(nullptr);
  NvLeaveCriticalSection(nullptr);
  NvDeleteCriticalSection(nullptr);
  NvInitCriticalSection(nullptr);
}

TEST(HandleFunctions, CriticalSectionFunctions) {
  CRITICAL_SECTION cs;
  NvInitCriticalSection(&cs);
  EXPECT_EQ(NvSetCriticalSectionSpinCount(&cs, 4000), 0u);
  EXPECT_EQ(NvSetCriticalSectionSpinCount(&cs, 10), 4000u);
  NvEnterCriticalSection(&cs);
  NvEnterCriticalSection(&cs);
  NvLeaveCriticalSection(&cs);
  NvLeaveCriticalSection(&cs);
  NvDeleteCriticalSection(&cs);
}

TEST(NvEvent, ConstructorsAndClose) {
  NvEvent manual;
  EXPECT_FALSE(manual.IsSet());
  manual.Set();
  EXPECT_TRUE(manual.Wait(0));
  EXPECT_TRUE(manual.IsSet());
  manual.Reset();
  EXPECT_FALSE(manual.Wait(0));
  manual.Close();
  EXPECT_EQ(manual.GetHandle(), nullptr);
  manual.Set();  // closed: nothing happens
  EXPECT_FALSE(manual.IsSet());

  NvEvent autoSet(false, true);
  EXPECT_TRUE(autoSet.IsSet());
  EXPECT_FALSE(autoSet.IsSet());  // taken by the first wait
  autoSet.Close();
}

TEST(EventSets, IndexesAndWaits) {
  NvEventSet* set = NvCreateEventSet(3, true, false);
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->count, 3u);
  struct Case {
    uint32_t index;
    DWORD wait;
    bool setOk;
  } cases[] = {{0, WAIT_TIMEOUT, true}, {2, WAIT_TIMEOUT, true}, {3, WAIT_TIMEOUT, false}, {99, WAIT_TIMEOUT, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(NvWaitForEventInSet(set, c.index, 0), c.wait) << c.index;
    EXPECT_EQ(NvSetEventInSet(set, c.index), c.setOk) << c.index;
    EXPECT_EQ(NvResetEventInSet(set, c.index), c.setOk) << c.index;
  }
  // index == count gives 258 even with no limit: it does not wait.
  EXPECT_EQ(NvWaitForEventInSet(set, 3, INFINITE), WAIT_TIMEOUT);

  EXPECT_TRUE(NvSetEventInSet(set, 1));
  EXPECT_EQ(NvWaitForEventSet(set, false, 0), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(NvWaitForEventSet(set, true, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(NvSetEventInSet(set, 0));
  EXPECT_TRUE(NvSetEventInSet(set, 2));
  EXPECT_EQ(NvWaitForEventSet(set, true, 0), WAIT_OBJECT_0);
  EXPECT_EQ(NvWaitForEventInSet(set, 2, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(NvCloseEventSet(set));

  NvEventSet* autoSet = NvCreateEventSet(2, false, true);
  ASSERT_NE(autoSet, nullptr);
  EXPECT_EQ(NvWaitForEventSet(autoSet, true, 0), WAIT_OBJECT_0);
  EXPECT_EQ(NvWaitForEventSet(autoSet, false, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(NvCloseEventSet(autoSet));
}

TEST(MutexAndSemaphore, HelpersAndMaximum) {
  HANDLE m = NvCreateMutex(true);
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(NvTryMutex(m));  // re-entrant for the owner
  std::thread([&] {
    EXPECT_FALSE(NvTryMutex(m));
    EXPECT_EQ(NvWaitMutex(m, 0), WAIT_TIMEOUT);
    EXPECT_FALSE(NvReleaseMutex(m));
  }).join();
  EXPECT_TRUE(NvReleaseMutex(m));
  EXPECT_TRUE(NvReleaseMutex(m));
  EXPECT_FALSE(NvReleaseMutex(m));
  EXPECT_TRUE(NvCloseMutex(m));

  HANDLE s = NvCreateSemaphore(kNvSemaphoreMaximum - 1);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(NvReleaseSemaphore(s, 1));   // reaches 0x7FFFFFF
  EXPECT_FALSE(NvReleaseSemaphore(s, 1));  // one above the maximum
  EXPECT_TRUE(NvTrySemaphore(s));
  EXPECT_EQ(NvWaitSemaphore(s, 0), WAIT_OBJECT_0);
  NvCloseHandle(s);
  EXPECT_EQ(NvCreateSemaphore(kNvSemaphoreMaximum + 1), nullptr);
  HANDLE empty = NvCreateSemaphore(0);
  EXPECT_FALSE(NvTrySemaphore(empty));
  NvCloseHandle(empty);
}

TEST(Interlocked, FullBarrierCounters) {
  volatile LONG counter = 0;
  EXPECT_EQ(NvInterlockedIncrement(&counter), 1);
  EXPECT_EQ(NvInterlockedDecrement(&counter), 0);
  EXPECT_EQ(NvInterlockedDecrement(&counter), -1);
  counter = 0;
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&] {
      for (int k = 0; k < 10000; ++k) NvInterlockedIncrement(&counter);
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(counter, 40000);
}

// Records the order of steps of several threads.
class Steps {
 public:
  void Add(const std::string& s) {
    std::lock_guard<std::mutex> g(m_mutex);
    m_steps.push_back(s);
  }
  size_t IndexOf(const std::string& s) {
    std::lock_guard<std::mutex> g(m_mutex);
    for (size_t i = 0; i < m_steps.size(); ++i) {
      if (m_steps[i] == s) return i;
    }
    return SIZE_MAX;
  }

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_steps;
};

void Pause() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }

TEST(NvReadWriteLock, ReadersShareWritersExclude) {
  NvReadWriteLock lock;
  Steps steps;
  NvEvent bothIn, readersGo, writerGo;

  // Two readers hold the lock together.
  std::atomic<int> readersIn{0};
  auto reader = [&](const std::string& name) {
    lock.AcquireReader();
    steps.Add(name + " in");
    if (++readersIn == 2) bothIn.Set();
    readersGo.Wait(INFINITE);
    steps.Add(name + " out");
    lock.ReleaseReader();
  };
  std::thread r1(reader, "r1"), r2(reader, "r2");
  ASSERT_TRUE(bothIn.Wait(INFINITE));

  // A writer waits until both have left.
  std::thread w([&] {
    lock.AcquireWriter();
    steps.Add("w in");
    writerGo.Wait(INFINITE);
    steps.Add("w out");
    lock.ReleaseWriter();
  });
  Pause();
  EXPECT_EQ(steps.IndexOf("w in"), SIZE_MAX);
  readersGo.Set();
  r1.join();
  r2.join();
  while (steps.IndexOf("w in") == SIZE_MAX) Pause();

  // A reader that comes while the writer holds it waits for the writer.
  std::thread r3([&] {
    lock.AcquireReader();
    steps.Add("r3 in");
    lock.ReleaseReader();
  });
  Pause();
  writerGo.Set();
  w.join();
  r3.join();
  EXPECT_LT(steps.IndexOf("r1 out"), steps.IndexOf("w in"));
  EXPECT_LT(steps.IndexOf("r2 out"), steps.IndexOf("w in"));
  EXPECT_LT(steps.IndexOf("w out"), steps.IndexOf("r3 in"));
  for (auto e : {&bothIn, &readersGo, &writerGo}) e->Close();

  // After everything the lock is free again for a writer.
  lock.AcquireWriter();
  lock.ReleaseWriter();
}

TEST(NvReadWriteLock, ReadersAndWritersNeverOverlap) {
  NvReadWriteLock lock;
  std::atomic<int> readers{0}, writers{0}, overlaps{0};
  int a = 0, b = 0;  // a writer keeps them equal
  std::vector<std::thread> ts;
  for (int i = 0; i < 3; ++i) {
    ts.emplace_back([&] {
      for (int k = 0; k < 2000; ++k) {
        lock.AcquireWriter();
        if (++writers != 1 || readers.load() != 0) ++overlaps;
        ++a;
        ++b;
        --writers;
        lock.ReleaseWriter();
      }
    });
    ts.emplace_back([&] {
      for (int k = 0; k < 2000; ++k) {
        lock.AcquireReader();
        ++readers;
        if (writers.load() != 0 || a != b) ++overlaps;
        --readers;
        lock.ReleaseReader();
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(a, 6000);
}

class MappedFileTest : public ::testing::Test {
 protected:
  std::string Path(const char* name) { return (m_root / name).string(); }
  velmoran::test::TempRoot m_root;
};

TEST_F(MappedFileTest, OpenStates) {
  {
    std::ofstream(Path("existing")) << "hello";
    std::ofstream(Path("empty"));
    std::filesystem::create_directory(Path("dir"));
  }
  struct Case {
    const char* file;
    uint32_t size;
    bool ok;
    int state;
    uint32_t mappedSize;
  } cases[] = {
      {"missing", 0, false, MemoryMappedFile::kNotOpen, 0},
      {"existing", 0, true, MemoryMappedFile::kOpen, 5},
      {"empty", 0, false, MemoryMappedFile::kMappingFailed, 0},
      {"dir", 0, false, MemoryMappedFile::kViewFailed, 0},
      {"new", 4096, true, MemoryMappedFile::kOpen, 4096},
      {"existing", 3, true, MemoryMappedFile::kOpen, 3},  // cut to the size
      {"nodir/new", 16, false, MemoryMappedFile::kNotOpen, 0},
  };
  for (const auto& c : cases) {
    MemoryMappedFile f;
    EXPECT_EQ(f.GetError(), MemoryMappedFile::kNotOpen);
    EXPECT_EQ(f.Open(Path(c.file).c_str(), c.size), c.ok) << c.file << " " << c.size;
    EXPECT_EQ(f.GetError(), c.state) << c.file << " " << c.size;
    EXPECT_EQ(f.IsOpen(), c.ok);
    if (c.ok) {
      EXPECT_EQ(f.GetSize(), c.mappedSize);
      EXPECT_EQ(std::filesystem::file_size(Path(c.file)), c.mappedSize);
      EXPECT_NE(f.GetView(), nullptr);
    }
  }
}

TEST_F(MappedFileTest, WriteFlushReopenAndSecondOpen) {
  MemoryMappedFile f(Path("data").c_str(), 4096);
  ASSERT_TRUE(f.IsOpen());
  std::memcpy(f.GetView(), "abc", 3);
  EXPECT_TRUE(f.Flush());

  // A second Open fails with state 1 and keeps the first mapping.
  EXPECT_FALSE(f.Open(Path("other").c_str(), 10));
  EXPECT_EQ(f.GetError(), MemoryMappedFile::kNotOpen);
  EXPECT_TRUE(f.IsOpen());
  EXPECT_EQ(std::memcmp(f.GetView(), "abc", 3), 0);
  EXPECT_FALSE(std::filesystem::exists(Path("other")));

  EXPECT_TRUE(f.Close());
  EXPECT_FALSE(f.IsOpen());
  EXPECT_EQ(f.GetError(), MemoryMappedFile::kNotOpen);
  EXPECT_FALSE(f.Close());  // nothing left to unmap
  EXPECT_FALSE(f.Flush());

  MemoryMappedFile r(Path("data").c_str(), 0);
  ASSERT_TRUE(r.IsOpen());
  EXPECT_EQ(r.GetSize(), 4096u);
  EXPECT_EQ(std::memcmp(r.GetView(), "abc", 3), 0);
}

}  // namespace

TEST(NvReadWriteLock, ScopeGuardsReleaseAndNullGuardsNothing) {
  NvReadWriteLock lock;
  {
    NvReadGuard r1(lock);
    NvReadGuard r2(&lock);  // readers share
    NvReadGuard none(static_cast<NvReadWriteLock*>(nullptr));
    NvWriteGuard noneW(static_cast<NvReadWriteLock*>(nullptr));
  }
  // Both readers are gone: a writer gets in without waiting, and after it a
  // reader again.
  { NvWriteGuard w(lock); }
  { NvReadGuard r(lock); }
  SUCCEED();
}

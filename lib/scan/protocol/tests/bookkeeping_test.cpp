// The private-pool hash map of the clients and transactions maps, and the
// reference-counted base of the server objects.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "lib/scan/protocol/heap_hash_map.h"
#include "lib/scan/protocol/ref_counted.h"
#include "tests/support/temp_root.h"

namespace nvavsd {
namespace {

class Bookkeeping : public ::testing::Test {
 protected:
  velmoran::test::TempRoot m_root;
};

TEST_F(Bookkeeping, SixteenConsecutiveKeysShareABucket) {
  FHeapHashMap<int> map(100);
  for (uint32_t k = 0; k < 16; ++k) EXPECT_EQ(map.bucketOf(k), 0u) << k;
  EXPECT_EQ(map.bucketOf(16), 1u);
  EXPECT_EQ(map.bucketOf(1600), 0u);
  EXPECT_EQ(map.bucketOf(1615), 0u);
  EXPECT_EQ(map.bucketOf(0xFFFFFFFF), (0xFFFFFFFFu / 16) % 100);
}

TEST_F(Bookkeeping, InsertReplaceRemoveFind) {
  FHeapHashMap<int> map(100);
  int a = 1, b = 2, c = 3;
  EXPECT_EQ(map.insert(5, &a), &a);  // a new key gives the new value
  EXPECT_EQ(map.insert(1605, &b), &b);
  EXPECT_EQ(map.count(), 2);
  EXPECT_EQ(map.insert(5, &c), &a);  // a present key gives the old value
  EXPECT_EQ(map.count(), 2);
  EXPECT_EQ(map.find(5), &c);
  EXPECT_EQ(map.find(1605), &b);
  EXPECT_EQ(map.find(6), nullptr);
  EXPECT_EQ(map.remove(5), &c);
  EXPECT_EQ(map.remove(5), nullptr);
  EXPECT_EQ(map.find(1605), &b);  // its bucket neighbour is untouched
  EXPECT_EQ(map.count(), 1);
}

TEST_F(Bookkeeping, IterationWalksBucketsInOrderAndChainsFromTheHead) {
  FHeapHashMap<int> map(100);
  int v = 0;
  for (uint32_t k : {1600u, 0u, 17u, 99u * 16u, 40u}) map.insert(k, &v);
  std::vector<uint32_t> order;
  for (auto* n = map.first(); n; n = map.next(n)) order.push_back(n->key);
  // Bucket 0 holds 0 (newest first) then 1600; bucket 1 holds 17; bucket 2
  // holds 40; bucket 99 holds 1584.
  EXPECT_EQ(order, (std::vector<uint32_t>{0, 1600, 17, 40, 1584}));
  FHeapHashMap<int> empty(100);
  EXPECT_EQ(empty.first(), nullptr);
  EXPECT_EQ(empty.next(nullptr), nullptr);
}

TEST_F(Bookkeeping, ManyKeysOnOnePool) {
  FHeapHashMap<uint32_t> map(100);
  std::vector<uint32_t> values(20000);
  for (uint32_t k = 0; k < values.size(); ++k) {
    values[k] = k * 3;
    ASSERT_NE(map.insert(k * 7, &values[k]), nullptr);
  }
  EXPECT_EQ(map.count(), 20000);
  for (uint32_t k = 0; k < values.size(); k += 2) ASSERT_EQ(map.remove(k * 7), &values[k]);
  EXPECT_EQ(map.count(), 10000);
  std::set<uint32_t> seen;
  for (auto* n = map.first(); n; n = map.next(n)) {
    EXPECT_EQ(*n->value, n->key / 7 * 3);
    seen.insert(n->key);
  }
  EXPECT_EQ(seen.size(), 10000u);
  // Freed nodes are reused.
  for (uint32_t k = 0; k < values.size(); k += 2) ASSERT_NE(map.insert(k * 7, &values[k]), nullptr);
  EXPECT_EQ(map.count(), 20000);
}

TEST_F(Bookkeeping, ZeroBucketsFailQuietly) {
  FHeapHashMap<int> map(0);
  int v = 0;
  EXPECT_EQ(map.insert(1, &v), nullptr);
  EXPECT_EQ(map.find(1), nullptr);
  EXPECT_EQ(map.remove(1), nullptr);
  EXPECT_EQ(map.first(), nullptr);
  EXPECT_EQ(map.count(), 0);
}

class Tracked : public FRefCounted {
 public:
  explicit Tracked(std::atomic<int>& deleted) : m_deleted(deleted) {}

 protected:
  ~Tracked() override { ++m_deleted; }

 private:
  std::atomic<int>& m_deleted;
};

TEST_F(Bookkeeping, LastReleaseDeletesTheObject) {
  std::atomic<int> deleted{0};
  auto* t = new Tracked(deleted);
  EXPECT_EQ(t->refCount(), 0);
  EXPECT_EQ(t->addRef(), 1);
  EXPECT_EQ(t->addRef(), 2);
  EXPECT_EQ(t->release(), 1);
  EXPECT_EQ(deleted, 0);
  {
    t->addRef();
    FRefHolder<Tracked> holder(t);
    EXPECT_EQ(t->refCount(), 2);
  }
  EXPECT_EQ(deleted, 0);
  EXPECT_EQ(t->release(), 0);
  EXPECT_EQ(deleted, 1);
}

TEST_F(Bookkeeping, ReferencesFromManyThreads) {
  std::atomic<int> deleted{0};
  auto* t = new Tracked(deleted);
  t->addRef();  // the creator's
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    t->addRef();  // each thread's, handed over
    threads.emplace_back([t] {
      for (int j = 0; j < 5000; ++j) {
        t->addRef();
        std::lock_guard<std::recursive_mutex> guard(t->objectLock());
        t->release();
      }
      t->release();
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(deleted, 0);
  EXPECT_EQ(t->refCount(), 1);
  t->release();
  EXPECT_EQ(deleted, 1);
}

}  // namespace
}  // namespace nvavsd

// The scan result list: counting by kind, clearing, visiting.
#include "scan-client/manager/scan_result_list.h"

#include <gtest/gtest.h>

namespace velmoran::scanclient {
namespace {

std::unique_ptr<ScanResult> Result(int32_t kind, const char* name = "") {
  auto r = std::make_unique<ScanResult>();
  r->m_kind = kind;
  r->m_threatName = name;
  return r;
}

TEST(ScanResultListTest, CountsByKindAndKeepsCountsOverClear) {
  ScanResultList list;
  EXPECT_FALSE(list.Add(nullptr));
  for (uint32_t kind : {kFindingSuspicious, kFindingStructure, kFindingBannedContent, kFindingDisallowed,
                        kFindingGrayware, kFindingGrayware, FindingKind{9}})
    EXPECT_TRUE(list.Add(Result(static_cast<int32_t>(kind))));
  EXPECT_TRUE(list.Add(Result(kFindingInfection, "First")));
  EXPECT_TRUE(list.Add(Result(kFindingInfection, "Second")));
  EXPECT_EQ(list.Suspicious(), 3u);
  EXPECT_TRUE(list.HasKind5());
  EXPECT_TRUE(list.HasKind6());
  EXPECT_EQ(list.Disallowed(), 1u);
  EXPECT_EQ(list.Grayware(), 2u);
  EXPECT_EQ(list.Infections(), 2u);
  EXPECT_EQ(list.InfectionName(), "Second");
  EXPECT_EQ(list.Size(), 9u) << "a kind outside the list is kept, not counted";

  list.Clear();
  EXPECT_EQ(list.Size(), 0u);
  EXPECT_EQ(list.Suspicious(), 3u);
  EXPECT_EQ(list.Infections(), 2u);
  EXPECT_EQ(list.InfectionName(), "Second");
}

TEST(ScanResultListTest, ForEachVisitsInOrder) {
  ScanResultList list;
  int calls = 0;
  list.ForEach([](const ScanResult&, void* c, void*) { ++*static_cast<int*>(c); }, &calls, nullptr);
  EXPECT_EQ(calls, 0);
  list.ForEach(nullptr, nullptr, nullptr);
  list.Add(Result(1, "a"));
  list.Add(Result(2, "b"));
  std::string seen;
  char separator = ';';
  list.ForEach(
      [](const ScanResult& r, void* c, void* u) {
        *static_cast<std::string*>(c) += r.m_threatName + *static_cast<char*>(u);
      },
      &seen, &separator);
  EXPECT_EQ(seen, "a;b;");
}

}  // namespace
}  // namespace velmoran::scanclient

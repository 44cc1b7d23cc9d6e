// The quarantine manager's statistics against a real agent (nvma).
#include <gtest/gtest.h>

#include <array>

#include "foundation/policy/policy_client.h"
#include "lib/quarantine/common/vlt_oids.h"
#include "platform/timers/clock.h"
#include "quarantine-manager/statistics/statistics.h"
#include "tests/support/agent/agent_env.h"
#include "tests/support/temp_root.h"

namespace vlt {
namespace {

using velmoran::test::Get;
using velmoran::test::Import;

const std::string kTable = vlt::oid::kQuarantineStatisticsByCategoryTable;

// The stored statistics table, row by row (reason, items, megabytes).
std::vector<std::array<int32_t, 3>> Rows(velmoran::test::Session& session) {
  std::vector<std::array<int32_t, 3>> out;
  ZbPolicyVar table = nullptr;
  if (ZbpGetPolicy(session.session(), kTable.c_str(), &table) != ZBP_OK) return out;
  uint32_t rows = 0, columns = 0;
  ZbpGetTableDimensions(table, &rows, &columns);
  for (uint32_t r = 0; r < rows; ++r) {
    std::array<int32_t, 3> row{-1, -1, -1};
    for (uint32_t c = 0; c < 3; ++c) ZbpGetCellInt(table, r, c, &row[c]);
    out.push_back(row);
  }
  ZbpClose(table);
  return out;
}

class VltStatisticsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(agent.Start()); }
  velmoran::test::TempRoot root;
  velmoran::test::AgentProcess agent;
};

TEST(VltStatisticsCounts, ChangersAddSubtractAndStore) {
  CStatistics stats(nullptr);
  stats.changeCategoryNumItems(200, 3, CStatistics::kAdd);
  stats.changeCategoryNumItems(200, 10, CStatistics::kSubtract);
  EXPECT_EQ(stats.getCategory(200).uCategoryNumItems, 0u);
  stats.changeCategoryNumItems(200, 0x80000005u, 1);  // any other mode stores
  stats.changeCategoryNumItems(200, 1, CStatistics::kSubtract);
  EXPECT_EQ(stats.getCategory(200).uCategoryNumItems, 0u) << "a count that reads as negative becomes 0";
  stats.changeCategorySize(500, 1000, CStatistics::kAdd);
  stats.changeCategorySize(500, 1001, CStatistics::kSubtract);
  EXPECT_EQ(stats.getCategory(500).uCategoryTotalSize, 0.0);
  stats.changeTotalSize(4000000000u, CStatistics::kAdd);
  stats.changeTotalSize(4000000000u, CStatistics::kAdd);
  EXPECT_EQ(stats.getTotalSize(), 8000000000ull);
  stats.changeTotalNumItems(7, 5);
  EXPECT_EQ(stats.getTotalNumItems(), 7u);
  stats.changeCategoryNumItems(999, 4, CStatistics::kAdd);  // no such reason
  EXPECT_EQ(stats.getCategory(999).uCategoryNumItems, 0u);
  EXPECT_EQ(stats.resetVariablesToBeReset(), -1);
  EXPECT_FALSE(stats.readPrevious());

  const std::pair<double, int32_t> rounding[] = {{1572864, 2}, {1048575, 1}, {524287, 0}, {524288, 1}, {0, 0}};
  for (auto [bytes, mb] : rounding) EXPECT_EQ(RoundedMegabytes(bytes), mb) << bytes;
}

TEST_F(VltStatisticsTest, FlushWritesEightRowsInReasonOrderAndTheSums) {
  velmoran::test::Session session;
  // A stored table of 5 rows grows to 8; one of 10 keeps its last two.
  ASSERT_TRUE(Import(root.path().string(), kTable + " = table\n| 1, 1, 1\n| 1, 1, 1\n| 1, 1, 1\n| 1, 1, 1\n| 1, 1, 1\n"));
  CStatistics stats(&session);
  stats.changeCategoryNumItems(200, 4, CStatistics::kAdd);
  stats.changeCategorySize(200, 1572864, CStatistics::kAdd);
  stats.changeCategoryNumItems(500, 2, CStatistics::kAdd);
  stats.changeCategorySize(500, 1048575, CStatistics::kAdd);
  stats.changeCategoryNumItems(600, 1, CStatistics::kAdd);
  stats.changeCategorySize(600, 524287, CStatistics::kAdd);
  stats.changeTotalNumItems(1000, CStatistics::kAdd);  // not written: the sums are
  stats.flush_rt_statistics();
  const std::vector<std::array<int32_t, 3>> expected = {{100, 0, 0}, {200, 4, 2}, {400, 0, 0}, {700, 0, 0},
                                                        {410, 0, 0}, {300, 0, 0}, {500, 2, 1}, {600, 1, 0}};
  EXPECT_EQ(Rows(session), expected);
  EXPECT_EQ(Get(vlt::oid::kQuarantinedItems), "7");
  EXPECT_EQ(Get(vlt::oid::kQuarantineSize), "3");

  ASSERT_TRUE(Import(root.path().string(), kTable + " = table\n" + "| 1, 1, 1\n| 1, 1, 1\n| 1, 1, 1\n| 1, 1, 1\n| 1, 1, 1\n| 1, 1, 1\n| 1, 1, 1\n| 1, 1, 1\n| 999, 8, 8\n| 999, 9, 9\n"));
  stats.flush_rt_statistics();
  auto rows = Rows(session);
  ASSERT_EQ(rows.size(), 10u);
  EXPECT_EQ(rows[7], (std::array<int32_t, 3>{600, 1, 0}));
  EXPECT_EQ(rows[9], (std::array<int32_t, 3>{999, 9, 9}));

  // Read back in another process's order; an unknown reason is ignored.
  ASSERT_TRUE(Import(root.path().string(), kTable + " = table\n| 600, 5, 3\n| 999, 1, 1\n| 100, 2, 0\n"));
  ASSERT_TRUE(velmoran::test::Set(vlt::oid::kQuarantineSize, "0"));
  ASSERT_TRUE(velmoran::test::Set(vlt::oid::kQuarantinedItems, "42"));
  CStatistics again(&session);
  ASSERT_TRUE(again.readPrevious());
  EXPECT_EQ(again.getCategory(600).uCategoryNumItems, 5u);
  EXPECT_EQ(again.getCategory(600).uCategoryTotalSize, 3.0 * 1048576);
  EXPECT_EQ(again.getCategory(100).uCategoryNumItems, 2u);
  EXPECT_EQ(again.getTotalNumItems(), 42u);
  EXPECT_EQ(again.getTotalSize(), 0u);
}

TEST_F(VltStatisticsTest, AFirstRunReadsZerosAndMakesTheTableWithoutErrors) {
  velmoran::test::Session session;
  std::vector<std::pair<std::string, int32_t>> errors;
  CStatistics stats(&session);
  stats.setErrorCallback([&](const char* oid, int32_t error) { errors.emplace_back(oid, error); });
  ASSERT_TRUE(stats.readPrevious());
  EXPECT_EQ(stats.getTotalNumItems(), 0u);
  EXPECT_EQ(stats.getTotalSize(), 0u);
  stats.changeCategoryNumItems(200, 4, CStatistics::kAdd);
  stats.flush_rt_statistics();
  EXPECT_TRUE(errors.empty()) << "nothing to read back yet is no failure";
  ASSERT_EQ(Rows(session).size(), 8u);
  EXPECT_EQ(Rows(session)[1], (std::array<int32_t, 3>{200, 4, 0}));
  EXPECT_EQ(Get(vlt::oid::kQuarantinedItems), "4");
}

TEST_F(VltStatisticsTest, AnUnreadableTableIsReportedAndTheFlushWritesZeroSums) {
  velmoran::test::Session session;
  ASSERT_TRUE(velmoran::test::Set(kTable, "5"));  // not a table
  std::vector<std::pair<std::string, int32_t>> errors;
  CStatistics stats(&session);
  stats.setErrorCallback([&](const char* oid, int32_t error) { errors.emplace_back(oid, error); });
  stats.changeCategoryNumItems(200, 4, CStatistics::kAdd);
  stats.flush_rt_statistics();
  EXPECT_EQ(Get(vlt::oid::kQuarantinedItems), "0");
  EXPECT_EQ(Get(vlt::oid::kQuarantineSize), "0");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].first, kTable);
  EXPECT_NE(errors[0].second, 0);
  EXPECT_TRUE(stats.readPrevious()) << "an unreadable table still reads the rest";
  EXPECT_EQ(stats.getCategory(200).uCategoryNumItems, 4u) << "counts stay";
  EXPECT_EQ(errors.size(), 2u) << "the read-back reports it too";
}

TEST_F(VltStatisticsTest, HandlerFlushesAtOnceAndEvery16Seconds) {
  velmoran::test::Session session;
  ASSERT_TRUE(Import(root.path().string(), kTable + " = table\n"));
  plat::TestClock clock;
  auto stats = std::make_unique<CStatistics>(&session);
  stats->changeCategoryNumItems(300, 1, CStatistics::kAdd);
  const uint64_t start = clock.Now();
  ASSERT_TRUE(stats->runHandler());
  ASSERT_TRUE(velmoran::test::Eventually([&] { return Get(vlt::oid::kQuarantinedItems) == "1"; }));
  // The handler now waits its 16 s.
  ASSERT_TRUE(velmoran::test::Eventually([&] { return clock.NextDeadline() == start + CStatistics::kHandlerPeriodMs; }));
  stats->changeCategoryNumItems(300, 5, CStatistics::kAdd);
  clock.Advance(CStatistics::kHandlerPeriodMs - 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(Get(vlt::oid::kQuarantinedItems), "1");
  clock.Advance(1);
  EXPECT_TRUE(velmoran::test::Eventually([&] { return Get(vlt::oid::kQuarantinedItems) == "6"; }));
  const uint64_t next = start + 2 * CStatistics::kHandlerPeriodMs;
  ASSERT_TRUE(velmoran::test::Eventually([&] { return clock.WaitingUntil(next); }));

  // The stop wakes the handler and returns once it has ended, with no time
  // passing on the clock.
  stats->stopHandler();
  EXPECT_FALSE(clock.WaitingUntil(next)) << "the handler has ended";
  // Started again and destroyed while it runs: joined, not left behind.
  ASSERT_TRUE(stats->runHandler());
  stats.reset();
}

}  // namespace
}  // namespace vlt

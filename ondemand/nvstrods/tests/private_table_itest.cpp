// The private scheduled-tasks table under three writers at once (the
// postponed marks, the report names and the protection service's clean-up),
// each reading, changing and storing the whole table: no change is lost.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "foundation/policy/policy_client.h"
#include "foundation/policy/product_oids.h"
#include "ondemand/nvstrods/task_settings.h"
#include "service/scheduling/scheduled_tasks.h"
#include "tests/support/agent/agent_env.h"
#include "tests/support/temp_root.h"

namespace velmoran::nvstrods {
namespace {

namespace vt = velmoran::test;

constexpr int kWrites = 1000;
constexpr int kTasks = 10;

std::string TaskId(int i) {
  std::string id(1, 'P');
  id += std::to_string(i % kTasks);
  return id;
}

struct Row {
  int32_t postponed = -1;
  std::string report;
  int count = 0;
};

std::map<std::string, Row> ReadPrivate(HNVMAMODULE session) {
  std::map<std::string, Row> rows;
  ZbPolicyVar t = nullptr;
  if (ZbpGetPolicy(session, oid::kPrivateScheduledTasksTable, &t) != ZBP_OK) return rows;
  uint32_t n = 0, columns = 0;
  ZbpGetTableDimensions(t, &n, &columns);
  for (uint32_t r = 0; r < n; ++r) {
    char id[64] = {}, report[64] = {};
    ZbpGetCellStringW(t, r, 0, id, sizeof id);
    Row& row = rows[id];
    ZbpGetCellInt(t, r, 1, &row.postponed);
    ZbpGetCellStringW(t, r, 2, report, sizeof report);
    row.report = report;
    ++row.count;
  }
  ZbpClose(t);
  return rows;
}

TEST(PrivateTasksTable, ConcurrentWritersLoseNothing) {
  vt::TempRoot root;
  vt::AgentProcess agent;
  ASSERT_TRUE(agent.Start());
  std::string schedule = std::string(oid::kScheduledTasksTable) + " = table\n";
  for (int i = 0; i < kTasks; ++i) schedule += "| \"" + TaskId(i) + "\", 1, \"n\"\n";
  ASSERT_TRUE(vt::Import(root.path().string(), schedule));

  // One registration per writer, as in the three processes.
  std::thread postponing([] {
    vt::Session session("1.3.6.1.4.1.6047.20.9001");
    ASSERT_EQ(session.status, NVMA_OK);
    TaskSettingsStore store(&session, nullptr);
    for (int i = 0; i < kWrites; ++i) EXPECT_TRUE(store.SetTaskPostponed(TaskId(i), i / kTasks % 2 == 0));
  });
  std::thread reporting([] {
    vt::Session session("1.3.6.1.4.1.6047.20.9002");
    ASSERT_EQ(session.status, NVMA_OK);
    TaskSettingsStore store(&session, nullptr);
    for (int i = 0; i < kWrites; ++i) EXPECT_TRUE(store.SetTaskReport(TaskId(i), "report-" + std::to_string(i)));
  });
  std::thread cleaning([] {
    // A row of a task that left the schedule, removed by the service.
    vt::Session session("1.3.6.1.4.1.6047.20.9003");
    ASSERT_EQ(session.status, NVMA_OK);
    TaskSettingsStore store(&session, nullptr);
    for (int i = 0; i < kWrites; ++i) {
      EXPECT_TRUE(store.SetTaskPostponed("gone-" + std::to_string(i), true));
      // Under this much contention a pass may give up (the other two write
      // without pause, and on a busy machine they may win every round for a
      // while); the next one retries. The writers end, so a pass succeeds.
      const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(2);
      bool cleaned = false;
      while (!(cleaned = scheduling::LocalScheduledTasksCleanUp(session.session())) &&
             std::chrono::steady_clock::now() < giveUp) {
      }
      ASSERT_TRUE(cleaned);
    }
  });
  postponing.join();
  reporting.join();
  cleaning.join();

  vt::Session session;
  const std::map<std::string, Row> rows = ReadPrivate(session.session());
  ASSERT_EQ(rows.size(), static_cast<size_t>(kTasks));
  for (int i = kWrites - kTasks; i < kWrites; ++i) {
    const Row& row = rows.at(TaskId(i));
    EXPECT_EQ(row.count, 1) << TaskId(i);
    EXPECT_EQ(row.postponed, (i / kTasks % 2 == 0) ? 1 : 0) << TaskId(i);
    EXPECT_EQ(row.report, "report-" + std::to_string(i));
  }
}

}  // namespace
}  // namespace velmoran::nvstrods

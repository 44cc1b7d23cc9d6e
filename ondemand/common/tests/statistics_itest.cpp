#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ondemand/common/ods_oids.h"
#include "ondemand/common/ods_statistics.h"
#include "tests/support/agent/agent_env.h"
#include "tests/support/temp_root.h"

namespace velmoran::ods {
namespace {

namespace s = oid::ods_stats;
using test::Get;

class OdsStatisticsFlush : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(agent.Start()); }
  test::TempRoot root;
  test::AgentProcess agent;
};

TEST_F(OdsStatisticsFlush, PublishesManualScansOnlyWithTheLaterInfection) {
  test::Session session;
  CStatistics stats(&session);
  std::vector<std::string> failed;
  stats.setErrorCallback([&](const char* oid, int32_t) { failed.push_back(oid); });
  {
    auto r = stats.Lock();
    r->TaskID = "T1";
    r->ElapsedTime = 500;
  }
  stats.Flush();
  EXPECT_EQ(Get(s::kElapsedTime), "<unset>") << "a scheduled task publishes nothing";

  {
    auto r = stats.Lock();
    r->TaskID.clear();
    r->Mailboxes.EntriesTotal = 3;
    r->PublicFolders.EntriesDone = 2;
    r->Mailboxes.MessagesScanned = 4;
    r->PublicFolders.MessagesScanned = 5;
    r->Mailboxes.MessagesGrayware = 1;
    r->ItemsNotScanned = 6;
  }
  stats.Flush();
  EXPECT_EQ(Get(s::kElapsedTime), "500");
  EXPECT_EQ(Get(s::kMailboxesTotal), "3");
  EXPECT_EQ(Get(s::kPublicFoldersDone), "2");
  EXPECT_EQ(Get(s::kScanned), "9");
  EXPECT_EQ(Get(s::kGrayware), "1");
  EXPECT_EQ(Get(s::kNotScanned), "6");
  EXPECT_EQ(Get(s::kLastInfectionTime), "0");
  EXPECT_EQ(Get(s::kLastInfectionName), "");
  EXPECT_EQ(Get(s::kEndTime), "<unset>") << "no end time while the task runs";

  struct Case {
    int32_t mailboxTime, folderTime;
    std::string name, time;
  };
  const Case cases[] = {{200, 100, "InMailbox", "200"}, {100, 200, "InFolder", "200"}, {300, 300, "InFolder", "300"}};
  for (const Case& c : cases) {
    {
      auto r = stats.Lock();
      r->Mailboxes.LastInfectionName = "InMailbox";
      r->Mailboxes.LastInfectionTime = c.mailboxTime;
      r->PublicFolders.LastInfectionName = "InFolder";
      r->PublicFolders.LastInfectionTime = c.folderTime;
      r->EndTime = 1234;
    }
    stats.Flush();
    EXPECT_EQ(Get(s::kLastInfectionName), c.name);
    EXPECT_EQ(Get(s::kLastInfectionTime), c.time);
  }
  EXPECT_EQ(Get(s::kEndTime), "1234");
  EXPECT_TRUE(failed.empty());
}

}  // namespace
}  // namespace velmoran::ods

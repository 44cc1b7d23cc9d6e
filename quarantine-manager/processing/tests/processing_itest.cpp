// Background processing on a real store and database (both back ends where
// the database matters), with a plug-in double served on platform/com: the
// life of an item through release, reprocess and deletion, the plug-in's
// failures, its re-creation after a lost connection, deletions, and refused
// sample submissions.
#include <gtest/gtest.h>

#include "platform/com/server.h"
#include "platform/paths.h"
#include "quarantine-manager/common/service_keys.h"
#include "quarantine-manager/processing/tests/processing_fixture.h"
#include "quarantine-manager/submit/sample_submit.h"
#include "quarantine-manager/tools/vlt_tools.h"
#include "tests/support/http_receiver.h"

namespace vlt::processing_test {
namespace {

class LifeCycleTest : public ProcessingTest, public ::testing::WithParamInterface<Backend> {
 protected:
  void SetUp() override { Start(GetParam()); }
};

TEST_P(LifeCycleTest, ReleaseReprocessAndTheirCompletion) {
  ServePlugIn();
  m_plugIn->SetReporter([this](int64_t id, int32_t status) {
    m_object->ProcessQuarantinedItemCompleted(id, status, "");
  });
  const int64_t kept = Attachment("invoice.pdf", "release me");
  const int64_t removed = Mail("From: a@example.com\r\nSubject: hi\r\n\r\nbody\r\n");
  const int64_t reprocessed = Attachment("scan.doc", "reprocess me");
  m_env.Sql("UPDATE Messages SET ForwardRecipients='boss@example.com' WHERE QuarantineId=?", {Value::Int(removed)});
  RequestAction(kept, kActionRelease);
  RequestAction(removed, kActionReleaseAndRemove);
  RequestAction(reprocessed, kActionReprocess);
  const std::string removedFile = StoragePath(removed);

  m_processing->ProcessingPass();
  const auto calls = m_plugIn->Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_FALSE(calls[0].release);  // reprocessing comes first
  EXPECT_EQ(calls[0].quarantineId, reprocessed);
  EXPECT_EQ(calls[0].objType, 0);  // the row's TypeId as it is
  std::map<int64_t, QuarantinePlugInDouble::Call> released;
  for (const auto& c : calls) released[c.quarantineId] = c;
  EXPECT_EQ(released[kept].recipients, "rcpt@example.com");     // no forward recipients: the item's own
  EXPECT_EQ(released[removed].recipients, "boss@example.com");  // forward recipients alone
  EXPECT_EQ(released[removed].objType, 1);
  EXPECT_EQ(released[kept].storagePath, StoragePath(kept));
  EXPECT_EQ(released[kept].metaData, (std::vector<uint8_t>{1, 2, 3}));
  // Accepted: in progress until the protection service reports.
  ASSERT_TRUE(Eventually([&] { return State(kept) == kStateCompleted && State(removed) == kStateCompleted &&
                                      State(reprocessed) == kStateCompleted; }));
  EXPECT_EQ(m_env.m_statistics.getTotalNumItems(), 3u);

  // Deleting: the reprocessed item and the one released with action 4 go
  // with their files; one released with action 3 keeps its row.
  m_processing->DeletingPass();
  EXPECT_EQ(m_env.Count(), 1);
  EXPECT_EQ(State(kept), kStateCompleted);
  EXPECT_FALSE(fs::exists(removedFile));
  EXPECT_EQ(m_env.m_statistics.getTotalNumItems(), 1u);
  const std::string log = m_env.ActionLog();
  EXPECT_NE(log.find("[success];  Deleting mail;  Id = " + std::to_string(removed)), std::string::npos) << log;
  EXPECT_NE(log.find("[success];  Deleting mail;  Id = " + std::to_string(reprocessed)), std::string::npos) << log;
}

TEST_P(LifeCycleTest, FailuresOfThePlugInMarkTheItemAndSayWhy) {
  struct Case {
    HRESULT answer;
    const char* text;
  };
  const Case cases[] = {
      {MakeHr(0x80040331u), "Item cannot be delivered."},
      {E_INVALIDARG, "Failed to process due to error '-2147024809'."},
      {MakeHr(0x80040336u), "Failed to process due to error '-2147220682'."},
  };
  ServePlugIn();
  for (const Case& c : cases) {
    m_plugIn->SetAnswer(c.answer);
    const int64_t id = Attachment("x.exe", "x");
    RequestAction(id, kActionRelease);
    m_processing->ProcessingPass();
    EXPECT_EQ(State(id), kStateFailed);
    EXPECT_NE(m_env.ActionLog().find("[failure];  Releasing mail;  Id = " + std::to_string(id) + ";  " + c.text),
              std::string::npos)
        << m_env.ActionLog();
  }
  // A failed item is not taken again until a new action is set.
  const size_t calls = m_plugIn->Calls().size();
  m_processing->ProcessingPass();
  EXPECT_EQ(m_plugIn->Calls().size(), calls);
}

TEST_P(LifeCycleTest, ALostPlugInIsMadeAgainOnceAndTheItemTriedAgain) {
  ServePlugIn();
  const int64_t first = Attachment("a.exe", "a");
  RequestAction(first, kActionRelease);
  m_processing->ProcessingPass();
  ASSERT_EQ(m_plugIn->Calls().size(), 1u);
  // The protection service restarts: the interface held is lost.
  auto before = m_plugIn;
  ServePlugIn();
  const int64_t second = Attachment("b.exe", "b");
  RequestAction(second, kActionReprocess);
  m_processing->ProcessingPass();
  EXPECT_EQ(before->Calls().size(), 1u);
  ASSERT_EQ(m_plugIn->Calls().size(), 1u);
  EXPECT_EQ(m_plugIn->Calls()[0].quarantineId, second);
  EXPECT_EQ(State(second), kStateInProgress);
  // Nobody serves it: two tries at most, then the item fails.
  m_server.reset();
  const int64_t third = Attachment("c.exe", "c");
  RequestAction(third, kActionRelease);
  m_processing->ProcessingPass();
  EXPECT_EQ(State(third), kStateFailed);
  EXPECT_NE(m_env.ActionLog().find("Id = " + std::to_string(third) + ";  Failed to process due to error '-2147023174'."),
            std::string::npos)
      << m_env.ActionLog();
}

TEST_P(LifeCycleTest, DeletionsOfGoneFilesAndOfPathsThatAreNotTheItemsOwn) {
  const int64_t gone = Attachment("gone.exe", "x");
  const int64_t foreign = Attachment("foreign.exe", "y");
  fs::remove(StoragePath(gone));
  const std::string victim = (m_env.m_root / "victim.txt").string();
  WriteFileBytes(victim, "keep me");
  m_env.Sql("UPDATE Messages SET StoragePath=? WHERE QuarantineId=?", {Value::Text(victim), Value::Int(foreign)});
  RequestAction(gone, kActionDelete);
  RequestAction(foreign, kActionDelete);
  m_processing->DeletingPass();
  EXPECT_EQ(m_env.Count("QuarantineId=" + std::to_string(gone)), 0);  // its row goes all the same
  EXPECT_EQ(State(foreign), kStateFailed);
  EXPECT_EQ(ReadFileBytes(victim), "keep me");
  const std::string log = m_env.ActionLog();
  EXPECT_NE(log.find("[success];  Deleting mail;  Id = " + std::to_string(gone)), std::string::npos) << log;
  EXPECT_NE(log.find("[failure];  Deleting mail;  Id = " + std::to_string(foreign)), std::string::npos) << log;
  EXPECT_EQ(m_env.m_statistics.getTotalNumItems(), 1u);
}

// Unsafe items at their last attempt are released once, with removal: a
// failed release is not tried again every pass, a completed one is not
// released again before the deleting pass removes it.
TEST_P(LifeCycleTest, UnsafeItemsAreAutomaticallyReleasedOnce) {
  m_env.m_values.m_finalActionOnUnsafeMessages = 2;
  m_env.m_values.m_maxAttemptsProcessUnsafeMessages = 3;
  m_env.Apply();
  ServePlugIn();
  auto usedUp = [this](const char* name) {
    const int64_t id = Attachment(name, "x", Unsafe);
    m_env.Sql("UPDATE Messages SET ReprocessAttemptNumber=3 WHERE QuarantineId=?", {Value::Int(id)});
    return id;
  };
  m_plugIn->SetAnswer(MakeHr(0x80040331u));
  const int64_t failing = usedUp("failing.exe");
  for (int pass = 0; pass < 3; ++pass) m_processing->ProcessingPass();
  EXPECT_EQ(m_plugIn->Calls().size(), 1u);
  EXPECT_EQ(State(failing), kStateFailed);
  const std::string log = m_env.ActionLog(), line = "Releasing mail;  Id = " + std::to_string(failing) + ";";
  EXPECT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line), log.rfind(line)) << log;  // one failure line

  m_plugIn->SetAnswer(S_OK);
  m_plugIn->SetReporter(
      [this](int64_t id, int32_t status) { m_object->ProcessQuarantinedItemCompleted(id, status, ""); });
  const int64_t released = usedUp("released.exe");
  m_processing->ProcessingPass();
  ASSERT_TRUE(Eventually([&] { return State(released) == kStateCompleted; }));
  m_processing->ProcessingPass();
  EXPECT_EQ(m_plugIn->Calls().size(), 2u);
  m_processing->DeletingPass();
  EXPECT_EQ(m_env.Count("QuarantineId=" + std::to_string(released)), 0);
}

// On a shared store the workers take only the rows of this server, stored
// under the same cut identity however long the cluster's name is.
TEST_P(LifeCycleTest, OnASharedStoreALongClusterNameTakesItsOwnRows) {
  plat::reg::Key key;
  ASSERT_EQ(plat::reg::Key::Create(plat::reg::Hive::LocalMachine, kClusterKey, key), ERROR_SUCCESS);
  ASSERT_EQ(key.SetString(kClusterNameValue, "EXCHANGE-CLUSTER-0001"), ERROR_SUCCESS);  // 21 characters
  ASSERT_EQ(plat::reg::Key::Create(plat::reg::Hive::LocalMachine, kVltParametersKey, key), ERROR_SUCCESS);
  ASSERT_EQ(key.SetString(kShareNameValue, "NVMSEQS$"), ERROR_SUCCESS);
  const fs::path share = plat::MapPath(VltTools::GetPathToQuarantineDirectory());
  fs::create_directories(share);
  m_processing.reset();
  m_object.reset();
  m_object = std::make_unique<CFQuarantineManager>();
  m_processing = std::make_unique<CProcessContent>();

  const int64_t own = Attachment("own.exe", "x"), other = Attachment("other.exe", "y");
  const std::string ownFile = StoragePath(own);
  EXPECT_EQ(ownFile.rfind(share.string(), 0), 0u) << ownFile;
  m_env.Sql("UPDATE Messages SET ServerAddress='EXCHANGE-NODE-2' WHERE QuarantineId=?", {Value::Int(other)});
  RequestAction(own, kActionDelete);
  RequestAction(other, kActionDelete);
  m_processing->DeletingPass();
  EXPECT_EQ(m_env.Count("QuarantineId=" + std::to_string(own)), 0);
  EXPECT_FALSE(fs::exists(ownFile));
  EXPECT_EQ(State(other), kStateWaiting);  // another server's
}

// Submissions the sample server refuses: each counts an attempt; past the
// maximum the item is given up (SsState 2), and the failed-submission timer
// offers only items below it again.
TEST_P(LifeCycleTest, RefusedSubmissionsCountTheirAttempts) {
  HttpReceiver server;
  server.SetStatus(500);
  const std::string dir = (m_env.m_root / "program").string() + "/";
  fs::create_directories(dir);
  fs::copy_file(NVSUBMIT_LIBRARY, dir + kSubmitLibraryName);
  WriteFileBytes(dir + kSubmitKeyName, "");
  submit::test::Reset();
  submit::test::SetProgramDirectory(dir);
  m_env.m_values.settingsHospitalServerAddress = server.Url();
  m_env.m_values.settingsSampleSubmissionMaxAttempts = 3;
  m_env.m_values.m_maxAttemptsProcessUnsafeMessages = 3;  // also bounds the retries of submissions
  m_env.m_values.m_sampleRules = {"200, Eicar"};
  m_env.Apply();
  const struct {
    int attemptsBefore, attemptsAfter, ssState;
    bool offeredAgain;
  } cases[] = {{1, 2, 0, true}, {2, 3, 0, false}, {3, 4, 2, false}};
  std::vector<int64_t> ids;
  for (const auto& c : cases) {
    ids.push_back(Attachment("s.exe", "sample"));
    m_env.Sql("UPDATE Messages SET SsAttemptNumber=? WHERE QuarantineId=?",
              {Value::Int(c.attemptsBefore), Value::Int(ids.back())});
    RequestAction(ids.back(), kActionSubmitSample);
  }
  m_processing->SampleSubmitPass();
  EXPECT_EQ(server.Requests().size(), 3u);
  m_processing->PreparingMessagesForFailureItemsReprocessSampleSubmit();
  const std::string log = m_env.ActionLog();
  for (size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Column(ids[i], "SsAttemptNumber"), cases[i].attemptsAfter);
    EXPECT_EQ(Column(ids[i], "SsState"), cases[i].ssState);
    EXPECT_EQ(State(ids[i]), cases[i].offeredAgain ? kStateWaiting : kStateFailed);
    EXPECT_NE(log.find("[failure];  Submitting mail;  Id = " + std::to_string(ids[i]) +
                       ";  Failed to process due to error '7'."),
              std::string::npos)
        << log;
  }
  submit::test::Reset();
  submit::test::SetProgramDirectory("");
}

INSTANTIATE_TEST_SUITE_P(, LifeCycleTest, ::testing::Values(Backend::SQLite, Backend::PostgreSQL),
                         [](const ::testing::TestParamInfo<Backend>& p) {
                           return velmoran::test::BackendName(p.param);
                         });

}  // namespace
}  // namespace vlt::processing_test

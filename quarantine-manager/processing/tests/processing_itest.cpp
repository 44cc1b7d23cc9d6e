// Background processing on a real store and database (both back ends where
// the database matters), with a plug-in double served on platform/com: the
// life of an item through release, reprocess and deletion, the plug-in's
// failures, its re-creation after a lost connection, deletions, and refused
// sample submissions.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>
#include <optional>

#include "lib/quarantine/common/service_keys.h"
#include "platform/com/server.h"
#include "platform/paths.h"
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
  SubmitSamplesTo(server.Url());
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
}

class SubmissionTest : public ProcessingTest {
 protected:
  void SetUp() override {
    Start(Backend::SQLite);
    SubmitSamplesTo(m_server.Url());
    // Temporary samples in a folder of the test's own.
    const char* tmp = std::getenv("TMPDIR");
    if (tmp != nullptr) m_savedTmp = tmp;
    m_tmp = m_env.m_root / "tmp";
    fs::create_directories(m_tmp);
    setenv("TMPDIR", m_tmp.c_str(), 1);
  }
  void TearDown() override {
    if (m_savedTmp) {
      setenv("TMPDIR", m_savedTmp->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    ProcessingTest::TearDown();
  }
  void HospitalMode(DWORD value) {
    plat::reg::Key key;
    ASSERT_EQ(plat::reg::Key::Create(plat::reg::Hive::LocalMachine, kVltParametersKey, key), ERROR_SUCCESS);
    ASSERT_EQ(key.SetDword(kSsTestHospitalModeValue, value), ERROR_SUCCESS);
    // The database objects follow changes of this key on threads of their
    // own (and would add back a column that a case renamed): made again,
    // they start from the key as it stands.
    m_processing.reset();
    m_object.reset();
    m_object = std::make_unique<CFQuarantineManager>();
    m_processing = std::make_unique<CProcessContent>();
  }
  // Submits one item; what the analysis server received of it.
  std::map<std::string, std::string> Submitted(int64_t id) {
    const size_t before = m_server.Requests().size();
    RequestAction(id, kActionSubmitSample);
    m_processing->SampleSubmitPass();
    EXPECT_EQ(State(id), kStateCompleted);
    const auto requests = m_server.Requests();
    if (requests.size() != before + 1) {
      ADD_FAILURE() << requests.size() - before << " requests";
      return {};
    }
    return HttpReceiver::FormParts(requests.back());
  }

  HttpReceiver m_server;
  fs::path m_tmp;
  std::optional<std::string> m_savedTmp;
};

// What a submission sends of the item: the sample (a mail without its
// header block), its kind, name and detection text.
TEST_F(SubmissionTest, TheSampleAndItsTextsComeFromTheItem) {
  // Hospital mode sends at most 2047 characters of the text.
  std::string longText;
  for (int i = 0; i < 600; ++i) longText += "a=b\xC3\xA9";  // 4 characters each
  const std::string longCut = [&] {
    std::string cut;
    for (int i = 0; i < 511; ++i) cut += "a b\xC3\xA9";
    return cut + "a b";
  }();
  auto LongDetection = [&](int64_t id) {
    m_env.Sql("UPDATE Messages SET ReasonDetails=? WHERE QuarantineId=?", {Value::Text(longText), Value::Int(id)});
    return id;
  };
  const struct {
    const char* what;
    std::function<int64_t()> item;
    DWORD hospitalMode;
    bool unreadableRow;
    const char *sample, *kind, *name, *detection;
  } cases[] = {
      {"mail", [&] { return Mail("From: a@example.com\r\nSubject: hi\r\n\r\nline one\r\n\r\nline two\r\n"); }, 0, false,
       "line one\r\n\r\nline two\r\n", "5", "Cheap offers", "Spam score 12"},
      {"mail without body", [&] { return Mail("From: a@example.com\r\nSubject: hi\r\n"); }, 0, false, "", "5",
       "Cheap offers", "Spam score 12"},
      {"attachment", [&] { return Attachment("invoice.pdf", "%PDF-1.4"); }, 0, false, "%PDF-1.4", "2", "invoice.pdf",
       "Eicar=Test=Signature"},
      {"hospital mode", [&] { return Attachment("a.exe", "MZ"); }, 1, false, "MZ", "2", "a.exe",
       "Eicar Test Signature"},
      {"hospital mode other than 1", [&] { return Attachment("a.exe", "MZ"); }, 2, false, "MZ", "2", "a.exe",
       "Eicar=Test=Signature"},
      {"hospital mode, long text", [&] { return LongDetection(Attachment("a.exe", "MZ")); }, 1, false, "MZ", "2",
       "a.exe", longCut.c_str()},
      {"long text", [&] { return LongDetection(Attachment("a.exe", "MZ")); }, 0, false, "MZ", "2", "a.exe",
       longText.c_str()},
      // The stored file itself, whole, under the fallback texts.
      {"unreadable row", [&] { return Mail("From: a@example.com\r\n\r\nbody\r\n"); }, 0, true,
       "From: a@example.com\r\n\r\nbody\r\n", "2", "Undefined", "Undefined"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HospitalMode(c.hospitalMode);
    const int64_t id = c.item();
    if (c.unreadableRow) m_env.Sql("ALTER TABLE Messages RENAME COLUMN ForwardRecipients TO Renamed");
    auto parts = Submitted(id);
    if (c.unreadableRow) m_env.Sql("ALTER TABLE Messages RENAME COLUMN Renamed TO ForwardRecipients");
    EXPECT_EQ(parts["sample"], c.sample);
    EXPECT_EQ(parts["kind"], c.kind);
    EXPECT_EQ(parts["name"], c.name);
    EXPECT_EQ(parts["detection"], c.detection);
    EXPECT_EQ(Column(id, "SsState"), kSampleSubmitted);
  }
  EXPECT_TRUE(fs::is_empty(m_tmp));  // no temporary sample left behind
}

// The proxy of the settings: its address with the port, and the domain
// user and password only when it asks for authentication.
TEST_F(SubmissionTest, SubmissionsGoThroughTheProxyOfTheSettings) {
  HttpReceiver proxy;
  auto basic = [](const std::string& credentials) {
    std::string out(4 * ((credentials.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(credentials.data()),
                                  static_cast<int>(credentials.size()));
    return "Basic " + out.substr(0, static_cast<size_t>(n));
  };
  const struct {
    bool use;
    const char *authentication, *domain, *authorization;
  } cases[] = {
      {true, "Basic", "CORP", "CORP\\joe:s3cret"},
      {true, "Basic", "", "joe:s3cret"},
      {true, "NoAuth", "CORP", nullptr},
      {false, "Basic", "CORP", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.use << c.authentication << c.domain);
    m_env.m_values.settingsUseProxyServer = c.use;
    m_env.m_values.settingsProxyServerAddress = "127.0.0.1";
    m_env.m_values.settingsProxyServerPort = proxy.port();
    m_env.m_values.settingsProxyAuthentication = c.authentication;
    m_env.m_values.settingsProxyUserDomain = c.domain;
    m_env.m_values.settingsProxyUserName = "joe";
    m_env.m_values.settingsProxyUserPassword = "s3cret";
    m_env.Apply();
    const size_t before = proxy.Requests().size(), direct = m_server.Requests().size();
    const int64_t id = Attachment("a.exe", "MZ");
    RequestAction(id, kActionSubmitSample);
    m_processing->SampleSubmitPass();
    EXPECT_EQ(State(id), kStateCompleted);
    const auto requests = proxy.Requests();
    ASSERT_EQ(requests.size(), before + (c.use ? 1 : 0));
    EXPECT_EQ(m_server.Requests().size(), direct + (c.use ? 0 : 1));
    if (!c.use) continue;
    EXPECT_EQ(requests.back().target, m_server.Url());
    const auto& headers = requests.back().headers;
    const auto authorization = headers.find("proxy-authorization");
    if (c.authorization == nullptr) {
      EXPECT_EQ(authorization, headers.end());
    } else {
      ASSERT_NE(authorization, headers.end());
      EXPECT_EQ(authorization->second, basic(c.authorization));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(, LifeCycleTest, ::testing::Values(Backend::SQLite, Backend::PostgreSQL),
                         [](const ::testing::TestParamInfo<Backend>& p) {
                           return velmoran::test::BackendName(p.param);
                         });

}  // namespace
}  // namespace vlt::processing_test

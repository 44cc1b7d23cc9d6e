// The quarantine client against a manager served from the test process over
// platform/com: commits, spooling, alerts, reports, replay and its thread.
#include <unistd.h>

#include <chrono>
#include <thread>

#include "foundation/policy/product_oids.h"
#include "foundation/settings/settings.h"
#include "foundation/trace/trace.h"
#include "platform/com/access.h"
#include "platform/timers/clock.h"
#include "quarantine-client/tests/client_support.h"
#include "standins/agent/nvma.h"
#include "tests/support/agent/agent_env.h"
#include "tests/support/agent/agent_process.h"
#include "tests/support/other_account.h"
#include "tests/support/wait.h"

namespace fs = std::filesystem;
using namespace client_test;
using velmoran::quarantine::test::RunReplayPass;

namespace {

constexpr QuarantineClientOptions kNoReplayThread{false, false};

using velmoran::test::Eventually;
// The bound of a wait for a state, sized for a busy machine.
constexpr auto kWait = std::chrono::seconds(30);

TEST_F(ClientTest, CommitReachesTheManagerAndDeletesTheWorkFile) {
  ASSERT_TRUE(CreateQuarantineManager(kNoReplayThread));
  StartManager();
  const std::string work = WorkFile("NVAVMSE20240102030405123417");
  uint64_t id = 0;
  ASSERT_EQ(Commit(work, "eicar.com", id), S_OK);
  EXPECT_EQ(id, 1u);
  EXPECT_FALSE(fs::exists(work));
  ASSERT_EQ(m_manager->Attachments().size(), 1u);
  const auto a = m_manager->Attachments()[0];
  EXPECT_EQ(a.objectId, "eicar.com");
  EXPECT_EQ(a.reason, 200);  // row 2 of the reason table
  EXPECT_EQ(a.reasonDetails, "Velmoran-Test-File");
  EXPECT_EQ(a.storagePath, work);
  EXPECT_EQ(a.parentFolder, "Inbox");
  EXPECT_EQ(a.metaData, (std::vector<uint8_t>{0xDE, 0xAD}));
  EXPECT_TRUE(Spooled().empty());
}

TEST_F(ClientTest, ManagerDownSpoolsOnceRaisesOneAlertAndIsReplayedLater) {
  AlertChannel alerts;
  ASSERT_TRUE(alerts.Open("NVAVMSED"));

  ASSERT_TRUE(CreateQuarantineManager(kNoReplayThread));
  const std::string work = WorkFile("NVAVMSE20240102030405123417");
  uint64_t id = 0;
  ASSERT_EQ(Commit(work, "eicar.com", id), S_OK);
  EXPECT_EQ(id, kNoQuarantineId);
  EXPECT_TRUE(fs::exists(work));
  EXPECT_EQ(Spooled(), std::vector<std::string>{"NVAVMSE20240102030405123417.VLT"});

  // Exactly one alert 365 (severity 2) with the name, the size and the details.
  std::string out;
  ASSERT_TRUE(Eventually(
      [&] {
        out = AlertChannel::Listed();
        return out.find("\t365\t") != std::string::npos;
      },
      std::chrono::seconds(20)));
  EXPECT_NE(out.find("\tNVAVMSED\t365\t2\teicar.com\t16\tVelmoran-Test-File\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("\t365\t"), out.rfind("\t365\t")) << out;
  alerts.Close();

  StartManager();
  ASSERT_TRUE(RunReplayPass());
  EXPECT_TRUE(Spooled().empty());
  EXPECT_FALSE(fs::exists(work));
  ASSERT_EQ(m_manager->Attachments().size(), 1u);
  EXPECT_EQ(m_manager->Attachments()[0].objectId, "eicar.com");
  EXPECT_EQ(m_manager->Attachments()[0].metaData, (std::vector<uint8_t>{0xDE, 0xAD}));
}

TEST_F(ClientTest, OnlyCommunicationFailuresAreRetriedAndNoSpoolIsHonoured) {
  ASSERT_TRUE(CreateQuarantineManager(kNoReplayThread));
  struct Case {
    const char* name;
    bool managerUp;
    HRESULT answer;
    bool noSpool;
    int calls;
    HRESULT result;
    bool spooled;
  };
  const Case cases[] = {
      {"refused", true, E_INVALIDARG, false, 1, S_OK, true},
      {"lost three times", true, plat::com::RPC_S_CALL_FAILED, false, 3, S_OK, true},
      {"refused, no spool", true, E_INVALIDARG, true, 1, E_INVALIDARG, false},
      {"down, no spool", false, S_OK, true, 0, plat::com::RPC_S_SERVER_UNAVAILABLE, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    if (c.managerUp) StartManager();
    m_manager->SetCommitAnswer(c.answer);
    m_manager->ResetCalls();
    const std::string name = "NVAVMSE" + std::to_string(++n);
    const std::string work = WorkFile(name);
    uint64_t id = 0;
    EXPECT_EQ(Commit(work, name, id, c.noSpool), c.result) << c.name;
    EXPECT_EQ(id, kNoQuarantineId) << c.name;
    EXPECT_EQ(m_manager->Calls(), c.calls) << c.name;
    EXPECT_TRUE(fs::exists(work)) << c.name;
    EXPECT_EQ(fs::exists(JoinPath(m_spool, name + ".VLT")), c.spooled) << c.name;
    StopManager();
  }
}

TEST_F(ClientTest, RequestTooLargeToReplayIsRefusedNotSpooled) {
  ASSERT_TRUE(CreateQuarantineManager(kNoReplayThread));
  const std::string work = WorkFile("NVAVMSEbig");
  const std::vector<uint8_t> meta(kMaxVltRequestBagSize, 0x5A);  // with the other fields, over the reader's limit
  const char* strings[6] = {"big.bin", nullptr, nullptr, nullptr, nullptr, nullptr};
  uint64_t id = 0;
  CQarantManagerGuard guard;
  EXPECT_EQ(guard->commitAttachment(work.c_str(), 1, strings, 2, nullptr, meta.data(),
                                    static_cast<uint32_t>(meta.size()), &id, false),
            HResultFromWin32(ERROR_FILE_TOO_LARGE));
  EXPECT_EQ(id, kNoQuarantineId);
  EXPECT_TRUE(fs::exists(work));
  EXPECT_TRUE(Spooled().empty());
}

TEST_F(ClientTest, FailedReportsAreSpooledAndRepeated) {
  ASSERT_TRUE(CreateQuarantineManager(kNoReplayThread));
  StartManager();
  m_manager->SetReportAnswer(E_FAIL);  // the manager answers, but did not take the report
  EXPECT_EQ(NotifyVLT(42, true, VltProcessStatus::IsSpam, "spam"), S_OK);
  EXPECT_EQ(m_manager->Calls(), 1);  // not retried in the call
  m_manager->SetReportAnswer(plat::com::RPC_S_CALL_FAILED);
  EXPECT_EQ(NotifyVLT(43, false, 0, nullptr), S_OK);
  EXPECT_EQ(m_manager->Calls(), 4);  // a communication failure is retried
  ASSERT_EQ(Spooled().size(), 2u);
  std::vector<uintmax_t> sizes;
  for (const auto& f : Spooled()) sizes.push_back(fs::file_size(JoinPath(m_spool, f)));
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<uintmax_t>{52, 52 + 8 + 10}));  // no details: an empty bag

  RunReplayPass();  // still refused: both stay
  EXPECT_EQ(Spooled().size(), 2u);
  m_manager->SetReportAnswer(S_OK);
  RunReplayPass();
  EXPECT_TRUE(Spooled().empty());
  auto reports = m_manager->Reports();
  std::sort(reports.begin(), reports.end());
  EXPECT_EQ(reports,
            (std::vector<std::string>{"completed 42 -2147220679 spam", "reason 43 0 "}));
}

TEST_F(ClientTest, ReplayKeepsOrDeletesEachKindOfRequest) {
  ASSERT_TRUE(CreateQuarantineManager(kNoReplayThread));
  std::string folder;
  ASSERT_EQ(PrepareSpoolFolder(m_work, kSpoolInFolder, folder), S_OK);
  auto put = [&](const std::string& name, VltRequestHeader h, const CPropertyBag& bag) {
    ASSERT_EQ(WriteVltRequest(folder, name, h, bag), S_OK) << name;
  };
  auto attachment = [&](const std::string& name, const std::string& storagePath, int32_t reason = 200) {
    VLT_QUARANTINE_ATTACHMENT_INFO a;
    a.objectId = name;
    a.reason = reason;
    a.storagePath = storagePath;
    ASSERT_EQ(WriteCommitRequest(folder, name, a), S_OK) << name;
  };
  const std::string outside = (m_root / "outside").string();
  fs::create_directories(outside);
  std::ofstream(outside + "/NVAVMSEout") << "not ours";

  WorkFile("NVAVMSEplain");
  attachment("NVAVMSEplain", JoinPath(m_work, "NVAVMSEplain"));
  attachment("NVAVMSEgone", JoinPath(m_work, "NVAVMSEgone"));
  WorkFile("NVAVMSEmoved");
  attachment("NVAVMSEmoved", "C:\\Program Files\\Norvane\\temp\\NVAVMSEmoved");
  attachment("NVAVMSEout", outside + "/NVAVMSEout");
  WorkFile("NVAVMSEodd");
  attachment("NVAVMSEodd", JoinPath(m_work, "NVAVMSEodd"), 12345);
  WorkFile("NVAVMSEforeign");
  attachment("NVAVMSEforeign", JoinPath(m_work, "NVAVMSEforeign"));
  ASSERT_EQ(chown(JoinPath(folder, "NVAVMSEforeign.VLT").c_str(), 65534, 65534), 0);
  {
    VLT_QUARANTINE_MAIL_INFO m;
    m.objectId = "NVAVMSEmail";
    m.storagePath = WorkFile("NVAVMSEmail");
    ASSERT_EQ(WriteCommitRequest(folder, "NVAVMSEmail", m), S_OK);
    CPropertyBag bag;
    MailInfoToBag(m, bag);
    VltRequestHeader h;
    h.objType = SPOOL_OBJ_MAIL;
    h.quarantineId = 9;
    h.reqType = VLT_REQ_RELEASE;
    put("NVAVMSErelease", h, bag);
  }
  {
    std::vector<uint8_t> corrupt(kVltRequestHeaderSize);
    VltRequestHeader h;
    h.reqType = VLT_REQ_NOTIFY;
    h.bagSize = 0x100001;  // over the size limit: kept for a later pass
    EncodeVltRequestHeader(h, corrupt.data());
    std::ofstream(JoinPath(folder, "NVAVMSEhuge.VLT"), std::ios::binary)
        .write(reinterpret_cast<const char*>(corrupt.data()), corrupt.size());
    h.bagSize = 20;
    EncodeVltRequestHeader(h, corrupt.data());
    corrupt.resize(52, 0xEE);  // a bag that fails its checks: deleted
    std::ofstream(JoinPath(folder, "NVAVMSEbad.VLT"), std::ios::binary)
        .write(reinterpret_cast<const char*>(corrupt.data()), corrupt.size());
  }

  StartManager();
  ASSERT_TRUE(RunReplayPass());
  // A whole mail this client cannot commit stays for one that can.
  EXPECT_EQ(Spooled(), (std::vector<std::string>{"NVAVMSEforeign.VLT", "NVAVMSEhuge.VLT", "NVAVMSEmail.VLT"}));
  std::map<std::string, VLT_QUARANTINE_ATTACHMENT_INFO> got;
  for (const auto& a : m_manager->Attachments()) got[a.objectId] = a;
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got["NVAVMSEplain"].reason, 200);
  EXPECT_EQ(got["NVAVMSEmoved"].storagePath, JoinPath(m_work, "NVAVMSEmoved"));
  EXPECT_EQ(got["NVAVMSEodd"].reason, 0);  // an unknown reason code commits as 0
  EXPECT_TRUE(m_manager->Mails().empty());  // whole mails are not this client's
  EXPECT_TRUE(fs::exists(JoinPath(m_work, "NVAVMSEmail")));
  for (const char* committed : {"NVAVMSEplain", "NVAVMSEmoved", "NVAVMSEodd"})
    EXPECT_FALSE(fs::exists(JoinPath(m_work, committed))) << committed;
  EXPECT_TRUE(fs::exists(outside + "/NVAVMSEout"));  // never taken from outside the working directory
  EXPECT_TRUE(fs::exists(JoinPath(m_work, "NVAVMSEforeign")));
}

// A replaying process takes only requests of its own account: one that
// another admitted account wrote into a working directory it owns would
// otherwise be committed with this process's rights.
TEST_F(ClientTest, ReplayLeavesTheRequestsOfOtherAccounts) {
  const uid_t other = velmoran::test::kOtherAccount;
  if (!velmoran::test::CanSwitchAccounts()) GTEST_SKIP() << "needs root to act as another account";
  plat::reg::Key app;
  ASSERT_EQ(plat::reg::Key::Create(plat::reg::Hive::ClassesRoot, "AppID\\" + plat::com::GuidToString(APPID_vlt), app),
            ERROR_SUCCESS);
  ASSERT_EQ(app.SetMultiString(plat::com::kAllowedAccountsValue, {std::to_string(other)}), ERROR_SUCCESS);
  ASSERT_EQ(chmod(m_root.path().c_str(), 0711), 0);
  ASSERT_EQ(chown(m_work.c_str(), other, other), 0);
  const std::string work = JoinPath(m_work, "NVAVMSEtheirs");
  ASSERT_EQ(velmoran::test::RunAsAccount(other,
                                         [&] {
                                           std::string folder;
                                           if (FAILED(PrepareSpoolFolder(m_work, kSpoolInFolder, folder))) return 1;
                                           std::ofstream(work) << "their content";
                                           VLT_QUARANTINE_ATTACHMENT_INFO a;
                                           a.objectId = "NVAVMSEtheirs";
                                           a.reason = 200;
                                           a.storagePath = work;
                                           return SUCCEEDED(WriteCommitRequest(folder, "NVAVMSEtheirs", a)) ? 0 : 2;
                                         }),
            0);
  ASSERT_TRUE(CreateQuarantineManager(kNoReplayThread));
  StartManager();
  ASSERT_TRUE(RunReplayPass());
  EXPECT_TRUE(m_manager->Attachments().empty());
  EXPECT_EQ(Spooled(), std::vector<std::string>{"NVAVMSEtheirs.VLT"});
  EXPECT_TRUE(fs::exists(work));
}

// Once a pass has committed a request, it removes that file and no other:
// a newer request linked to the same name meanwhile (the committed one gone
// from it) stays, uncommitted, for the next pass.
TEST_F(ClientTest, ANewerRequestUnderTheNameOfACommittedOneStaysForTheNextPass) {
  ASSERT_TRUE(CreateQuarantineManager(kNoReplayThread));
  std::string folder;
  ASSERT_EQ(PrepareSpoolFolder(m_work, kSpoolInFolder, folder), S_OK);
  const auto request = [&](const std::string& objectId) {
    VLT_QUARANTINE_ATTACHMENT_INFO a;
    a.objectId = objectId;
    a.reason = 200;
    a.storagePath = WorkFile("NVAVMSE" + objectId);
    return WriteCommitRequest(folder, "NVAVMSEsame", a);
  };
  ASSERT_EQ(request("older"), S_OK);
  StartManager();
  m_manager->Hold();
  std::thread pass([] { RunReplayPass(); });
  ASSERT_TRUE(Eventually([&] { return m_manager->Calls() >= 1; }, kWait));
  ASSERT_EQ(unlink(JoinPath(folder, "NVAVMSEsame.VLT").c_str()), 0);
  ASSERT_EQ(request("newer"), S_OK);
  m_manager->Release();
  pass.join();
  EXPECT_EQ(Spooled(), std::vector<std::string>{"NVAVMSEsame.VLT"});
  EXPECT_EQ(m_manager->Arrivals()["newer"], 0);
  ASSERT_TRUE(RunReplayPass());
  EXPECT_TRUE(Spooled().empty());
  EXPECT_EQ(m_manager->Arrivals(), (std::map<std::string, int>{{"newer", 1}, {"older", 1}}));
}

TEST_F(ClientTest, ACommitWhoseReplyWasLostIsRepeatedWithItsToken) {
  ASSERT_TRUE(CreateQuarantineManager(kNoReplayThread));
  StartManager();
  // The reply of the first attempt is lost: the retry carries the same token.
  m_manager->LoseReplies(1);
  uint64_t id = 0;
  ASSERT_EQ(Commit(WorkFile("NVAVMSEretried"), "retried", id), S_OK);
  // Every attempt lost: spooled with the token, replayed with it.
  m_manager->LoseReplies(kCommitAttempts);
  ASSERT_EQ(Commit(WorkFile("NVAVMSEspooled"), "spooled", id), S_OK);
  EXPECT_EQ(id, kNoQuarantineId);
  ASSERT_TRUE(RunReplayPass());
  EXPECT_TRUE(Spooled().empty());
  std::map<std::string, std::set<std::string>> tokens;
  for (const auto& a : m_manager->Attachments()) tokens[a.objectId].insert(a.commitToken);
  EXPECT_EQ(m_manager->Arrivals()["retried"], 2);
  EXPECT_EQ(m_manager->Arrivals()["spooled"], kCommitAttempts + 1);
  ASSERT_EQ(tokens["retried"].size(), 1u);
  ASSERT_EQ(tokens["spooled"].size(), 1u);
  EXPECT_EQ(tokens["retried"].begin()->size(), 32u);
  EXPECT_NE(*tokens["retried"].begin(), *tokens["spooled"].begin());
}

TEST_F(ClientTest, WholeMailBuildsCommitSpoolAndReplayMails) {
  ASSERT_TRUE(CreateQuarantineManager(QuarantineClientOptions{false, true}));
  VLT_QUARANTINE_MAIL_INFO m;
  m.objectId = "<1@example.com>";
  m.sender = "a@example.com";
  m.reason = 500;
  m.messageSize = 1234;
  m.storagePath = WorkFile("NVAVMSEmail");
  uint64_t id = 0;
  {
    CQarantManagerGuard guard;
    ASSERT_EQ(guard->commitMail(m, &id, false), S_OK);
  }
  EXPECT_EQ(id, kNoQuarantineId);
  EXPECT_EQ(Spooled(), std::vector<std::string>{"NVAVMSEmail.VLT"});
  StartManager();
  ASSERT_TRUE(RunReplayPass());
  EXPECT_TRUE(Spooled().empty());
  ASSERT_EQ(m_manager->Mails().size(), 1u);
  VLT_QUARANTINE_MAIL_INFO got = m_manager->Mails()[0];
  EXPECT_EQ(got.commitToken.size(), 32u);  // given at the first commit, kept in the spool file
  got.commitToken.clear();
  EXPECT_EQ(got, m);
  EXPECT_FALSE(fs::exists(m.storagePath));

  DestroyQuarantineManager();
  ASSERT_TRUE(CreateQuarantineManager(kNoReplayThread));
  CQarantManagerGuard guard;
  EXPECT_EQ(guard->commitMail(m, &id, false), E_NOTIMPL);
}

// The protection service's client, which replays the spool, commits the
// whole mails the SMTP scanner spooled (no scanner replays its own).
TEST_F(ClientTest, TheReplayingClientCommitsSpooledWholeMails) {
  ASSERT_TRUE(CreateQuarantineManager(QuarantineClientOptions{false, true}));
  VLT_QUARANTINE_MAIL_INFO m;
  m.objectId = "<2@example.com>";
  m.reason = 200;
  m.storagePath = WorkFile("NVAVMSEsinkmail");
  uint64_t id = 0;
  {
    CQarantManagerGuard guard;
    ASSERT_EQ(guard->commitMail(m, &id, false), S_OK);
  }
  DestroyQuarantineManager();
  ASSERT_EQ(Spooled(), std::vector<std::string>{"NVAVMSEsinkmail.VLT"});
  ASSERT_TRUE(CreateQuarantineManager(QuarantineClientOptions{}));  // the service's own
  StartManager();
  ASSERT_TRUE(RunReplayPass());
  EXPECT_TRUE(Spooled().empty());
  ASSERT_EQ(m_manager->Mails().size(), 1u);
  EXPECT_EQ(m_manager->Mails()[0].objectId, "<2@example.com>");
  EXPECT_FALSE(fs::exists(m.storagePath));
}

// A replayed mail takes its work file only when it is this account's own
// regular file in the working directory; any other is refused as missing
// and its request dropped.
TEST_F(ClientTest, ReplayedMailsTakeOnlyTheirOwnWorkFiles) {
  ASSERT_TRUE(CreateQuarantineManager(QuarantineClientOptions{false, true}));
  std::string folder;
  ASSERT_EQ(PrepareSpoolFolder(m_work, kSpoolInFolder, folder), S_OK);
  auto request = [&](const std::string& name, const std::string& storagePath) {
    VLT_QUARANTINE_MAIL_INFO m;
    m.objectId = name;
    m.reason = 200;
    m.storagePath = storagePath;
    ASSERT_EQ(WriteCommitRequest(folder, name, m), S_OK) << name;
  };
  const fs::path outside = m_root / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "NVAVMSEsecret") << "not a work file";
  request("NVAVMSEown", WorkFile("NVAVMSEown"));
  request("NVAVMSEsecret", (outside / "NVAVMSEsecret").string());  // outside, no such name inside
  ASSERT_EQ(symlink((outside / "NVAVMSEsecret").c_str(), JoinPath(m_work, "NVAVMSElink").c_str()), 0);
  request("NVAVMSElink", JoinPath(m_work, "NVAVMSElink"));
  ASSERT_EQ(symlink(WorkFile("NVAVMSEtarget").c_str(), JoinPath(m_work, "NVAVMSEinner").c_str()), 0);
  request("NVAVMSEinner", JoinPath(m_work, "NVAVMSEinner"));  // a link even when it stays inside
  const bool asRoot = velmoran::test::CanSwitchAccounts();
  if (asRoot) {
    request("NVAVMSEforeign", WorkFile("NVAVMSEforeign"));
    ASSERT_EQ(chown(JoinPath(m_work, "NVAVMSEforeign").c_str(), velmoran::test::kOtherAccount,
                    velmoran::test::kOtherAccount),
              0);
  }

  StartManager();
  ASSERT_TRUE(RunReplayPass());
  EXPECT_TRUE(Spooled().empty());
  ASSERT_EQ(m_manager->Mails().size(), 1u);
  EXPECT_EQ(m_manager->Mails()[0].objectId, "NVAVMSEown");
  EXPECT_TRUE(fs::exists(outside / "NVAVMSEsecret"));
  EXPECT_TRUE(fs::exists(JoinPath(m_work, "NVAVMSEtarget")));
  if (asRoot) {
    EXPECT_TRUE(fs::exists(JoinPath(m_work, "NVAVMSEforeign")));
  }
}

// The directory check: a changed quarantine directory becomes the accepted
// copy in policy only when it has 3 to 247 characters and a file can be
// made in it; the quarantine goes on with its working directory either way.
TEST_F(ClientTest, AChangedQuarantineDirectoryIsAcceptedOnlyWhenUsable) {
  velmoran::test::AgentProcess agent;
  ASSERT_TRUE(agent.Start());
  velmoran::test::Session session;
  ASSERT_EQ(session.status, NVMA_OK);
  CSettings settings(nullptr);
  settings.setSession(&session);
  ASSERT_TRUE(CreateQuarantineManager(QuarantineClientOptions{false, true, &settings}));
  const std::string usable = (m_root / "quarantine").string(), other = (m_root / "other").string();
  fs::create_directories(usable);
  fs::create_directories(other);
  struct Case {
    std::string configured;
    std::string copy;  // the accepted copy afterwards
  };
  const Case cases[] = {
      {"Q:", "<unset>"},                                 // too small
      {"/" + std::string(247, 'q'), "<unset>"},          // 248 characters
      {(m_root / "missing").string(), "<unset>"},        // no file can be made there
      {usable + "/", usable + "/"},                      // accepted (the trailing separator kept)
      {other, other},                                    // changed again
      {"/" + std::string(246, 'q'), other},              // 247 characters, but unwritable
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(velmoran::test::Set(velmoran::oid::kQuarantineStoragePath, c.configured, true));
    ASSERT_TRUE(settings.read(true));
    UpdateQuarantineDirectory(false);
    EXPECT_EQ(velmoran::test::Get(velmoran::oid::kQuarantineStoragePathCopy), c.copy) << c.configured;
  }
  EXPECT_TRUE(fs::is_empty(usable));  // the test file went at once
  EXPECT_TRUE(fs::is_empty(other));
  uint64_t id = 0;
  EXPECT_EQ(Commit(WorkFile("NVAVMSEafter"), "after", id), S_OK);  // spooled in the working directory
  EXPECT_EQ(Spooled(), std::vector<std::string>{"NVAVMSEafter.VLT"});
}

// The replay thread on the test clock: its first pass 60 s after the start,
// the next 600 s after a pass ended.
TEST_F(ClientTest, ReplayThreadRunsAfterOneMinuteThenEveryTenMinutes) {
  plat::TestClock clock;
  ASSERT_TRUE(CreateQuarantineManager());
  uint64_t id = 0;
  ASSERT_EQ(Commit(WorkFile("NVAVMSEfirst"), "first", id), S_OK);
  ASSERT_EQ(Spooled().size(), 1u);
  ASSERT_TRUE(clock.WaitForWaiters(1));
  StartManager();
  clock.Advance(kReplayFirstWaitMs - 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(Spooled().size(), 1u);
  clock.Advance(1);
  ASSERT_TRUE(Eventually([&] { return Spooled().empty(); }, kWait));
  StopManager();  // no connection waits left on the clock

  ASSERT_EQ(Commit(WorkFile("NVAVMSEsecond"), "second", id), S_OK);
  ASSERT_TRUE(Eventually(
      [&] { return clock.Waiters() == 1 && clock.NextDeadline() == clock.Now() + kReplayPassWaitMs; }, kWait));
  StartManager();
  clock.Advance(kReplayPassWaitMs - 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(Spooled().size(), 1u);
  clock.Advance(1);
  ASSERT_TRUE(Eventually([&] { return Spooled().empty(); }, kWait));
  EXPECT_EQ(m_manager->Attachments().size(), 2u);
}

// A scanner's client replays what it spooled itself, on the test clock: a
// first pass soon after the spool, the next ones further apart while the
// manager is away, and the item goes in at the first pass after it is back,
// with no protection service anywhere.
TEST_F(ClientTest, PromptReplayCommitsSoonAfterTheManagerIsBack) {
  plat::TestClock clock;
  QuarantineClientOptions options = kNoReplayThread;
  options.promptReplay = true;
  ASSERT_TRUE(CreateQuarantineManager(options));
  const auto nextPassIn = [&](uint64_t ms) {
    return Eventually([&] { return clock.Waiters() == 1 && clock.NextDeadline() == clock.Now() + ms; }, kWait);
  };
  uint64_t id = 0;
  ASSERT_EQ(Commit(WorkFile("NVAVMSEprompt"), "prompt", id), S_OK);
  ASSERT_EQ(Spooled().size(), 1u);
  ASSERT_TRUE(nextPassIn(kPromptReplayFirstWaitMs));
  clock.Advance(kPromptReplayFirstWaitMs);
  ASSERT_TRUE(nextPassIn(2 * kPromptReplayFirstWaitMs));
  EXPECT_EQ(Spooled().size(), 1u);
  EXPECT_EQ(m_manager->Calls(), 0);

  StartManager();
  clock.Advance(2 * kPromptReplayFirstWaitMs);
  ASSERT_TRUE(Eventually([&] { return Spooled().empty(); }, kWait));
  ASSERT_EQ(m_manager->Attachments().size(), 1u);
  EXPECT_EQ(m_manager->Attachments()[0].objectId, "prompt");
}

TEST_F(ClientTest, StopDuringTheFirstMinuteIsPrompt) {
  plat::TestClock clock;  // never advanced: only the stop can end the thread's wait
  ASSERT_TRUE(CreateQuarantineManager());
  uint64_t id = 0;
  ASSERT_EQ(Commit(WorkFile("NVAVMSEstays"), "stays", id), S_OK);
  ASSERT_TRUE(clock.WaitForWaiters(1));
  StartManager();
  std::atomic<bool> destroyed{false};
  std::thread destroyer([&] {
    DestroyQuarantineManager();
    destroyed = true;
  });
  EXPECT_TRUE(Eventually([&] { return destroyed.load(); }, kWait));
  if (!destroyed) clock.Advance(kReplayStopTimeoutMs);  // let a stuck stop give up
  destroyer.join();
  EXPECT_EQ(Spooled().size(), 1u);  // no pass ran
  EXPECT_EQ(m_manager->Calls(), 0);
}

TEST_F(ClientTest, LastReferenceDroppedOnTheReplayThreadDoesNotWaitForItself) {
  DebugSetModuleDirectory(m_root.path().string() + "/");
  DebugSetLogFile("client.log", "w");
  DebugSetOptions(0xFFFFFFFFu, 255, false, false);
  g_debugOutput = true;
  auto logged = [&](const char* text) {
    std::ifstream in(m_root / "client.log");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return all.find(text) != std::string::npos;
  };

  plat::TestClock clock;
  ASSERT_TRUE(CreateQuarantineManager());
  uint64_t id = 0;
  ASSERT_EQ(Commit(WorkFile("NVAVMSEheld"), "held", id), S_OK);
  StartManager();
  m_manager->Hold();
  ASSERT_TRUE(clock.WaitForWaiters(1));
  clock.Advance(kReplayFirstWaitMs);
  ASSERT_TRUE(Eventually([&] { return m_manager->Calls() == 1; }, kWait));
  DestroyQuarantineManager();  // the pass's guard still holds the instance
  EXPECT_FALSE(logged("CQuarantineManager::~CQuarantineManager()"));
  m_manager->Release();
  EXPECT_TRUE(Eventually([&] { return logged("SafeThread 'VLT_IN_MANAGER' stopped, rc=00000000\n"); }, kWait));
  EXPECT_TRUE(logged("CQuarantineManager::~CQuarantineManager()"));
  EXPECT_FALSE(logged("terminated by stop timeout"));
  EXPECT_TRUE(Spooled().empty());
  g_debugOutput = false;
  DebugClose();
  DebugRestoreDefaults();
}

}  // namespace

// Internal request mails and the run over VLT_Out: which mails count as a
// request, and that every request file is tried once, refused files are
// moved aside, nothing loops and a request mail during a run is not lost.
#include "smtp-sink/sink/reprocess.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/kobj/kobj.h"
#include "platform/named/named.h"
#include "platform/registry/registry.h"
#include "platform/timers/clock.h"
#include "quarantine-client/mark/internal_request.h"
#include "lib/pickup/pickup.h"
#include "quarantine-client/quarantine_client.h"
#include "quarantine-client/spool_request.h"
#include "smtp-sink/quarantine/revert.h"
#include "standins/exchange/mailmsg/mail_message.h"
#include "tests/support/temp_root.h"

namespace velmoran::smtpsink {
namespace {

namespace fs = std::filesystem;
using exchange::mailmsg::MailMessage;
using plat::com::ComPtr;

// A mail as the host makes it, with the fields the check reads.
// A Message-ID stamped as the hook layer stamps it.
std::string StampedMessageId() {
  std::string id;
  EXPECT_TRUE(mark::MakeRequestMessageId(GetClusterInstanceId(), "<1d9a0c3e5f2b1004d2ab01@corp.test", id));
  return id;
}

ComPtr<MailMessage> Mail(const std::string& subject, const std::string& from, const std::string& to,
                         const std::string& sender = "postmaster@corp.test",
                         const std::string& messageId = StampedMessageId()) {
  ComPtr<MailMessage> m;
  exchange::mailmsg::Envelope env{sender,
                                  {to},
                                  {{IMMPID_MP_RFC822_MSG_SUBJECT, subject},
                                   {IMMPID_MP_RFC822_FROM_ADDRESS, from},
                                   {IMMPID_MP_RFC822_TO_ADDRESS, to},
                                   {IMMPID_MP_RFC822_MSG_ID, messageId}}};
  const std::string content = "Subject: " + subject + "\r\n\r\nbody\r\n";
  EXPECT_EQ(MailMessage::Create(env, std::vector<BYTE>(content.begin(), content.end()), nullptr, {}, &m), S_OK);
  return m;
}

std::string StampedSubject(uint32_t tick) {
  std::string subject;
  EXPECT_TRUE(mark::MakeRequestSubject(GetClusterInstanceId(), tick, mark::RequestMask(), subject));
  return subject;
}

TEST(InternalRequestMail, OnlyAFreshStampedMailFromItselfIsARequest) {
  velmoran::test::TempRoot root;
  const std::string fresh = StampedSubject(plat::TickCount() - 1000);
  const std::string old = StampedSubject(plat::TickCount() - 1801 * 1000);
  const std::string me = "postmaster@corp.test";
  struct Case {
    std::string subject, from, to;
    bool request;
  } cases[] = {
      {fresh, me, me, true},
      {fresh, "Postmaster <POSTMASTER@corp.test>", " <postmaster@corp.test> ", true},
      {"  " + fresh, me, me, true},
      {old, me, me, false},
      {fresh, me, "ann@corp.test", false},
      {fresh.substr(0, fresh.size() - 1) + (fresh.back() == '0' ? "1" : "0"), me, me, false},
      {mark::kInternalRequestSubject, me, me, false},
      {fresh, "", me, false},
      {"", me, me, false},
  };
  for (const Case& c : cases) {
    ComPtr<MailMessage> m = Mail(c.subject, c.from, c.to);
    EXPECT_EQ(IsReprocessRequest(m.get()), c.request) << c.subject << " / " << c.from << " / " << c.to;
  }
  EXPECT_FALSE(IsReprocessRequest(nullptr));
  // The Message-ID's stamp: one changed byte, or none at all, and the mail
  // is no request.
  std::string changed = StampedMessageId();
  changed[3] = changed[3] == '1' ? '2' : '1';
  for (const std::string& id : {changed, std::string("<1d9a0c3e5f2b1004d2ab01@corp.test>"), std::string()})
    EXPECT_FALSE(IsReprocessRequest(Mail(fresh, me, me, me, id).get())) << id;
}

// A working directory at <root>/svc/temp (the service's record) with its
// VLT_Out, a quarantine client, and the runs' revert calls recorded.
class ReprocessRun : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::reg::ResetForTests();
    plat::reg::Key k;
    ASSERT_EQ(plat::reg::Key::Create(plat::reg::Hive::LocalMachine, "SYSTEM\\CurrentControlSet\\Services\\NVAVMSED", k),
              ERROR_SUCCESS);
    ASSERT_EQ(k.SetString("ImagePath", (m_root.path() / "svc/nvavmsed").string(), true), ERROR_SUCCESS);
    const fs::path work = m_root.path() / "svc/temp";
    fs::create_directories(work);
    chmod(work.c_str(), 0700);
    std::string out;
    ASSERT_EQ(PrepareSpoolFolder(work.string(), kSpoolOutFolder, out), S_OK);
    m_out = out;
    ASSERT_TRUE(CreateQuarantineManager(QuarantineClientOptions{false, true}));
    m_stop.reset(plat::CreateEvent(true, false));
    m_request = Mail("request", "postmaster@corp.test", "postmaster@corp.test");
    test::SetRevertCall([this](const VltRequestHeader& h, CPropertyBag&, IMailMsgProperties* tmpl, ISMTPServer*,
                               CQuarantineManager* manager) {
      EXPECT_EQ(tmpl, m_request.get());
      EXPECT_NE(manager, nullptr);
      m_reverted.push_back(h.quarantineId);
      if (m_onRevert) m_onRevert(h.quarantineId);
      return m_notTaken.count(h.quarantineId) != 0 ? kRevertTryLater : S_OK;
    });
  }
  void TearDown() override {
    test::SetRevertCall(nullptr);
    DestroyQuarantineManager();
    plat::reg::ResetForTests();
  }

  // A request file named by its id.
  void Write(uint64_t id, uint32_t type, const fs::path& folder = {}) {
    CPropertyBag bag;
    bag.Init();
    bag.AddStringW(idx_OBJECT_STORAGE_PATH, "/nowhere");
    VltRequestHeader h;
    h.quarantineId = id;
    h.reqType = type;
    h.objType = SPOOL_OBJ_MAIL;
    ASSERT_EQ(WriteVltRequest((folder.empty() ? m_out : folder).string(), Name(id), h, bag), S_OK);
  }
  static std::string Name(uint64_t id) {
    char name[32];
    snprintf(name, sizeof name, "NVAVMSE%016llX", static_cast<unsigned long long>(id));
    return name;
  }
  fs::path File(uint64_t id) const { return m_out / (Name(id) + kSpoolExtension); }
  bool Run() { return AccomplishReprocessRequests(m_request.get(), nullptr, m_stop.get()); }
  std::vector<std::string> Left() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(m_out)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  velmoran::test::TempRoot m_root;
  fs::path m_out;
  plat::UniqueHandle m_stop;
  ComPtr<MailMessage> m_request;
  std::vector<uint64_t> m_reverted;
  std::function<void(uint64_t)> m_onRevert;
  std::set<uint64_t> m_notTaken;  // items whose copies the host does not take
};

TEST_F(ReprocessRun, ReleasesAndReprocessesAreCarriedOutOnceInNameOrderAndOtherFilesDropped) {
  Write(3, VLT_REQ_RELEASE);
  Write(1, VLT_REQ_REPROCESS);
  Write(2, VLT_REQ_COMMIT);
  std::ofstream(m_out / "NVAVMSE0000000000000004.VLT") << "not a request";
  std::ofstream(m_out / "other.txt") << "not ours";
  Run();
  EXPECT_EQ(m_reverted, (std::vector<uint64_t>{1, 3}));
  EXPECT_EQ(Left(), std::vector<std::string>{"other.txt"});
  Run();  // nothing is carried out twice
  EXPECT_EQ(m_reverted.size(), 2u);
}

// A request whose copy the host did not take stays, once per run, and the
// run answers false so that the request mail is deferred; its retry
// carries the request out, the others are not carried out again.
TEST_F(ReprocessRun, ARequestWhoseCopyWasNotTakenStaysForTheRetry) {
  for (uint64_t id = 1; id <= 3; ++id) Write(id, VLT_REQ_RELEASE);
  m_notTaken = {2};
  EXPECT_FALSE(Run());
  EXPECT_EQ(m_reverted, (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(Left(), std::vector<std::string>{Name(2) + kSpoolExtension});
  m_notTaken.clear();
  EXPECT_TRUE(Run());
  EXPECT_EQ(m_reverted, (std::vector<uint64_t>{1, 2, 3, 2}));
  EXPECT_TRUE(Left().empty());
}

TEST_F(ReprocessRun, LinksAndFilesOfOthersAreMovedAsideUnread) {
  const fs::path outside = m_root.path() / "elsewhere";
  fs::create_directories(outside);
  Write(7, VLT_REQ_RELEASE, outside);
  fs::create_symlink(outside / (Name(7) + kSpoolExtension), File(5));
  Write(6, VLT_REQ_RELEASE);
  ASSERT_EQ(chown(File(6).c_str(), 65534, 65534), 0);
  Write(8, VLT_REQ_RELEASE);
  chmod(File(8).c_str(), 0666);
  Run();
  EXPECT_TRUE(m_reverted.empty());
  EXPECT_EQ(Left(), std::vector<std::string>{kRefusedRequestsFolder});
  for (uint64_t id : {5, 6, 8})
    EXPECT_TRUE(fs::exists(fs::symlink_status(m_out / kRefusedRequestsFolder / (Name(id) + kSpoolExtension))));
  EXPECT_TRUE(fs::exists(outside / (Name(7) + kSpoolExtension))) << "the link's target is untouched";
}

// A file that can be neither deleted nor moved aside is tried once; the run
// ends. A request mail that comes while the run is on it returns at once,
// and the file its request wrote meanwhile is carried out by the same run.
TEST_F(ReprocessRun, AStuckFileIsTriedOnceAndARequestDuringTheRunIsTakenByIt) {
  std::ofstream(m_out / kRefusedRequestsFolder) << "a file where the folder would be";
  Write(1, VLT_REQ_RELEASE);
  m_onRevert = [this](uint64_t id) {
    if (id != 1) return;
    // The request file becomes a folder with content: it cannot be deleted.
    fs::remove(File(1));
    fs::create_directories(File(1) / "x");
    Write(2, VLT_REQ_RELEASE);
    std::thread second([this] { Run(); });
    second.join();
    EXPECT_EQ(m_reverted.size(), 1u) << "the second mail returned without a run of its own";
  };
  Run();
  EXPECT_EQ(m_reverted, (std::vector<uint64_t>{1, 2}));
  EXPECT_FALSE(fs::exists(File(2)));
}

TEST_F(ReprocessRun, TheShutdownEventStopsTheWalkBeforeTheNextFile) {
  for (uint64_t id = 1; id <= 3; ++id) Write(id, VLT_REQ_RELEASE);
  m_onRevert = [this](uint64_t) { plat::SetEvent(m_stop.get()); };
  EXPECT_FALSE(Run()) << "the request mail's retry carries out the rest";
  EXPECT_EQ(m_reverted, std::vector<uint64_t>{1});
  EXPECT_EQ(Left(), (std::vector<std::string>{Name(2) + kSpoolExtension, Name(3) + kSpoolExtension}));
  m_reverted.clear();
  AccomplishReprocessRequests(m_request.get(), nullptr, nullptr);
  EXPECT_TRUE(m_reverted.empty()) << "no shutdown event, no walk";
}

TEST_F(ReprocessRun, ARunInAnotherProcessOrAnOpenVltOutLeavesTheFiles) {
  Write(1, VLT_REQ_RELEASE);
  {
    plat::UniqueHandle other(plat::CreateNamedEvent(kReprocessEventName, true, true));
    Run();
    EXPECT_TRUE(m_reverted.empty());
  }
  chmod(m_out.c_str(), 0777);
  Run();
  EXPECT_TRUE(m_reverted.empty());
  chmod(m_out.c_str(), 0700);
  Run();
  EXPECT_EQ(m_reverted, std::vector<uint64_t>{1});
}

}  // namespace
}  // namespace velmoran::smtpsink

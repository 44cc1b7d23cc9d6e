// Release and reprocess requests: the request file, the plug-in's answers,
// the stamped internal mail, and the sender's bursts and retries on the
// platform clock.
#include "service/hooks/out_spool.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "foundation/sync/sync.h"
#include "lib/service/common/service_state.h"
#include "platform/registry/registry.h"
#include "platform/text.h"
#include "platform/timers/clock.h"
#include "quarantine-client/mark/internal_request.h"
#include "quarantine-client/mark/release_mark.h"
#include "quarantine-client/paths.h"
#include "lib/pickup/pickup.h"
#include "quarantine-client/quarantine_client.h"
#include "quarantine-client/spool_request.h"
#include "service/hooks/smtp_watchdog.h"
#include "service/hooks/worker.h"
#include "standins/exchange/pickup/pickup_folder.h"
#include "tests/support/temp_root.h"
#include "tests/support/trace/trace_capture.h"
#include "tests/support/wait.h"

namespace velmoran::hooks {
namespace {

namespace fs = std::filesystem;
using velmoran::test::Eventually;
using velmoran::test::ReadFileBytes;

constexpr uint64_t kId = 0x0123456789ABCDEFull;

std::vector<uint8_t> MetaBag(uint32_t type) {
  CPropertyBag bag;
  bag.SetType(type);
  bag.AddStringW(idx_MAIL_SUBJECT, "Quarterly figures");
  return std::vector<uint8_t>(bag.GetBag(), bag.GetBag() + bag.GetSize());
}

std::vector<std::string> Files(const fs::path& dir) {
  std::vector<std::string> names;
  if (!fs::exists(dir)) return names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class Requests : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::reg::ResetForTests();
    pickup::test::ResetCaches();
    plat::reg::Key k;
    ASSERT_EQ(plat::reg::Key::Create(plat::reg::Hive::LocalMachine,
                                     std::string("SYSTEM\\CurrentControlSet\\Services\\") + kProtectionServiceName, k),
              ERROR_SUCCESS);
    ASSERT_EQ(k.SetString("ImagePath", (m_root / "svc/nvhkmngr").string()), ERROR_SUCCESS);
    m_work = m_root / "svc/temp";
    fs::create_directories(m_work);
    chmod(m_work.c_str(), 0700);
    m_out = m_work / kSpoolOutFolder;
    m_pickup = m_root / "pickup";
    fs::create_directories(m_pickup);
    chmod(m_pickup.c_str(), 0700);
    ASSERT_EQ(plat::reg::Key::Create(plat::reg::Hive::LocalMachine, kExchangePickupKey, k), ERROR_SUCCESS);
    ASSERT_EQ(k.SetString(kPickupPathValue, m_pickup.string()), ERROR_SUCCESS);
    fs::create_directories(m_root / "quarantine");
    m_stored = (m_root / "quarantine/item.bin").string();
    velmoran::test::WriteFileBytes(m_stored, "stored message");
    QuarantineClientOptions options;
    options.replayThread = false;
    options.wholeMails = true;
    ASSERT_TRUE(CreateQuarantineManager(options));
    g_hServStopEvent = NvCreateEvent(true, false);
  }
  void TearDown() override {
    DestroyQuarantineManager();
    g_bHookWorkerStarted = false;
    g_bSmtpHookRegistered = false;
    NvCloseHandle(g_hServStopEvent.exchange(nullptr));
    pickup::test::ResetCaches();
    plat::reg::ResetForTests();
  }
  HRESULT Make(uint64_t id, const std::vector<uint8_t>& meta, const char* recipients = "",
               bool reprocess = false) {
    return MakeRequestToRevertQuarantinedObject(id, reprocess, m_stored.c_str(), recipients, meta.data(),
                                                static_cast<uint32_t>(meta.size()));
  }
  fs::path RequestFile(uint64_t id = kId) {
    std::string name;
    MakeSpoolFileName(name, true, id);
    return m_out / (name + kSpoolExtension);
  }

  velmoran::test::TempRoot m_root;
  velmoran::test::TraceCapture m_trace{m_root.path()};
  fs::path m_work, m_out, m_pickup;
  std::string m_stored;
};

TEST_F(Requests, TheRequestFile) {
  const std::vector<uint8_t> meta = MetaBag(SPOOL_OBJ_MAIL);
  ASSERT_EQ(Make(kId, meta, "  <bob@corp.test>"), S_OK);
  EXPECT_EQ(RequestFile().filename(), "NVAVMSE0123456789ABCDEF.VLT");
  struct stat st {};
  ASSERT_EQ(stat(m_out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const std::string bytes = ReadFileBytes(RequestFile());
  ASSERT_GE(bytes.size(), 32u);
  const std::string header(
      "\xEF\xCD\xAB\x89\x67\x45\x23\x01"  // the id, low half first
      "\0\0\0\0\0\0\0\0"
      "\x20\0\0\0"                        // release
      "\x33\x33\x33\x33"                  // a whole mail
      "\0\0\0\0",
      28);
  EXPECT_EQ(bytes.substr(0, 28), header);
  EXPECT_EQ(static_cast<uint8_t>(bytes[28]) | static_cast<uint8_t>(bytes[29]) << 8, bytes.size() - 32);

  // The storage path first, then the recipients as given after the blanks,
  // then the item's own properties.
  VltRequestHeader h;
  CPropertyBag bag;
  ASSERT_EQ(loadVLTRequestFile(RequestFile().c_str(), h, bag), S_OK);
  std::vector<std::pair<uint32_t, std::string>> props;
  uint32_t id = 0, size = 0;
  for (const uint8_t* v = bag.GetFirst(id, size); v != nullptr; v = bag.GetNext(id, size))
    props.emplace_back(id, CPropertyBag::StringW(v, size));
  EXPECT_EQ(props, (std::vector<std::pair<uint32_t, std::string>>{{idx_OBJECT_STORAGE_PATH, m_stored},
                                                                  {idx_ALTERN_RECIPIENTS, "<bob@corp.test>"},
                                                                  {idx_MAIL_SUBJECT, "Quarterly figures"}}));

  // A second request for the item leaves the first as it is.
  EXPECT_EQ(Make(kId, meta, "<carol@corp.test>", true), S_OK);
  EXPECT_EQ(ReadFileBytes(RequestFile()), bytes);
}

TEST_F(Requests, RefusedRequestsWriteNothing) {
  const std::vector<uint8_t> mail = MetaBag(SPOOL_OBJ_MAIL);
  std::vector<uint8_t> tooLarge(kMaxVltRequestBagSize + 1, 0);
  std::vector<uint8_t> corrupt = mail;
  corrupt.back() ^= 1;
  fs::remove(m_stored);
  EXPECT_EQ(Make(1, mail), kQuarantinedFileMissing);
  velmoran::test::WriteFileBytes(m_stored, "stored message");
  EXPECT_EQ(Make(2, MetaBag(0x12345678)), kBadMetadataBag);
  EXPECT_EQ(Make(3, tooLarge), kBadMetadataBag);
  EXPECT_EQ(Make(4, corrupt), kBadMetadataBag);
  EXPECT_EQ(MakeRequestToRevertQuarantinedObject(5, false, m_stored.c_str(), "", mail.data(), 0), E_INVALIDARG);
  EXPECT_EQ(Files(m_out), std::vector<std::string>{});

  // Blank recipients add no property; an attachment is written as one.
  ASSERT_EQ(Make(6, MetaBag(SPOOL_OBJ_ATTACH), " \t "), S_OK);
  VltRequestHeader h;
  CPropertyBag bag;
  ASSERT_EQ(loadVLTRequestFile(RequestFile(6).c_str(), h, bag), S_OK);
  EXPECT_EQ(h.objType, SPOOL_OBJ_ATTACH);
  uint32_t id = 0, size = 0;
  for (const uint8_t* v = bag.GetFirst(id, size); v != nullptr; v = bag.GetNext(id, size))
    EXPECT_NE(id, static_cast<uint32_t>(idx_ALTERN_RECIPIENTS));

  // Without the quarantine client: pending.
  DestroyQuarantineManager();
  EXPECT_EQ(Make(7, mail), E_PENDING);
}

TEST_F(Requests, ThePlugInWaitsForTheWorkerAndTheSink) {
  VLT_QUARANTINE_PROCESS_INFO info;
  info.quarantineId = 9;
  info.storagePath = m_stored;
  info.metaData = MetaBag(SPOOL_OBJ_MAIL);
  FHookQuarantinePlugIn plugIn;
  EXPECT_EQ(plugIn.VltReleaseQuarantinedItem(&info), E_PENDING);
  g_bHookWorkerStarted = true;
  EXPECT_EQ(plugIn.VltReleaseQuarantinedItem(&info), E_PENDING);
  g_bSmtpHookRegistered = true;
  EXPECT_EQ(plugIn.VltReprocessQuarantinedItem(&info), S_OK);
  VltRequestHeader h;
  CPropertyBag bag;
  ASSERT_EQ(loadVLTRequestFile(RequestFile(9).c_str(), h, bag), S_OK);
  EXPECT_EQ(h.reqType, VLT_REQ_REPROCESS);

  EXPECT_EQ(plugIn.VltReleaseQuarantinedItem(nullptr), E_INVALIDARG);
  VLT_QUARANTINE_PROCESS_INFO empty = info;
  empty.metaData = std::vector<uint8_t>{};
  EXPECT_EQ(plugIn.VltReleaseQuarantinedItem(&empty), E_INVALIDARG);
  empty.metaData.reset();
  EXPECT_EQ(plugIn.VltReleaseQuarantinedItem(&empty), E_INVALIDARG);
}

// The headers of the one mail in the pickup folder, unfolded, by lower-case
// name.
std::map<std::string, std::string> PickedUpMail(const fs::path& folder, std::string* body = nullptr) {
  std::vector<std::string> names = Files(folder);
  EXPECT_EQ(names.size(), 1u);
  std::map<std::string, std::string> headers;
  if (names.size() != 1) return headers;
  std::string text = ReadFileBytes(folder / names[0]);
  const size_t end = text.find("\r\n\r\n");
  if (body != nullptr) *body = end == std::string::npos ? "" : text.substr(end + 4);
  std::string head = text.substr(0, end);
  for (size_t at; (at = head.find("\r\n ")) != std::string::npos;) head.replace(at, 2, "");
  for (size_t at; (at = head.find("\r\n\t")) != std::string::npos;) head.replace(at, 2, "");
  size_t pos = 0;
  while (pos < head.size()) {
    size_t eol = head.find("\r\n", pos);
    if (eol == std::string::npos) eol = head.size();
    const std::string line = head.substr(pos, eol - pos);
    const size_t colon = line.find(':');
    if (colon != std::string::npos)
      headers[plat::AsciiLower(line.substr(0, colon))] = line.substr(line.find_first_not_of(' ', colon + 1));
    pos = eol + 2;
  }
  return headers;
}

TEST_F(Requests, TheStampedMailPassesTheSinksCheckAndNothingElse) {
  ASSERT_EQ(SendInternalRequestMail("admin@corp.test"), S_OK);
  std::string body;
  auto headers = PickedUpMail(m_pickup, &body);
  EXPECT_EQ(headers["from"], "admin@corp.test");
  EXPECT_EQ(headers["to"], "admin@corp.test");
  EXPECT_EQ(body,
            "This message was sent by Norvane Velmoran\r\nPlease remove this message if it was accidentally "
            "delivered\r\n");
  const std::string subject = headers["subject"];
  const std::string id = headers["message-id"];
  ASSERT_EQ(subject.rfind("NVAVAG4MSE internal request.", 0), 0u) << subject;
  std::string domain = "@";
  domain += GetDnsDomainName();
  domain += '.';
  ASSERT_NE(id.find(domain), std::string::npos) << id;
  const std::string identity = GetClusterInstanceId();
  const uint32_t now = plat::TickCount();
  const uint32_t mask = mark::RequestMask();
  EXPECT_EQ(mark::CheckRequestSubject(subject, identity, now, mask), mark::RequestSubject::kAccepted);
  EXPECT_TRUE(mark::CheckRequestMessageId(id, identity));

  for (size_t at : {size_t{3}, subject.size() - 70, subject.size() - 1}) {
    std::string changed = subject;
    changed[at] = changed[at] == '1' ? '2' : '1';
    EXPECT_NE(mark::CheckRequestSubject(changed, identity, now, mask), mark::RequestSubject::kAccepted) << changed;
  }
  for (size_t at : {size_t{2}, id.size() - 2}) {
    std::string changed = id;
    changed[at] = changed[at] == '1' ? '2' : '1';
    EXPECT_FALSE(mark::CheckRequestMessageId(changed, identity)) << changed;
  }
  EXPECT_NE(mark::CheckRequestSubject(subject, identity + "x", now, mask), mark::RequestSubject::kAccepted);
  EXPECT_FALSE(mark::CheckRequestMessageId(id, identity + "x"));
  EXPECT_EQ(mark::CheckRequestSubject(subject, identity, now + 1801 * 1000, mask), mark::RequestSubject::kTooOld);

  // Another installation's secret.
  velmoran::test::TempRoot other;
  mark::test::ForgetKey();
  EXPECT_EQ(mark::CheckRequestSubject(subject, identity, now, mask), mark::RequestSubject::kBadStamp);
  EXPECT_FALSE(mark::CheckRequestMessageId(id, identity));
  mark::test::ForgetKey();
}

TEST_F(Requests, OnlyOnePlainAdministratorAddressIsTaken) {
  for (const char* address : {"", "admin", "admin@corp.test\r\nBcc: x@evil.test", "a b@corp.test",
                              "admin@corp.test, other@corp.test", "<admin@corp.test>", "admin@corp.test\x01"}) {
    EXPECT_EQ(SendInternalRequestMail(address), E_INVALIDARG) << address;
  }
  EXPECT_EQ(Files(m_pickup), std::vector<std::string>{});
}

// The sender thread on the test clock, with its sends counted.
class Sender : public Requests {
 protected:
  void SetUp() override {
    Requests::SetUp();
    g_bHookWorkerStarted = true;
    g_bSmtpHookRegistered = true;
    m_clock = std::make_unique<plat::TestClock>();
    m_hooks.send = [this] {
      ++m_sends;
      return m_result.load();
    };
    ASSERT_TRUE(m_thread.Start(kOutSpoolThreadName, &VltOutManagerThread, &m_hooks));
    // The first minute passes with nothing to send.
    ASSERT_TRUE(Eventually([&] { return m_clock->WaitingUntil(m_clock->Now() + kOutSpoolFirstWaitMs); }));
    m_clock->Advance(kOutSpoolFirstWaitMs);
    ASSERT_TRUE(Eventually([&] { return Passes() == 1; }));
  }
  // The sender's passes over VLT_Out so far.
  size_t Passes() { return m_trace.Count("'VLT_OUT_MANAGER' end processing\n"); }
  void TearDown() override {
    EXPECT_EQ(m_thread.Stop(5000), 0u);
    EXPECT_EQ(g_hVltOutEvent.load(), nullptr);
    m_clock.reset();
    Requests::TearDown();
  }
  // Returns once the sender waits `ms` from now.
  void WaitsFor(uint64_t ms) {
    ASSERT_TRUE(Eventually([&] { return m_clock->WaitingUntil(m_clock->Now() + ms); }));
  }

  std::unique_ptr<plat::TestClock> m_clock;
  OutSpoolHooks m_hooks;
  std::atomic<int> m_sends{0};
  std::atomic<HRESULT> m_result{S_OK};
  SafeThread m_thread;
};

TEST_F(Sender, ABurstGivesOneMailSixSecondsAfterItsLastRequest) {
  EXPECT_EQ(m_sends.load(), 0);
  for (uint64_t id = 1; id <= 10; ++id) {
    ASSERT_EQ(Make(id, MetaBag(SPOOL_OBJ_MAIL)), S_OK);
    WaitsFor(kQuietMs);
    m_clock->Advance(300);
  }
  WaitsFor(kQuietMs - 300);
  m_clock->Advance(kQuietMs - 301);
  WaitsFor(1);
  EXPECT_EQ(m_sends.load(), 0);
  m_clock->Advance(1);
  ASSERT_TRUE(Eventually([&] { return Passes() == 2; }));
  EXPECT_EQ(m_sends.load(), 1);
  EXPECT_EQ(Files(m_out).size(), 10u);  // the sender never touches the requests
}

TEST_F(Sender, AFailedSendIsRetriedAfter15MinutesWhileRequestsRemain) {
  m_result = E_FAIL;
  ASSERT_EQ(Make(1, MetaBag(SPOOL_OBJ_MAIL)), S_OK);
  WaitsFor(kQuietMs);
  m_clock->Advance(kQuietMs);
  WaitsFor(kRetryMs);
  EXPECT_EQ(m_sends.load(), 1);
  m_clock->Advance(kRetryMs);
  WaitsFor(kRetryMs);
  EXPECT_EQ(m_sends.load(), 2);
  // The sink carried the request out: nothing left, nothing sent.
  fs::remove(RequestFile(1));
  m_clock->Advance(kRetryMs);
  ASSERT_TRUE(Eventually([&] { return Passes() == 4; }));
  EXPECT_EQ(m_sends.load(), 2);
}

TEST_F(Sender, NothingIsSentBeforeTheSinkIsRegistered) {
  g_bSmtpHookRegistered = false;
  ASSERT_EQ(Make(1, MetaBag(SPOOL_OBJ_MAIL)), S_OK);
  WaitsFor(kQuietMs);
  m_clock->Advance(kQuietMs);
  WaitsFor(kOutSpoolIdleWaitMs);
  EXPECT_EQ(m_sends.load(), 0);
  g_bSmtpHookRegistered = true;
  m_clock->Advance(kOutSpoolIdleWaitMs);
  ASSERT_TRUE(Eventually([&] { return m_sends.load() == 1; }));
}

}  // namespace
}  // namespace velmoran::hooks

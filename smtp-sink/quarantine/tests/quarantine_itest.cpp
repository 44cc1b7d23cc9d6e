// The sink's quarantine of whole messages and ADO attachments: against the
// real vlt for the committed path, and against a manager served from the
// test (the quarantine client's test fixture) for retries, spooling and
// replay.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "foundation/policy/product_oids.h"
#include "foundation/text/lang.h"
#include "foundation/text/loaded_texts.h"
#include "lib/templates/warning_message.h"
#include "platform/bytes.h"
#include "platform/com/client.h"
#include "platform/host/host.h"
#include "platform/text.h"
#include "quarantine-client/tests/client_support.h"
#include "quarantine-client/work/ado_attachment.h"
#include "quarantine-client/work/work_file.h"
#include "smtp-sink/message/mail_msg_ops.h"
#include "smtp-sink/quarantine/message_metadata.h"
#include "smtp-sink/quarantine/whole_message.h"
#include "standins/exchange/mailmsg/mail_message.h"
#include "tests/support/agent/agent_env.h"
#include "tests/support/quarantine_service.h"

namespace velmoran::smtpsink {
namespace {

namespace fs = std::filesystem;
using exchange::mailmsg::MailMessage;
using plat::com::ComPtr;
using velmoran::quarantine::test::RunReplayPass;
using namespace velmoran::quarantine;

constexpr QuarantineClientOptions kSinkClient{false, true};
const std::string kContent =
    "From: a@x.test\r\nTo: b@y.test\r\nSubject: Invoice\r\nMessage-ID: <1@x.test>\r\n\r\nbody\r\n";

void LoadTexts() {
  ASSERT_TRUE(initLangSupport());
  ASSERT_TRUE(setUserLanguage(velmoran::oid::kProductArea, "eng"));
  ASSERT_TRUE(NvLoadLocalisedTexts(kServiceTextRanges));
}

// A message as the host makes it: envelope, client's HELO and address, the
// header fields it copies into properties.
ComPtr<MailMessage> MakeMessage(std::vector<std::string> recipients = {"b@y.test", "c@y.test"}) {
  ComPtr<MailMessage> m;
  exchange::mailmsg::Envelope env{"a@x.test",
                                  std::move(recipients),
                                  {{IMMPID_MP_HELO_DOMAIN, "mx.x.test"},
                                   {IMMPID_MP_CONNECTION_IP_ADDRESS, "192.0.2.7"},
                                   {IMMPID_MP_RFC822_MSG_ID, "<1@x.test>"},
                                   {IMMPID_MP_RFC822_MSG_SUBJECT, "Invoice"}}};
  EXPECT_EQ(MailMessage::Create(env, std::vector<BYTE>(kContent.begin(), kContent.end()), nullptr, {}, &m), S_OK);
  return m;
}

// Quarantines the message with kContent as its text and the envelope as
// read from it, as the sink hands what it holds.
HRESULT QuarantineContent(IMailMsgProperties* m, int reasonIndex, const char* details, std::string& id) {
  return QuarantineWholeMessage(m, ReadEnvelopeTexts(m), reinterpret_cast<const BYTE*>(kContent.data()),
                                static_cast<DWORD>(kContent.size()), reasonIndex, details, id);
}

std::string ProductText(IMailMsgProperties* m, DWORD index) {
  char16_t text[kQuarantineIdChars];
  return GetProductStringW(m, index, kQuarantineIdChars, text) ? plat::Utf16ToUtf8(text) : "<absent>";
}

DWORD ProductNumber(IMailMsgProperties* m, DWORD index) {
  DWORD value = 0;
  return GetProductDWORD(m, index, &value) ? value : 0xFFFFFFFF;
}

// A bag's properties by id (a later one of the same id is kept apart).
std::multimap<uint32_t, std::vector<uint8_t>> Properties(const std::vector<uint8_t>& record, uint32_t& type) {
  CPropertyBag bag;
  std::multimap<uint32_t, std::vector<uint8_t>> out;
  EXPECT_TRUE(bag.AssignBag(record.data(), static_cast<uint32_t>(record.size())));
  type = static_cast<uint32_t>(bag.GetType());
  uint32_t id = 0, size = 0;
  for (const uint8_t* v = bag.GetFirst(id, size); v != nullptr; v = bag.GetNext(id, size))
    out.emplace(id, std::vector<uint8_t>(v, v + size));
  return out;
}

std::string Text(const std::vector<uint8_t>& v) {
  return CPropertyBag::StringW(v.data(), static_cast<uint32_t>(v.size()));
}

// ---- the real vlt ----

class SinkQuarantineToVlt : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_root = new velmoran::test::TempRoot();
    s_service = new velmoran::test::QuarantineService();
    std::string error;
    s_skip = s_service->Prepare(plat::sqldb::Backend::SQLite, s_root->path(), error);
    if (s_skip.empty() && (!error.empty() || !s_service->Start())) s_skip = "vlt did not start: " + error;
  }
  static void TearDownTestSuite() {
    delete s_service;
    delete s_root;
  }
  void SetUp() override {
    if (!s_skip.empty()) GTEST_SKIP() << s_skip;
    LoadTexts();
    plat::reg::Key k;
    ASSERT_EQ(plat::reg::Key::Create(plat::reg::Hive::LocalMachine, "SYSTEM\\CurrentControlSet\\Services\\NVAVMSED", k),
              ERROR_SUCCESS);
    ASSERT_EQ(k.SetString("ImagePath", (s_root->path() / "svc/nvavmsed").string(), true), ERROR_SUCCESS);
    fs::create_directories(s_root->path() / "svc");  // the client makes its work folder "temp" there
    ASSERT_TRUE(CreateQuarantineManager(kSinkClient));
  }
  void TearDown() override { DestroyQuarantineManager(); }

  static inline velmoran::test::TempRoot* s_root = nullptr;
  static inline velmoran::test::QuarantineService* s_service = nullptr;
  static inline std::string s_skip;
};

TEST_F(SinkQuarantineToVlt, AMessageLandsAsARowOnceAndCarriesItsIdAndReason) {
  auto m = MakeMessage();
  std::string id;
  ASSERT_EQ(QuarantineContent(m.get(), 2, "Clam.Test", id), S_OK);
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(id.find_first_not_of("0123456789"), std::string::npos) << id;
  EXPECT_EQ(ProductText(m.get(), NVAV4MSE_MPROP_QID), id);
  EXPECT_EQ(ProductNumber(m.get(), NVAV4MSE_MPROP_REASON), 2u);

  using plat::sqldb::Value;
  auto row = s_service->Sql(
      "SELECT Reason, Sender, Recipients, Subject, ObjectId, SenderHostName, SenderHostIp, MessageSize, StoragePath "
      "FROM Messages WHERE QuarantineId=?",
      {Value::Int(std::stoll(id))});
  ASSERT_EQ(row.rows.size(), 1u);
  const auto& r = row.rows[0];
  EXPECT_EQ(r[0].AsInt(), 200);
  EXPECT_EQ(r[1].AsText(), "<a@x.test>");
  EXPECT_EQ(r[2].AsText(), "<b@y.test> <c@y.test>");
  EXPECT_EQ(r[3].AsText(), "Invoice");
  EXPECT_EQ(r[4].AsText(), "<1@x.test>");
  EXPECT_EQ(r[5].AsText(), "mx.x.test");
  EXPECT_EQ(r[6].AsText(), "192.0.2.7");
  EXPECT_EQ(r[7].AsInt(), static_cast<int64_t>(kContent.size()));
  EXPECT_EQ(velmoran::test::ReadFileBytes(r[8].AsText()), kContent);
  // The work file went with the commit; the host's lock stays.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(s_root->path() / "svc/temp" / kSinkWorkFolder))
    left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{kSinkHostLockFile});

  // Never twice: the id on the message answers.
  std::string again;
  ASSERT_EQ(QuarantineContent(m.get(), 8, "other", again), S_OK);
  EXPECT_EQ(again, id);
  EXPECT_EQ(s_service->Count(), 1);
  EXPECT_EQ(ProductNumber(m.get(), NVAV4MSE_MPROP_REASON), 2u);

  // An empty id counts as quarantined too.
  auto other = MakeMessage();
  ASSERT_TRUE(PutProductStringW(other.get(), NVAV4MSE_MPROP_QID, u""));
  ASSERT_EQ(QuarantineContent(other.get(), 2, "", again), S_OK);
  EXPECT_EQ(again, NvLocalisedText(1003));
  EXPECT_EQ(s_service->Count(), 1);
}

// ---- a manager served from the test ----

class SinkQuarantine : public client_test::ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    LoadTexts();
    ASSERT_TRUE(CreateQuarantineManager(kSinkClient));
  }
  // The work directory's files, the spool folder and the hosts' lock left
  // out.
  std::vector<std::string> WorkFiles() const {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(m_work))
      if (e.is_regular_file() && e.path().parent_path() != m_spool && e.path().filename() != kSinkHostLockFile)
        names.push_back(e.path().string());
    return names;
  }
  // The one spooled request: its header and bag.
  void ReadSpooled(VltRequestHeader& header, CPropertyBag& bag) {
    ASSERT_EQ(Spooled().size(), 1u);
    ASSERT_EQ(loadVLTRequestFile(JoinPath(m_spool, Spooled()[0]).c_str(), header, bag), S_OK);
  }
};

TEST_F(SinkQuarantine, UnreachableManagerSpoolsTheMailAndTheReplayCommitsItOnce) {
  auto m = MakeMessage({"b@y.test", "c@y.test", "done@y.test"});
  ASSERT_EQ(m->PutDWORD(2, IMMPID_RP_RECIPIENT_FLAGS, RP_DELIVERED), S_OK);
  ASSERT_TRUE(PutProductStringW(m.get(), kPropSavedSubject, u"Décodé"));
  std::string id;
  ASSERT_EQ(QuarantineContent(m.get(), 4, "bad.exe", id), S_OK);
  EXPECT_EQ(id, NvLocalisedText(1003));
  EXPECT_EQ(ProductText(m.get(), NVAV4MSE_MPROP_QID), id);
  EXPECT_EQ(ProductNumber(m.get(), NVAV4MSE_MPROP_REASON), 4u);

  VltRequestHeader header;
  CPropertyBag bag;
  ReadSpooled(header, bag);
  EXPECT_EQ(header.quarantineId, kNoQuarantineId);
  EXPECT_EQ(header.reqType, VLT_REQ_COMMIT);
  EXPECT_EQ(header.objType, SPOOL_OBJ_MAIL);
  std::vector<uint32_t> ids;
  uint32_t pid = 0, psize = 0;
  for (const uint8_t* v = bag.GetFirst(pid, psize); v != nullptr; v = bag.GetNext(pid, psize)) ids.push_back(pid);
  const std::vector<uint32_t> spoolIds = {0x1000, 0x1001, 0x1002, 0x1003, 0x1004, 0x1005,
                                          0x1006, 0x1007, 0x1008, 0x1009, 0x100A, 0x100B};
  EXPECT_EQ(std::vector<uint32_t>(ids.begin(), ids.begin() + 12), spoolIds);
  VLT_QUARANTINE_MAIL_INFO spooled;
  BagToMailInfo(bag, spooled);
  EXPECT_EQ(spooled.objectId, "<1@x.test>");
  EXPECT_EQ(spooled.sender, "<a@x.test>");
  EXPECT_EQ(spooled.recipients, "<b@y.test> <c@y.test>");  // the delivered one is left out
  EXPECT_EQ(spooled.subject, "Décodé");                    // the sink's saved subject first
  EXPECT_EQ(spooled.reason, 400);
  EXPECT_EQ(spooled.reasonDetails, "bad.exe");
  EXPECT_EQ(spooled.messageSize, static_cast<int32_t>(kContent.size()));
  EXPECT_EQ(WorkFiles(), std::vector<std::string>{spooled.storagePath});
  EXPECT_EQ(velmoran::test::ReadFileBytes(spooled.storagePath), kContent);

  // The metadata: the message's properties, then one bag per recipient.
  uint32_t type = 0;
  auto meta = Properties(spooled.metaData, type);
  EXPECT_EQ(type, SPOOL_OBJ_MAIL);
  ASSERT_EQ(meta.count(kMessagePropertiesBagType), 1u);
  ASSERT_EQ(meta.count(kRecipientPropertiesBagType), 3u);
  EXPECT_EQ(meta.begin()->first, kMessagePropertiesBagType);
  auto message = Properties(meta.find(kMessagePropertiesBagType)->second, type);
  EXPECT_EQ(type, kMessagePropertiesBagType);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(message.find(IMMPID_MP_SENDER_ADDRESS_SMTP)->second.data())),
            "a@x.test");
  EXPECT_EQ(message.count(IMMPID_MP_HELO_DOMAIN), 1u);
  for (const auto& [pid2, value] : message) {
    EXPECT_GE(pid2, kFirstMessageProperty);
    EXPECT_LE(pid2, kLastMessageProperty);
    EXPECT_EQ(std::count(std::begin(kExcludedMessageProperties), std::end(kExcludedMessageProperties), pid2), 0);
  }
  std::vector<std::string> addresses;
  std::vector<uint32_t> flags;
  for (auto [it, end] = meta.equal_range(kRecipientPropertiesBagType); it != end; ++it) {
    auto recipient = Properties(it->second, type);
    EXPECT_EQ(type, kRecipientPropertiesBagType);
    addresses.emplace_back(reinterpret_cast<const char*>(recipient.find(IMMPID_RP_ADDRESS_SMTP)->second.data()));
    auto f = recipient.find(IMMPID_RP_RECIPIENT_FLAGS);
    flags.push_back(f == recipient.end() ? 0 : plat::LoadU32le(f->second.data()));
  }
  EXPECT_EQ(addresses, (std::vector<std::string>{"b@y.test", "c@y.test", "done@y.test"}));
  EXPECT_EQ(flags, (std::vector<uint32_t>{0, 0, RP_DELIVERED}));

  // A host started meanwhile keeps the work file that the request names.
  EXPECT_EQ(RemoveLeftWorkFiles(m_work), 0u);
  EXPECT_EQ(WorkFiles(), std::vector<std::string>{spooled.storagePath});

  // The manager back: committed once, request and work file gone.
  StartManager();
  ASSERT_TRUE(RunReplayPass());
  ASSERT_TRUE(RunReplayPass());
  EXPECT_TRUE(Spooled().empty());
  EXPECT_TRUE(WorkFiles().empty());
  ASSERT_EQ(m_manager->Mails().size(), 1u);
  EXPECT_EQ(m_manager->Arrivals()["<1@x.test>"], 1);
  EXPECT_EQ(m_manager->Mails()[0].reason, 400);
  EXPECT_EQ(m_manager->Mails()[0].metaData, spooled.metaData);
}

// Communication failures are tried three times, each on a fresh instance;
// anything else once; either way the mail is spooled and alert 366 tells
// sender, recipients, subject and details.
TEST_F(SinkQuarantine, RetriesOnlyCommunicationFailuresThenSpoolsWithAlert366) {
  client_test::AlertChannel alerts;
  ASSERT_TRUE(alerts.Open("NVAVAG4MSE"));

  struct Case {
    HRESULT answer;
    int calls;
  };
  const Case cases[] = {
      {plat::com::RPC_S_CALL_FAILED, 3},
      {MakeHr(0x80010108u), 3},  // RPC_E_DISCONNECTED
      {E_ACCESSDENIED, 1},
      {VltQuarantineError::DatabaseUnavailable, 1},
  };
  StartManager();
  for (const auto& c : cases) {
    m_manager->SetCommitAnswer(c.answer);
    m_manager->ResetCalls();
    auto m = MakeMessage();
    std::string id;
    EXPECT_EQ(QuarantineContent(m.get(), 2, "Clam.Test", id), S_OK);
    EXPECT_EQ(id, NvLocalisedText(1003));
    EXPECT_EQ(m_manager->Calls(), c.calls) << std::hex << c.answer;
  }
  EXPECT_EQ(Spooled().size(), std::size(cases));

  std::string out;
  const std::string line = "\tNVAVAG4MSE\t366\t2\t<a@x.test>\t<b@y.test> <c@y.test>\tInvoice\tClam.Test\n";
  auto count = [&] {
    out = client_test::AlertChannel::Listed();
    size_t n = 0;
    for (size_t pos = out.find(line); pos != std::string::npos; pos = out.find(line, pos + 1)) ++n;
    return n;
  };
  EXPECT_TRUE(velmoran::test::Eventually([&] { return count() == std::size(cases); }, std::chrono::seconds(20))) << out;
  EXPECT_EQ(out.find("\t365\t"), std::string::npos) << out;
}

// Failures leave no work file behind: all recipients delivered, a commit
// that neither the manager nor the spool took.
TEST_F(SinkQuarantine, AFailureLeavesNoWorkFile) {
  auto delivered = MakeMessage({"b@y.test"});
  ASSERT_EQ(delivered->PutDWORD(0, IMMPID_RP_RECIPIENT_FLAGS, RP_DELIVERED | 0x1), S_OK);
  std::string id;
  EXPECT_EQ(QuarantineContent(delivered.get(), 2, "", id), E_INVALIDARG);
  EXPECT_EQ(ProductText(delivered.get(), NVAV4MSE_MPROP_QID), "<absent>");
  EXPECT_TRUE(WorkFiles().empty());
  EXPECT_TRUE(Spooled().empty());

  // VLT_In open to others: the spool refuses, and the mail is not taken.
  fs::create_directories(m_spool);
  fs::permissions(m_spool, fs::perms::all);
  auto m = MakeMessage();
  EXPECT_EQ(QuarantineContent(m.get(), 2, "", id), E_ACCESSDENIED);
  EXPECT_TRUE(id.empty());
  EXPECT_EQ(ProductText(m.get(), NVAV4MSE_MPROP_QID), "<absent>");
  EXPECT_TRUE(WorkFiles().empty());
}

// The work files of a host that ended before handing them on go when the
// sink starts again; a file a spooled request of any client names (by its
// own name or by the storage path it carries), and anything that is not a
// work file of the sink's folder, stays.
TEST_F(SinkQuarantine, WorkFilesLeftByAnEndedHostGoUnlessARequestNamesThem) {
  const fs::path folder = fs::path(m_work) / kSinkWorkFolder;
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms::owner_all);
  std::string spool;
  ASSERT_EQ(PrepareSpoolFolder(m_work, kSpoolInFolder, spool), S_OK);
  const fs::path outside = fs::path(m_work) / "outside.txt";
  std::ofstream(outside) << "not ours";
  std::ofstream(folder / "NVAVMSE20261216000000011") << "left";
  std::ofstream(folder / "NVAVMSE20261216000000012") << "spooled";
  std::ofstream(fs::path(m_spool) / "NVAVMSE20261216000000012.VLT") << "request";
  fs::create_symlink(outside, folder / "NVAVMSE20261216000000013");
  fs::create_directories(folder / "NVAVMSE20261216000000014");
  std::ofstream(folder / "notes.txt") << "other";
  // A mail commit spooled under a name of its own (as another client names
  // its requests), whose storage path is the work file.
  std::ofstream(folder / "NVAVMSE20261216000000015") << "named inside";
  VLT_QUARANTINE_MAIL_INFO mail;
  mail.storagePath = (folder / "NVAVMSE20261216000000015").string();
  ASSERT_EQ(WriteCommitRequest(spool, "NVAVMSE20261216000000099", mail), S_OK);
  EXPECT_EQ(RemoveLeftWorkFiles(m_work), 1u);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(folder)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"NVAVMSE20261216000000012", "NVAVMSE20261216000000013",
                                            "NVAVMSE20261216000000014", "NVAVMSE20261216000000015", "notes.txt"}));
  EXPECT_TRUE(fs::exists(outside));

  // Without a spool folder no request names anything; a folder open to other
  // accounts is not touched.
  fs::remove_all(m_spool);
  fs::permissions(folder, fs::perms::all);
  EXPECT_EQ(RemoveLeftWorkFiles(m_work), 0u);
  fs::permissions(folder, fs::perms::owner_all);
  EXPECT_EQ(RemoveLeftWorkFiles(m_work), 2u);
  EXPECT_FALSE(fs::exists(folder / "NVAVMSE20261216000000012"));
}

// Hosts running side by side: a starting host sweeps the sink's folder only
// when no other host holds it, so the work files in flight in a running
// host stay; once every host has ended, the next one sweeps what they left.
TEST_F(SinkQuarantine, AStartingHostSweepsOnlyWhenNoOtherHostRuns) {
  const fs::path inFlight = fs::path(m_work) / kSinkWorkFolder / "NVAVMSE20261216000000031";
  SinkWorkFolderHold first;
  EXPECT_EQ(first.Take(m_work, true), 0u);
  ASSERT_TRUE(first.Held());
  std::ofstream(inFlight) << "being committed";
  {
    SinkWorkFolderHold second;
    EXPECT_EQ(second.Take(m_work, true), 0u);
    EXPECT_TRUE(second.Held());
    first.Release();
    SinkWorkFolderHold third;  // the second one still runs
    EXPECT_EQ(third.Take(m_work, true), 0u);
    EXPECT_TRUE(fs::exists(inFlight));
  }
  SinkWorkFolderHold next;
  EXPECT_EQ(next.Take(m_work, true), 1u);
  EXPECT_FALSE(fs::exists(inFlight));
  // A work file made before any start holds the folder first.
  next.Release();
  auto m = MakeMessage();
  std::string id;
  ASSERT_EQ(QuarantineContent(m.get(), 2, "", id), S_OK);
  EXPECT_TRUE(ProcessWorkFolderHold().Held());
  EXPECT_EQ(next.Take(m_work, true), 0u);
  EXPECT_EQ(WorkFiles().size(), 1u);
}

// Reason indices outside the table's known rows commit as the unknown
// reason; a missing message is refused before anything is written.
TEST_F(SinkQuarantine, UnknownReasonIndicesCommitAsUnknownAndNoMessageIsRefused) {
  std::string id = "stale";
  EXPECT_EQ(QuarantineContent(nullptr, 2, "", id), E_INVALIDARG);
  EXPECT_EQ(id, "");
  StartManager();
  for (int index : {9, 15, 16, -1}) {
    auto m = MakeMessage();
    EXPECT_EQ(QuarantineContent(m.get(), index, "", id), S_OK) << index;
    EXPECT_EQ(ProductNumber(m.get(), NVAV4MSE_MPROP_REASON), static_cast<DWORD>(index));
  }
  ASSERT_EQ(m_manager->Mails().size(), 4u);
  for (const auto& mail : m_manager->Mails()) EXPECT_EQ(mail.reason, 0);
  EXPECT_TRUE(WorkFiles().empty());
}

// The record keeps the envelope the sink read, not what the message says
// by then: the null sender as "<>", an unreadable one as the unknown
// sender, the client's address as it came, the server's name for a
// missing HELO.
TEST_F(SinkQuarantine, TheRecordKeepsTheEnvelopeAsTheSinkReadIt) {
  StartManager();
  std::string server;
  ASSERT_EQ(plat::host::GetComputerName(server, 2048), ERROR_SUCCESS);
  struct Case {
    EnvelopeTexts envelope;
    std::string sender, heloName, address;  // in the record
  } cases[] = {
      {{true, "d@x.test", "helo.x.test", "198.51.100.9"}, "<d@x.test>", "helo.x.test", "198.51.100.9"},
      {{true, "", "helo.x.test", " 198.51.100.9\t"}, "<>", "helo.x.test", " 198.51.100.9\t"},
      {{true, "<e@x.test>", "", ""}, "<e@x.test>", server, ""},
      {{false, "", "", "::1"}, NvLocalisedText(kTextUnknownSender), server, "::1"},
  };
  for (const auto& c : cases) {
    auto m = MakeMessage();  // says sender a@x.test, HELO mx.x.test, client 192.0.2.7
    std::string id;
    ASSERT_EQ(QuarantineWholeMessage(m.get(), c.envelope, reinterpret_cast<const BYTE*>(kContent.data()),
                                     static_cast<DWORD>(kContent.size()), 2, "", id),
              S_OK);
    const VLT_QUARANTINE_MAIL_INFO record = m_manager->Mails().back();
    EXPECT_EQ(record.sender, c.sender) << c.sender;
    EXPECT_EQ(record.senderHostName, c.heloName) << c.sender;
    EXPECT_EQ(record.senderHostIp, c.address) << c.sender;
    EXPECT_EQ(record.recipients, "<b@y.test> <c@y.test>");
  }
  EXPECT_EQ(m_manager->Mails().size(), std::size(cases));
}

// ADO streams: binary ones in blocks of 8192 bytes (one of exactly 8192
// needs a second read), text ones as UTF-16LE.
TEST_F(SinkQuarantine, AdoAttachmentsAreWrittenWholeAndSpooledWithTheirBag) {
  using exchange::ado::Stream;
  struct Case {
    LONG type;
    std::string content;  // the stream's bytes
    size_t position;      // where the stream stands when handed over
  };
  const std::string text = "Grüße\r\n";
  const Case cases[] = {
      {exchange::ado::adTypeBinary, std::string(8192, 'a'), 8192},
      {exchange::ado::adTypeBinary, std::string(8193, 'b'), 100},
      {exchange::ado::adTypeBinary, std::string(), 0},
      {exchange::ado::adTypeText, text, 0},
  };
  const char* texts[6] = {"photo.jpg", "<a@x.test>", "<b@y.test>", "Holiday", nullptr, "Inbox"};
  for (const auto& c : cases) {
    for (const auto& f : Spooled()) fs::remove(JoinPath(m_spool, f));
    ComPtr<Stream> stream;
    ASSERT_EQ(Stream::Create(&stream), S_OK);
    ASSERT_EQ(stream->Open(exchange::ado::adModeReadWrite), S_OK);
    std::string expected = c.content;
    if (c.type == exchange::ado::adTypeBinary) {
      ASSERT_EQ(stream->put_Type(exchange::ado::adTypeBinary), S_OK);
      if (!c.content.empty()) {
        ASSERT_EQ(stream->Write(exchange::Variant::FromBytes({c.content.begin(), c.content.end()})), S_OK);
      }
    } else {
      // A text stream's bytes are UTF-16LE; they are written as they stand.
      const auto units = plat::Utf8ToUtf16LeBytes(c.content, false);
      expected.assign(units.begin(), units.end());
      ASSERT_EQ(stream->put_Type(exchange::ado::adTypeBinary), S_OK);
      ASSERT_EQ(stream->Write(exchange::Variant::FromBytes(units)), S_OK);
      ASSERT_EQ(stream->put_Position(0), S_OK);
      ASSERT_EQ(stream->put_Type(exchange::ado::adTypeText), S_OK);
    }
    ASSERT_EQ(stream->put_Position(static_cast<LONG>(c.position)), S_OK);
    std::string id;
    uint32_t size = 0;
    ASSERT_EQ(QuarantineADOAttachment(stream.get(), texts, 2, "Clam.Test", id, size), S_OK) << c.content.size();
    EXPECT_EQ(id, NvLocalisedText(1003));
    EXPECT_EQ(size, expected.size());

    VltRequestHeader header;
    CPropertyBag bag;
    ReadSpooled(header, bag);
    EXPECT_EQ(header.objType, SPOOL_OBJ_ATTACH);
    VLT_QUARANTINE_ATTACHMENT_INFO a;
    BagToAttachmentInfo(bag, a);
    EXPECT_EQ(a.objectId, "photo.jpg");
    EXPECT_EQ(a.reason, 200);
    EXPECT_EQ(a.attachmentSize, static_cast<int32_t>(expected.size()));
    EXPECT_EQ(velmoran::test::ReadFileBytes(a.storagePath), expected);
    uint32_t type = 0;
    auto meta = Properties(a.metaData, type);
    EXPECT_EQ(type, SPOOL_OBJ_ATTACH);
    EXPECT_EQ(Text(meta.find(idx_ATTACH_OBJECT_ID)->second), "photo.jpg");
    EXPECT_EQ(Text(meta.find(idx_ATTACH_SUBJECT)->second), "Holiday");
    EXPECT_EQ(Text(meta.find(idx_ATTACH_MAILBOX_NAME)->second), "");
    EXPECT_EQ(Text(meta.find(idx_ATTACH_REASON_DETAILS)->second), "Clam.Test");
    EXPECT_EQ(plat::LoadU32le(meta.find(idx_ATTACH_SIZE)->second.data()), expected.size());
    fs::remove(a.storagePath);
  }
}

}  // namespace
}  // namespace velmoran::smtpsink

// Release and reprocess of quarantined mail back through the whole mail
// path: Postfix, inetinfo with libnvsmtphk.so, nvavsd and vlt. vlt calls
// the quarantine plug-in, here served by the test, which does what the hook
// layer does: it writes the request into VLT_Out and sends the stamped
// internal request mail through Postfix. The sink carries the request out.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/policy/product_oids.h"
#include "lib/quarantine/database/vlt_database.h"
#include "lib/quarantine/interface/quarantine_manager.h"
#include "lib/quarantine/interface/quarantine_plugin.h"
#include "platform/com/client.h"
#include "quarantine-client/quarantine_client.h"
#include "quarantine-client/spool_request.h"
#include "smtp-sink/sink/tests/chain_test.h"
#include "tests/support/agent/agent_env.h"
#include "tests/support/internal_request.h"
#include "tests/support/quarantine_plugin_double.h"
#include "tests/support/wait.h"

namespace velmoran::smtpsink {
namespace {

namespace fs = std::filesystem;
namespace t = velmoran::oid::transport;
using namespace velmoran::smtpsink::test;
using velmoran::test::Eventually;
using velmoran::test::LoopMail;
using velmoran::test::QuarantinePlugInDouble;

constexpr int kReleaseChainDeliveryMs = 60000;
constexpr const char* kPostmaster = "postmaster@example.test";

class SinkReleaseChain : public ChainSuite {
 protected:
  // Short rescan bounds and reconnection interval, so that a mail the sink
  // cannot scan is deferred, and scanned once the server is back, within
  // seconds.
  static void SetUpTestSuite() {
    StartChain({"ann", "bob", "postmaster"},
               std::string(velmoran::oid::kNotificationSenderAddress) + " = \"" + kPostmaster + "\"\n" +
                   velmoran::oid::kFileListsTable + " = table\n| 1, \"Release Programs\", 1, \"*.exe\"\n" +
                   Internal(t::kStripAttachments) + " = 1\n" + Internal(t::kStripAttachmentsList) +
                   " = \"Release Programs\"\n" + velmoran::oid::kMaxRescans + " = 1\n" +
                   velmoran::oid::kRescanInterval + " = 1\n" + velmoran::oid::kMessageScanBudget + " = 5\n" +
                   velmoran::oid::kSCIPRestoreConnectionInterval + " = 2\n");
    if (chain == nullptr) return;
    s_plugIn = std::make_shared<QuarantinePlugInDouble>();
    ASSERT_EQ(RegisterFQuarantinePlugInClassObject([] { return s_plugIn; }, s_plugInServer), S_OK);
  }
  static void TearDownTestSuite() {
    s_plugInServer.reset();
    s_plugIn.reset();
    ChainSuite::TearDownTestSuite();
  }

  static void Send(const std::string& content, const char* client, const std::string& to = "ann@example.test",
                   const std::string& from = "s@outside.test") {
    std::string why;
    ASSERT_TRUE(chain->Send(LoopMail{from, {to}, content, client, ""}, why)) << why;
  }
  static fs::path WorkDir() { return chain->root() / "svc/temp"; }

  // The id of the mail quarantined under `subject`.
  static int64_t QuarantinedId(const std::string& subject) {
    const auto rows = Quarantined(subject);
    EXPECT_EQ(rows.size(), 1u) << chain->Trace();
    return rows.empty() ? 0 : rows[0].id;
  }

  // Asks vlt to release (or reprocess) the item; the plug-in's call becomes
  // a request file and a request mail, as the hook layer makes them.
  static void Request(int64_t id, bool release, const std::string& forward = {}) {
    ASSERT_NO_FATAL_FAILURE(RequestFile(id, release, forward));
    Send(velmoran::test::InternalRequestMail(kPostmaster), "127.0.0.1", kPostmaster, kPostmaster);
  }
  // The request file alone.
  static void RequestFile(int64_t id, bool release, const std::string& forward = {}) {
    const size_t calls = s_plugIn->Calls().size();
    ASSERT_EQ(velmoran::test::Run(VLTCTL_BINARY, {release ? "release" : "reprocess", std::to_string(id)}), 0);
    ASSERT_TRUE(s_plugIn->WaitForCalls(calls + 1));
    const QuarantinePlugInDouble::Call call = s_plugIn->Calls()[calls];
    ASSERT_EQ(call.quarantineId, id);
    ASSERT_EQ(velmoran::test::WriteRevertRequest(WorkDir().string(), release, id, call.storagePath,
                                                 forward.empty() ? call.recipients : forward, call.metaData),
              S_OK);
  }

  // The item's ProcessState: -1 when it has no row, kUnread when no read
  // succeeded within the delivery bound (a failed read is no state: it is
  // made again).
  static constexpr int64_t kUnread = -2;
  static int64_t State(int64_t id) {
    int64_t state = kUnread;
    Eventually(
        [&] {
          const auto r = chain->quarantine().Sql("SELECT ProcessState FROM Messages WHERE QuarantineId=?",
                                                 {plat::sqldb::Value::Int(id)});
          if (r.columns.empty()) return false;  // a result names its column even without rows
          state = r.rows.empty() ? -1 : r.rows[0][0].AsInt();
          return true;
        },
        std::chrono::milliseconds(kReleaseChainDeliveryMs));
    return state;
  }
  // Waits for the item's state: the report reaches vlt only after the host
  // took the copy, so on a busy machine the copy may arrive first.
  static bool ReachesState(int64_t id, int64_t wanted) {
    return Eventually([&] { return State(id) == wanted; }, std::chrono::milliseconds(kReleaseChainDeliveryMs));
  }
  // Waits for a reprocessed item's completion: vlt logs its success, and the
  // item reads completed or is gone already (vlt's deleting pass, every 30 s,
  // removes a reprocessed item once completed).
  static bool ReprocessCompleted(int64_t id) {
    const std::string success = "[success];  Reprocessing mail;  Id = " + std::to_string(id) + "\r\n";
    return Eventually(
        [&] {
          const int64_t state = State(id);
          return (state == vlt::kStateCompleted || state == -1) &&
                 chain->quarantine().ActionLog().find(success) != std::string::npos;
        },
        std::chrono::milliseconds(kReleaseChainDeliveryMs));
  }
  static std::vector<std::string> DeliveredWith(const std::string& localPart, const std::string& marker) {
    std::vector<std::string> found;
    for (const fs::path& file : chain->loop().WaitForMail(localPart, 0, 0)) {
      std::string text = velmoran::test::PostfixLoop::Delivered(file);
      if (text.find(marker) != std::string::npos) found.push_back(std::move(text));
    }
    return found;
  }
  static std::string Field(const std::string& mail, const std::string& name) {
    const size_t at = mail.find("\r\n" + name + ": ");
    if (at == std::string::npos) return {};
    const size_t start = at + name.size() + 4;
    return mail.substr(start, mail.find("\r\n", start) - start);
  }
  static bool RequestFilesLeft() {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(WorkDir() / "VLT_Out", ec))
      if (e.is_regular_file()) return true;
    return false;
  }

  static inline std::shared_ptr<QuarantinePlugInDouble> s_plugIn;
  static inline std::unique_ptr<plat::com::ClassServer> s_plugInServer;
};

// A released mail reaches its recipient as it was quarantined, unscanned,
// with a new Message-ID and Date; the item is reported complete. The
// request mail itself is never delivered.
TEST_F(SinkReleaseChain, AReleasedMailArrivesUnscannedWithANewMessageIdAndDate) {
  Send(ChainMail("release whole", AttachmentPart("clam.exe", "application/octet-stream", ClamFile("clam.exe"))),
       kOutsideClient);
  const int64_t id = QuarantinedId("release whole");
  ASSERT_NE(id, 0);
  ASSERT_FALSE(chain->WaitForDelivered("ann", "body of release whole", kReleaseChainDeliveryMs).empty());

  Request(id, true);
  std::vector<std::string> copies;
  ASSERT_TRUE(Eventually([&] { return (copies = DeliveredWith("ann", "body of release whole")).size() == 2; },
                         std::chrono::milliseconds(kReleaseChainDeliveryMs)))
      << chain->Trace();
  const bool firstReleased = CarriesClamExe(copies[0]);
  const std::string& released = firstReleased ? copies[0] : copies[1];
  const std::string& cleaned = firstReleased ? copies[1] : copies[0];
  ASSERT_TRUE(CarriesClamExe(released)) << "the released mail is the quarantined one, not scanned again";
  EXPECT_EQ(Field(released, "Message-ID").rfind("<FROMVLT" + std::to_string(id), 0), 0u) << released;
  EXPECT_NE(Field(released, "Date"), Field(cleaned, "Date"));
  EXPECT_NE(Field(released, "Message-ID"), Field(cleaned, "Message-ID"));
  EXPECT_TRUE(ReachesState(id, vlt::kStateCompleted)) << State(id);  // waits for the item's report
  // Waits for the request file to go: deleted right after the report.
  EXPECT_TRUE(Eventually([] { return !RequestFilesLeft(); }, std::chrono::milliseconds(kReleaseChainDeliveryMs)));
  EXPECT_TRUE(DeliveredWith("postmaster", "NVAVAG4MSE internal request").empty());
}

// A reprocessed mail is scanned again: the infected one stays where it is
// and is reported as infected; one quarantined under a rule that no longer
// applies is delivered. A forward list replaces the recipients.
TEST_F(SinkReleaseChain, AReprocessedMailIsScannedAgain) {
  Send(ChainMail("reprocess infected", AttachmentPart("clam.exe", "application/octet-stream", ClamFile("clam.exe"))),
       kOutsideClient);
  Send(ChainMail("reprocess program", AttachmentPart("tool.exe", "application/octet-stream", Program("tool.exe"))),
       kIntranetClient);
  const int64_t infected = QuarantinedId("reprocess infected"), program = QuarantinedId("reprocess program");
  ASSERT_TRUE(infected != 0 && program != 0);
  ASSERT_FALSE(chain->WaitForDelivered("ann", "body of reprocess infected", kReleaseChainDeliveryMs).empty());
  ASSERT_FALSE(chain->WaitForDelivered("ann", "body of reprocess program", kReleaseChainDeliveryMs).empty());

  ASSERT_TRUE(velmoran::test::Set(Internal(t::kStripAttachments), "0"));
  Request(infected, false);
  EXPECT_TRUE(ReachesState(infected, vlt::kStateFailed)) << chain->Trace();
  // The rule's change reaches the sink before the reprocessed mail does.
  Request(program, false, "<bob@example.test>");
  std::string delivered = chain->WaitForDelivered("bob", "body of reprocess program", kReleaseChainDeliveryMs);
  ASSERT_FALSE(delivered.empty()) << chain->Trace();
  EXPECT_NE(WithBase64Decoded(delivered).find(Program("tool.exe")), std::string::npos) << delivered;
  EXPECT_TRUE(ReprocessCompleted(program)) << State(program) << chain->quarantine().ActionLog();
  EXPECT_EQ(DeliveredWith("ann", "body of reprocess infected").size(), 1u) << "only the cleaned first delivery";
  EXPECT_EQ(DeliveredWith("ann", "body of reprocess program").size(), 1u) << "the forward list replaced ann";
  ASSERT_TRUE(velmoran::test::Set(Internal(t::kStripAttachments), "1"));
}

// One request mail carries out a release and a reprocess while the scan
// server is away: the released mail goes out at once and is reported; the
// reprocessed one cannot be scanned, so its request stays and the request
// mail is deferred. Postfix's retry, once the server is back, carries out
// the rest: nothing is lost, nothing goes out twice.
TEST_F(SinkReleaseChain, ARunWhoseCopyCannotGoOutNowLeavesItsRequestForTheRetry) {
  Send(ChainMail("run released", AttachmentPart("clam.exe", "application/octet-stream", ClamFile("clam.exe"))),
       kOutsideClient);
  Send(ChainMail("run reprocessed", AttachmentPart("clam.exe", "application/octet-stream", ClamFile("clam.exe"))),
       kOutsideClient);
  const int64_t released = QuarantinedId("run released"), reprocessed = QuarantinedId("run reprocessed");
  ASSERT_TRUE(released != 0 && reprocessed != 0);
  // Waits for both cleaned deliveries: a mail still being scanned when the
  // server goes is deferred until it is back.
  ASSERT_FALSE(chain->WaitForDelivered("ann", "body of run released", kReleaseChainDeliveryMs).empty());
  ASSERT_FALSE(chain->WaitForDelivered("ann", "body of run reprocessed", kReleaseChainDeliveryMs).empty());

  chain->scanServer().Crash();
  ASSERT_NO_FATAL_FAILURE(RequestFile(released, true));
  ASSERT_NO_FATAL_FAILURE(RequestFile(reprocessed, false));
  Send(velmoran::test::InternalRequestMail(kPostmaster), "127.0.0.1", kPostmaster, kPostmaster);
  EXPECT_TRUE(Eventually([&] { return DeliveredWith("ann", "body of run released").size() == 2; },
                         std::chrono::milliseconds(kReleaseChainDeliveryMs)))
      << chain->Trace();
  EXPECT_TRUE(ReachesState(released, vlt::kStateCompleted)) << State(released);  // waits for the item's report
  // Waits for the deferred request mail in Postfix's queue.
  EXPECT_TRUE(Eventually([] { return chain->loop().QueuedCount() > 0; },
                         std::chrono::milliseconds(kReleaseChainDeliveryMs)))
      << "the request mail waits";
  EXPECT_TRUE(RequestFilesLeft());
  EXPECT_EQ(State(reprocessed), vlt::kStateInProgress);

  ASSERT_TRUE(chain->scanServer().Start());
  EXPECT_TRUE(Eventually(
      [&] {
        if (State(reprocessed) == vlt::kStateFailed && !RequestFilesLeft()) return true;
        chain->loop().Flush();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        return false;
      },
      std::chrono::milliseconds(kReleaseChainDeliveryMs)))
      << State(reprocessed) << chain->Trace();
  EXPECT_EQ(DeliveredWith("ann", "body of run released").size(), 2u) << "the cleaned mail and one release";
  EXPECT_EQ(DeliveredWith("ann", "body of run reprocessed").size(), 1u) << "only the cleaned first delivery";
  EXPECT_TRUE(DeliveredWith("postmaster", "NVAVAG4MSE internal request").empty());
}

// A released attachment comes back in a new mail from the notification
// sender to the item's recipients: the template's text and the stored file.
TEST_F(SinkReleaseChain, AReleasedAttachmentComesBackInANewMail) {
  // Quarantined as a store scanner quarantines an attachment.
  ASSERT_TRUE(CreateQuarantineManager(QuarantineClientOptions{false, false}));
  const std::string bytes = Program("kept.exe");
  uint64_t id = 0;
  {
    CQarantManagerGuard guard;
    ASSERT_TRUE(guard);
    std::string workDir;
    ASSERT_EQ(guard->getWorkFileDirectory(workDir), S_OK);
    const std::string work = workDir + "/NVAVMSE20261214000000001";
    velmoran::test::WriteFileBytes(work, bytes);
    VLT_QUARANTINE_ATTACHMENT_INFO record;
    record.objectId = "kept.exe";
    record.reasonDetails = "Velmoran-Test-Binary";
    record.attachmentSize = static_cast<uint32_t>(bytes.size());
    record.sender = "s@outside.test";
    record.recipients = "<ann@example.test>";
    record.subject = "attachment kept";
    CPropertyBag metadata;
    AttachmentInfoToBag(record, metadata);
    const char* strings[6] = {"kept.exe", "s@outside.test", "<ann@example.test>", "attachment kept", "ann", "Inbox"};
    ASSERT_EQ(guard->commitAttachment(work.c_str(), static_cast<uint32_t>(bytes.size()), strings, 2,
                                      "Velmoran-Test-Binary", metadata.GetBag(), metadata.GetSize(), &id, true),
              S_OK);
  }
  DestroyQuarantineManager();
  ASSERT_NE(id, 0u);

  Request(static_cast<int64_t>(id), true);
  const std::string delivered = chain->WaitForDelivered("ann", "kept.exe", kReleaseChainDeliveryMs);
  ASSERT_FALSE(delivered.empty()) << chain->Trace();
  EXPECT_EQ(Field(delivered, "From"), kPostmaster);
  EXPECT_NE(delivered.find("name=\"kept.exe\""), std::string::npos) << delivered;
  EXPECT_NE(WithBase64Decoded(delivered).find(bytes), std::string::npos) << delivered;
  EXPECT_TRUE(ReachesState(static_cast<int64_t>(id), vlt::kStateCompleted));  // waits for the item's report
}

// Request mails that are not genuine are mail like any other: scanned and
// delivered, and the request waiting in VLT_Out stays until a genuine one.
TEST_F(SinkReleaseChain, ForgedRequestMailsAreDeliveredAndTouchNothing) {
  Send(ChainMail("forged wait", AttachmentPart("clam.exe", "application/octet-stream", ClamFile("clam.exe"))),
       kOutsideClient);
  const int64_t id = QuarantinedId("forged wait");
  ASSERT_NE(id, 0);
  const size_t calls = s_plugIn->Calls().size();
  ASSERT_EQ(velmoran::test::Run(VLTCTL_BINARY, {"release", std::to_string(id)}), 0);
  ASSERT_TRUE(s_plugIn->WaitForCalls(calls + 1));
  const auto call = s_plugIn->Calls()[calls];
  ASSERT_EQ(velmoran::test::WriteRevertRequest(WorkDir().string(), true, id, call.storagePath, call.recipients,
                                               call.metaData),
            S_OK);

  const std::string genuine = velmoran::test::InternalRequestMail(kPostmaster);
  auto withSubject = [&](const std::string& subject) {
    const size_t at = genuine.find("Subject: ") + 9;
    return genuine.substr(0, at) + subject + genuine.substr(genuine.find("\r\n", at));
  };
  const std::string subject = Field("\r\n" + genuine, "Subject");
  std::string wrongStamp = subject;
  wrongStamp.back() = wrongStamp.back() == '0' ? '1' : '0';
  const std::string old = Field("\r\n" + velmoran::test::InternalRequestMail(kPostmaster, 1801 * 1000), "Subject");
  struct Case {
    std::string id, content, from, to;
  } cases[] = {
      {"wrong stamp", withSubject(wrongStamp), kPostmaster, kPostmaster},
      {"too old", withSubject(old), kPostmaster, kPostmaster},
      {"from is not to", "From: ann@example.test\r\n" + genuine.substr(genuine.find("\r\n") + 2), "ann@example.test",
       kPostmaster},
      {"not the notification sender",
       [&] {
         std::string m = genuine;
         for (size_t at; (at = m.find(kPostmaster)) != std::string::npos;) m.replace(at, 23, "bob@example.test");
         return m;
       }(),
       "bob@example.test", "bob@example.test"},
  };
  for (const Case& c : cases) {
    const std::string marked = c.content + "case: " + c.id + "\r\n";
    Send(marked, "127.0.0.1", c.to, c.from);
    const std::string local = c.to.substr(0, c.to.find('@'));
    EXPECT_FALSE(chain->WaitForDelivered(local, "case: " + c.id, kReleaseChainDeliveryMs).empty()) << c.id;
  }
  EXPECT_TRUE(RequestFilesLeft());
  EXPECT_EQ(State(id), vlt::kStateInProgress);

  Send(genuine, "127.0.0.1", kPostmaster, kPostmaster);
  EXPECT_TRUE(Eventually([] { return !RequestFilesLeft(); }, std::chrono::milliseconds(kReleaseChainDeliveryMs)));
  EXPECT_TRUE(ReachesState(id, vlt::kStateCompleted)) << State(id);  // waits for the item's report
}

}  // namespace
}  // namespace velmoran::smtpsink

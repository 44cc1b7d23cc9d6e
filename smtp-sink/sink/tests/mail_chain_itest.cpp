// The whole mail path: Postfix, inetinfo with libnvsmtphk.so, a real nvavsd
// with its libclamav engine and vlt, one chain for the suite. Inbound mail
// runs on the defaults; outbound stops infected mail; internal mail (from
// the intranet) strips a test list of attachments by name and real type and
// has the nesting limit 0. Threats are removed at any depth of wrapping and
// whole mails quarantined; deep nesting, Python's test mails and malformed
// MIME are handled at once without a crash or a silent pass.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <vector>

#include "foundation/policy/product_oids.h"
#include "lib/quarantine/interface/quarantine_manager.h"
#include "mime/tests/corpus.h"
#include "platform/process/process.h"
#include "smtp-sink/sink/tests/chain_test.h"
#include "tests/support/agent/agent_env.h"
#include "tests/support/wait.h"

namespace velmoran::smtpsink {
namespace {

namespace fs = std::filesystem;
namespace t = velmoran::oid::transport;
using namespace velmoran::smtpsink::test;
using velmoran::test::Eventually;
using velmoran::test::LoopMail;
using velmoran::test::MailChain;

constexpr int kMailChainDeliveryMs = 30000;

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

class SinkMailChain : public ChainSuite {
 protected:
  static void SetUpTestSuite() {
    StartChain({"ann", "bob"}, std::string(velmoran::oid::kFileListsTable) +
                                   " = table\n"
                                   "| 1, \"Chain Disallowed\", 1, \"*.exe\\n*.bat\"\n"
                                   "| 1, \"Chain Not Quarantined\", 1, \"*.bat\"\n" +
                                   Outbound(t::kVirusScanActionOnInfection) + " = 2\n" +
                                   Internal(t::kStripAttachments) + " = 1\n" + Internal(t::kStripAttachmentsList) +
                                   " = \"Chain Disallowed\"\n" + Internal(t::kStripAttachmentsQuarantineExcludedList) +
                                   " = \"Chain Not Quarantined\"\n" + Internal(t::kUseFileTypeRecognition) + " = 1\n" +
                                   Internal(t::kMaxMailNestedLevel) + " = 0\n");
  }
  void TearDown() override {
    if (chain != nullptr) {
      EXPECT_TRUE(chain->HostAlive());
    }
  }

  static void Send(const std::string& content, const char* client, const std::string& to = "ann@example.test",
                   const std::string& from = "s@outside.test") {
    std::string why;
    ASSERT_TRUE(chain->Send(LoopMail{from, {to}, content, client, ""}, why)) << why;
  }
};

TEST_F(SinkMailChain, CleanMailArrivesUnchangedAndIsNotQuarantined) {
  const std::string mail = ChainMail("clean");
  Send(mail, kOutsideClient);
  EXPECT_EQ(chain->WaitForDelivered("ann", "body of clean", kMailChainDeliveryMs), mail) << chain->loop().Log();
  EXPECT_TRUE(chain->QuarantineRows("clean").empty());
}

// Inbound defaults: the infected object is removed, the mail delivered and
// quarantined whole as it came. Among them the samples of clamav-testfiles
// in formats the scan server leaves to libclamav, zipped.
TEST_F(SinkMailChain, ClamExeIsRemovedAtAnyDepthAndTheMailQuarantinedWhole) {
  const std::string exe = ClamFile("clam.exe");
  struct Case {
    std::string subject;
    std::string mail;
    std::string marker;   // of the body that stays
    std::string removed;  // bytes that must be gone; empty: clam.exe's and clam.zip's
  } cases[] = {
      {"plain", ChainMail("plain", AttachmentPart("clam.exe", "application/octet-stream", exe)), "body of plain", ""},
      {"zipped", ChainMail("zipped", AttachmentPart("clam.zip", "application/zip", ClamFile("clam.zip"))),
       "body of zipped", ""},
      {"attached eml",
       ChainMail("attached eml",
                 "Content-Type: message/rfc822; name=\"forward.eml\"\r\nContent-Disposition: attachment; "
                 "filename=\"forward.eml\"\r\n\r\n" +
                     ChainMail("inner", AttachmentPart("clam.exe", "application/octet-stream", exe))),
       "body of attached eml", ""},
      {"winmail", ChainMail("winmail", AttachmentPart("winmail.dat", "application/ms-tnef", ClamFile("clam.tnef"))),
       "body of winmail", ""},
      {"ClamAV Test File", ClamFile("clam.mail"), "This is a ClamAV test file", ""},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  for (const char* name :
       {"clam.arj", "clam.chm", "clam.sis", "clam.exe.szdd", "clam.exe.rtf", "clam.exe.html", "clam.tnef"}) {
    const std::string zip = containers::test::Zip({{name, ClamFile(name)}});
    const std::string subject = std::string("zipped ") + name;
    all.push_back({subject, ChainMail(subject, AttachmentPart(std::string(name) + ".zip", "application/zip", zip)),
                   "body of " + subject, zip});
  }
  for (const Case& c : all) Send(c.mail, kOutsideClient);
  for (const Case& c : all) {
    SCOPED_TRACE(c.subject);
    const std::string delivered = chain->WaitForDelivered("ann", c.marker, kMailChainDeliveryMs);
    EXPECT_FALSE(delivered.empty()) << chain->loop().Log();
    if (c.removed.empty()) {
      EXPECT_FALSE(CarriesClamExe(delivered)) << delivered;
    } else {
      EXPECT_EQ(WithBase64Decoded(delivered).find(c.removed.substr(c.removed.size() / 2, 64)), std::string::npos)
          << delivered;
    }
    const auto rows = Quarantined(c.subject);
    EXPECT_EQ(rows.size(), 1u);
    if (rows.empty()) continue;
    EXPECT_EQ(rows[0].reason, Infected);
    const std::string stored = velmoran::test::ReadFileBytes(rows[0].storagePath);
    EXPECT_NE(stored.find(c.marker), std::string::npos) << rows[0].storagePath;
  }
}

// Outbound (submitted here, to a recipient outside), the infected mail is
// stopped: quarantined, and neither delivered nor bounced to its sender.
TEST_F(SinkMailChain, OutboundInfectedMailIsStoppedAndQuarantined) {
  const size_t bounces = chain->loop().Bounces();
  const fs::path file = chain->root() / "outbound.eml";
  velmoran::test::WriteFileBytes(
      file, ChainMail("outbound", AttachmentPart("clam.exe", "application/octet-stream", ClamFile("clam.exe")),
                      "ann@example.test", "nobody@outside.test"));
  plat::proc::SpawnOptions o;
  o.argv = chain->loop().SendmailCommand();
  o.argv.insert(o.argv.end(), {"-i", "-f", "ann@example.test", "nobody@outside.test"});
  o.stdinPath = file.string();
  plat::proc::Process sendmail;
  ASSERT_EQ(plat::proc::Process::Spawn(o, sendmail), ERROR_SUCCESS);
  ASSERT_EQ(sendmail.Wait(60000), WAIT_OBJECT_0);
  ASSERT_EQ(sendmail.ExitCode(), 0u);
  const auto rows = Quarantined("outbound");
  ASSERT_EQ(rows.size(), 1u) << chain->Trace();
  EXPECT_EQ(rows[0].reason, Infected);
  EXPECT_NE(velmoran::test::ReadFileBytes(rows[0].storagePath).find("body of outbound"), std::string::npos);
  // Waits for Postfix's queue to empty.
  ASSERT_TRUE(
      Eventually([] { return chain->loop().QueuedCount() == 0; }, std::chrono::milliseconds(kMailChainDeliveryMs)))
      << chain->loop().Queue();
  EXPECT_EQ(chain->loop().Bounces(), bounces) << chain->loop().Log();
}

// Internal mail: the test list strips programs by name and by real type;
// the mail is quarantined whole unless the quarantine exclusions name the
// attachment.
TEST_F(SinkMailChain, DisallowedAttachmentsAreStrippedAndQuarantinedUnlessExcluded) {
  struct Case {
    const char* subject;
    const char* name;
    std::string bytes;
    bool stripped;
    bool quarantined;
  } cases[] = {
      {"program", "tool.exe", Program("tool.exe"), true, true},
      {"excluded from the quarantine", "run.bat", "@echo harmless run.bat\r\n", true, false},
      {"program under a picture's name", "photo.jpg", Program("photo.jpg"), true, true},
      {"text", "notes.txt", "harmless notes\r\n", false, false},
  };
  for (const Case& c : cases)
    Send(ChainMail(c.subject, AttachmentPart(c.name, "application/octet-stream", c.bytes)), kIntranetClient);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subject);
    const std::string delivered =
        chain->WaitForDelivered("ann", std::string("body of ") + c.subject, kMailChainDeliveryMs);
    EXPECT_FALSE(delivered.empty()) << chain->loop().Log();
    EXPECT_EQ(WithBase64Decoded(delivered).find(c.bytes) == std::string::npos, c.stripped) << delivered;
  }
  // Every mail was handled: rows are complete.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subject);
    const auto rows = chain->QuarantineRows(c.subject);
    EXPECT_EQ(rows.size(), c.quarantined ? 1u : 0u);
    if (!rows.empty()) {
      EXPECT_EQ(rows[0].reason, Disallowed);
    }
  }
}

// A message/rfc822 chain 10,000 deep ends as nested too deeply (the
// scanner's own test bounds how long the walk takes) and is stopped and
// quarantined as suspicious: inbound (limit 3; action 1: stop) by its
// action; internal (limit 0, where a hard cap still applies; action 2: pass)
// because past the hard cap the walk ends, and a mail that went on would
// carry parts no scan reached.
TEST_F(SinkMailChain, DeepNestingEndsAtOnceAsNestedTooDeeply) {
  auto deep = [](const std::string& id) {
    std::string mail = "From: s@outside.test\r\nTo: ann@example.test\r\nSubject: " + id +
                       "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"=top=\"\r\n\r\n--=top=\r\n"
                       "Content-Type: text/plain\r\n\r\nbody of " +
                       id + "\r\n--=top=\r\n";
    // Each level a message of its own: two known fields.
    for (int level = 0; level < 10000; ++level) mail += "Subject: nested\r\nContent-Type: message/rfc822\r\n\r\n";
    return mail + "Subject: bottom\r\n\r\nthe bottom\r\n--=top=--\r\n";
  };
  struct Case {
    const char* subject;
    const char* client;
  } cases[] = {
      {"deep inbound", kOutsideClient},
      {"deep internal", kIntranetClient},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subject);
    const size_t exceeded = Count(chain->Trace(), "'Max Nested Level Exceeded'\n");
    Send(deep(c.subject), c.client);
    const auto rows = Quarantined(c.subject);
    ASSERT_EQ(rows.size(), 1u) << chain->Trace();
    EXPECT_EQ(rows[0].reason, Suspicious);
    EXPECT_GT(Count(chain->Trace(), "'Max Nested Level Exceeded'\n"), exceeded);
  }
  // Waits for Postfix's queue to empty.
  ASSERT_TRUE(
      Eventually([] { return chain->loop().QueuedCount() == 0; }, std::chrono::milliseconds(kMailChainDeliveryMs)))
      << chain->loop().Queue();
  for (const Case& c : cases)
    EXPECT_TRUE(chain->WaitForDelivered("ann", std::string("body of ") + c.subject, 0).empty());
}

// Python's test mails and malformed MIME: every mail is scanned (no silent
// pass) and then delivered or quarantined; none is lost and the host lives.
TEST_F(SinkMailChain, TestMailsAndMalformedMimeAreScannedAndNeverLost) {
  std::vector<std::pair<std::string, std::string>> mails;  // case, content
  for (const std::string& file : mime::testing::CorpusMessages()) {
    if (file.find("test_email") == std::string::npos) continue;
    mails.emplace_back(fs::path(file).filename().string(), velmoran::test::ReadFileBytes(file));
  }
  const std::string exe = containers::test::Base64(ClamFile("clam.exe"));
  const std::pair<const char*, std::string> malformed[] = {
      {"unterminated multipart",
       "Content-Type: multipart/mixed; boundary=\"x\"\r\n\r\n--x\r\nContent-Type: text/plain\r\n\r\nno end"},
      {"boundary never used", "Content-Type: multipart/mixed; boundary=\"x\"\r\n\r\njust text\r\n"},
      {"multipart without boundary", "Content-Type: multipart/mixed\r\n\r\n--x\r\n\r\ntext\r\n--x--\r\n"},
      {"bad base64",
       "Content-Type: application/octet-stream; name=\"a.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
       "!!!!****not base64 at all****!!!!\r\n"},
      {"truncated infected attachment",
       "Content-Type: multipart/mixed; boundary=\"x\"\r\n\r\n--x\r\nContent-Type: application/octet-stream; "
       "name=\"clam.exe\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
           exe.substr(0, exe.size() / 2)},
      {"header without colon", "this line is no header\r\nContent-Type: text/plain\r\n\r\nbody\r\n"},
      {"nested message cut short",
       "Content-Type: message/rfc822\r\n\r\nContent-Type: multipart/mixed; boundary=\"y\"\r\n\r\n--y\r\n"},
  };
  for (const auto& [what, body] : malformed)
    mails.emplace_back(what, "From: s@outside.test\r\nTo: ann@example.test\r\nMIME-Version: 1.0\r\n" + body);
  ASSERT_GT(mails.size(), 40u) << "Python's test mails (libpython3.11-testsuite)";

  const size_t scansBefore = Count(chain->Trace(), "messageType : inbound\n");
  const size_t bounces = chain->loop().Bounces();
  for (const auto& [what, content] : mails) Send("X-Chain-Case: " + what + "\r\n" + content, kOutsideClient);
  ASSERT_TRUE(Eventually([] { return chain->loop().QueuedCount() == 0; }, std::chrono::seconds(120)))
      << chain->loop().Queue();
  ReplaySpool();
  // Quarantined mails by the case they hold.
  std::string stored;
  for (const auto& row : chain->quarantine().Sql("SELECT StoragePath FROM Messages").rows)
    stored += velmoran::test::ReadFileBytes(row[0].AsText());
  for (const auto& [what, content] : mails) {
    const std::string marker = "X-Chain-Case: " + what + "\r\n";
    const std::string delivered = chain->WaitForDelivered("ann", marker, 0);
    EXPECT_TRUE(!delivered.empty() || stored.find("X-Chain-Case: " + what) != std::string::npos) << what;
  }
  // A mail deferred once is scanned again.
  EXPECT_GE(Count(chain->Trace(), "messageType : inbound\n"), scansBefore + mails.size());
  EXPECT_EQ(chain->loop().Bounces(), bounces) << chain->loop().Log();
}

}  // namespace
}  // namespace velmoran::smtpsink

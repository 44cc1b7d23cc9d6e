// Mails inside mails and what only the engines' own parsing sees, through
// the whole mail path (Postfix, inetinfo with libnvsmtphk.so, nvavsd, vlt),
// one chain for the suite on the inbound defaults, with one list of
// attachments kept from virus scanning ("*.opaque", by name alone). An attached mail is a
// mail whatever its name or first line, in any archive; a part the walk
// does not scan is still caught by the whole-mail scan under the walk (the
// mail stopped, kept whole, the administrator alerted with the detection's
// name); no sample of clamav-testfiles that clamd finds reaches the mailbox
// intact.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "foundation/policy/product_oids.h"
#include "smtp-sink/scanner/alerts.h"
#include "smtp-sink/settings/direction_policy.h"
#include "smtp-sink/sink/tests/chain_test.h"
#include "standins/scanfw/signatures.h"
#include "tests/support/agent/agent_env.h"
#include "tests/support/clamav_reference.h"
#include "tests/support/wait.h"

namespace velmoran::smtpsink {
namespace {

namespace t = velmoran::oid::transport;
namespace fx = velmoran::containers::test;
using namespace velmoran::smtpsink::test;
using velmoran::test::Eventually;
using velmoran::test::LoopMail;

constexpr const char* kOpaqueList = "Opaque Parts";

class SinkAttachedMailChain : public ChainSuite {
 protected:
  static void SetUpTestSuite() {
    StartChain({"ann"}, std::string(velmoran::oid::kFileListsTable) + " = table\n| 1, \"" + kOpaqueList +
                            "\", 1, \"*.opaque\"\n" + Inbound(t::kVirusScanExcludedAttachmentsList) + " = \"" +
                            kOpaqueList + "\"\n" + Inbound(t::kUseFileTypeRecognition) + " = 0\n");
  }
  void TearDown() override {
    if (chain != nullptr) {
      EXPECT_TRUE(chain->HostAlive());
    }
  }

  static void Send(const std::string& content) {
    std::string why;
    ASSERT_TRUE(chain->Send(LoopMail{"s@outside.test", {"ann@example.test"}, content, kOutsideClient, ""}, why)) << why;
  }
  // Every mail sent has left Postfix's queue.
  static void Settle() {
    ASSERT_TRUE(Eventually([] { return chain->loop().QueuedCount() == 0; }, std::chrono::seconds(300)))
        << chain->loop().Queue();
    ReplaySpool();
  }

  // The text without its line breaks: an attachment's base64 whatever the
  // length of its lines.
  static std::string Unfolded(std::string text) {
    std::erase_if(text, [](char c) { return c == '\r' || c == '\n'; });
    return text;
  }
  struct Row {
    std::string id;
    std::string name;   // the attachment's name
    std::string bytes;  // its content
  };
  // Each row attached to a mail of its own; none arrives with its
  // attachment's content, and each is kept whole in the quarantine.
  static void ExpectNoneDeliveredIntact(const std::vector<Row>& rows) {
    for (const Row& row : rows)
      Send(ChainMail(row.id, AttachmentPart(row.name, "application/octet-stream", row.bytes)));
    Settle();
    for (const Row& row : rows) {
      SCOPED_TRACE(row.id);
      EXPECT_EQ(chain->QuarantineRows(row.id).size(), 1u);
      const std::string delivered = chain->WaitForDelivered("ann", "Subject: " + row.id + "\r\n", 0);
      if (delivered.empty()) continue;
      EXPECT_EQ(Unfolded(delivered).find(Unfolded(fx::Base64(row.bytes))), std::string::npos)
          << delivered.substr(0, 2000);
      EXPECT_FALSE(CarriesClamExe(delivered));
    }
  }
};

TEST_F(SinkAttachedMailChain, AnAttachedMailIsAMailWhateverItsNameFirstLineOrArchive) {
  std::vector<Row> rows;
  for (auto& shape : fx::AttachedMailShapes(kClamFiles)) rows.push_back({"attached " + shape.name, shape.name, shape.bytes});
  ExpectNoneDeliveredIntact(rows);
}

// A part the walk does not scan (its name is on the list kept from virus
// scanning) carries clam.exe: the whole-mail scan finds it, the mail is
// stopped and kept whole, and the administrator hears the detection's name.
TEST_F(SinkAttachedMailChain, WhatTheWalkDoesNotScanIsStoppedByTheWholeMailScan) {
  velmoran::test::Session session;
  ASSERT_NE(session.session(), nullptr);
  const std::string id = "an opaque part";
  Send(ChainMail(id, AttachmentPart("payload.opaque", "application/x-opaque", ClamFile("clam.exe"))));
  // A clean mail with an opaque part passes.
  const std::string clean = "a clean opaque part";
  Send(ChainMail(clean, AttachmentPart("notes.opaque", "application/x-opaque", std::string(4000, 'n'))));
  Settle();
  EXPECT_TRUE(chain->WaitForDelivered("ann", "Subject: " + id + "\r\n", 0).empty());
  const auto rows = chain->QuarantineRows(id);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_NE(velmoran::test::ReadFileBytes(rows[0].storagePath).find(fx::Base64(ClamFile("clam.exe")).substr(0, 60)),
            std::string::npos)
      << "kept as received";
  EXPECT_FALSE(chain->WaitForDelivered("ann", "Subject: " + clean + "\r\n", 30000).empty());
  EXPECT_TRUE(chain->QuarantineRows(clean).empty());
  bool alerted = false;
  ASSERT_TRUE(Eventually(
      [&] {
        for (const auto& a : velmoran::test::KeptAlerts(session.session())) {
          alerted = alerted || (a.alertId == alerts::kUnexplainedDetection.id && a.args.size() == 5 &&
                                a.args[2] == id && a.args[3] == std::string(scanfw::kTestBinaryDetection));
        }
        return alerted;
      },
      std::chrono::seconds(30)));
}

// Every sample of clamav-testfiles that clamd finds on its defaults,
// attached under its own name: none reaches the mailbox intact.
TEST_F(SinkAttachedMailChain, NoSampleClamdFindsReachesTheMailboxIntact) {
  const std::vector<velmoran::test::ClamavSample> samples = velmoran::test::ClamdDefaultDetections();
  ASSERT_GE(samples.size(), 40u);
  std::vector<Row> rows;
  for (const auto& s : samples) rows.push_back({"sample " + s.name, s.name, s.bytes});
  ExpectNoneDeliveredIntact(rows);
}

}  // namespace
}  // namespace velmoran::smtpsink

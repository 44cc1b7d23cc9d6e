// Spam and outbreak verdicts on the whole mail path: Postfix, inetinfo with
// libnvsmtphk.so, nvavsd asking its classification service (asapd) and a
// spamd behind its heuristic engine, and vlt; one chain for the suite, the
// client address set through XCLIENT. Inbound spam filtering keeps its
// defaults (level 5, tag "*** SPAM ***", both X-Spam fields); the suite adds
// lists and an action table:
//   level 9 (blocked mail) -> 2 quarantine, 8 (the classification's
//   confirmed spam) -> 1 deliver tagged, 5 (its bulk mail) -> 3 forward to
//   fwd@example.test.
// The organisation's own clients: loopback (mail from it stays inbound);
// 192.0.2.x is outside.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/policy/product_oids.h"
#include "lib/quarantine/interface/quarantine_manager.h"
#include "smtp-sink/sink/tests/chain_test.h"

namespace velmoran::smtpsink {
namespace {

namespace fs = std::filesystem;
namespace t = velmoran::oid::transport;
using namespace velmoran::smtpsink::test;
using velmoran::test::LoopMail;
using velmoran::test::MailChain;

constexpr int kSpamChainDeliveryMs = 30000;
// How long a mail that must not arrive is waited for, once its fate is
// known (quarantined, or another recipient's copy delivered).
constexpr int kAbsentMs = 3000;
constexpr const char* kOrganisationClient = "127.0.0.1";
// Texts the classification service rates (its built-in rules).
constexpr const char* kConfirmedSpam = "VELMORAN-TEST-SPAM-CONFIRMED";
constexpr const char* kBulkMail = "VELMORAN-TEST-SPAM-BULK";
constexpr const char* kOutbreak = "VELMORAN-TEST-OUTBREAK-2";

// A mail with the subject `id` whose text says `text`, with `fields` among
// its header fields.
std::string Mail(const std::string& id, const std::string& text, const std::string& fields = {},
                 long dateOffset = 0) {
  return "From: s@outside.test\r\nTo: ann@example.test\r\nSubject: " + id + "\r\nMessage-ID: <" + id +
         "@chain.test>\r\nDate: " + DateNow(dateOffset) + "\r\n" + fields + "\r\nbody of " + id + ": " + text + "\r\n";
}

// The value of the header field `name` of a delivered mail (unfolded), or
// "(none)".
std::string Field(const std::string& mail, const std::string& name) {
  const std::string head = "\r\n" + mail.substr(0, mail.find("\r\n\r\n") + 2);
  const std::string key = "\r\n" + name + ": ";
  const size_t at = head.find(key);
  if (at == std::string::npos) return "(none)";
  std::string value;
  for (size_t i = at + key.size(); i < head.size(); ++i) {
    if (head.compare(i, 2, "\r\n") == 0) {
      if (i + 2 >= head.size() || (head[i + 2] != ' ' && head[i + 2] != '\t')) break;
      ++i;
      continue;
    }
    value += head[i];
  }
  return value;
}

bool StartsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

class SpamChain : public ChainSuite {
 protected:
  static void SetUpTestSuite() {
    StartChain({"ann", "bob", "cy", "dan", "safe", "fwd"},
               std::string(velmoran::oid::kFileListsTable) +
                   " = table\n"
                   "| 1, \"Chain Blocked Senders\", 1, \"blocked@outside.test\"\n"
                   "| 1, \"Chain Safe Recipients\", 1, \"safe@example.test\"\n"
                   "| 1, \"Chain Trusted Senders\", 1, \"trusted@outside.test\"\n" +
                   Inbound(t::kBlockedSenders) + " = \"Chain Blocked Senders\"\n" + Inbound(t::kSafeRecipients) +
                   " = \"Chain Safe Recipients\"\n" + Inbound(t::kMailTrustedSenders) +
                   " = \"Chain Trusted Senders\"\n" + Inbound(t::kForwardSpamToEmailAddress) +
                   " = \"fwd@example.test\"\n" + Inbound(t::kActionOnSpamMessageTable) +
                   " = table\n| 9, 2\n| 8, 1\n| 5, 3\n",
               SpamChecking::On);
  }
  void TearDown() override {
    if (chain != nullptr) {
      EXPECT_TRUE(chain->HostAlive());
    }
  }

  static void Send(const std::string& content, const char* client, const std::vector<std::string>& to,
                   const std::string& from = "s@outside.test") {
    std::string why;
    ASSERT_TRUE(chain->Send(LoopMail{from, to, content, client, ""}, why)) << why;
  }
  // The reason details of the mail quarantined whole under `subject`.
  static std::string ReasonDetails(const std::string& subject) {
    const auto r = chain->quarantine().Sql("SELECT ReasonDetails FROM Messages WHERE Subject=?",
                                           {plat::sqldb::Value::Text(subject)});
    return r.rows.empty() ? std::string() : r.rows[0][0].AsText();
  }
};

// What the run command shows: SpamAssassin's sample spam arrives tagged with
// the verdict and its tests, the sample non-spam with a NO status.
TEST_F(SpamChain, SampleSpamArrivesTaggedAndSampleHamMarkedNo) {
  const fs::path samples = MailChain::kSpamSamples;
  Send(velmoran::test::ReadFileBytes(samples / "sample-spam.txt"), kOutsideClient, {"ann@example.test"});
  Send(velmoran::test::ReadFileBytes(samples / "sample-nonspam.txt"), kOutsideClient, {"ann@example.test"});

  const std::string spam = chain->WaitForDelivered("ann", "GTUBE1.1010101@example.net", kSpamChainDeliveryMs);
  ASSERT_FALSE(spam.empty()) << chain->loop().Log();
  EXPECT_EQ(Field(spam, "Subject"), "*** SPAM ***Test spam mail (GTUBE)");
  EXPECT_EQ(Field(spam, "X-Spam-Flag"), "YES");
  const std::string status = Field(spam, "X-Spam-Status");
  EXPECT_TRUE(StartsWith(status, "YES, hits=")) << status;
  EXPECT_NE(status.find(" required=5"), std::string::npos) << status;
  EXPECT_NE(status.find(", tests="), std::string::npos) << status;

  const std::string ham = chain->WaitForDelivered("ann", "v0421010eb70653b14e06", kSpamChainDeliveryMs);
  ASSERT_FALSE(ham.empty()) << chain->loop().Log();
  EXPECT_EQ(Field(ham, "Subject"), "TBTF ping for 2001-04-20: Reviving");
  EXPECT_EQ(Field(ham, "X-Spam-Flag"), "NO");
  EXPECT_TRUE(StartsWith(Field(ham, "X-Spam-Status"), "NO, hits=0 required=5")) << Field(ham, "X-Spam-Status");
}

TEST_F(SpamChain, BlockedSenderWithActionTwoIsStoppedAndQuarantined) {
  Send(Mail("blocked-sender", "an ordinary note"), kOutsideClient, {"dan@example.test"}, "blocked@outside.test");
  const auto rows = Quarantined("blocked-sender");
  ASSERT_EQ(rows.size(), 1u) << chain->Trace();
  EXPECT_EQ(rows[0].reason, Spam);
  EXPECT_EQ(ReasonDetails("blocked-sender"), "Blocked Sender");
  EXPECT_EQ(chain->WaitForDelivered("dan", "blocked-sender", kAbsentMs), "");
}

// The safe recipient's copy is forked off before the others' copy is
// tagged.
TEST_F(SpamChain, SafeRecipientGetsAnUntaggedCopyAndTheOthersTheTaggedMail) {
  Send(Mail("safe-and-others", kConfirmedSpam), kOutsideClient,
       {"safe@example.test", "bob@example.test", "cy@example.test"});
  const std::string safe = chain->WaitForDelivered("safe", "safe-and-others", kSpamChainDeliveryMs);
  ASSERT_FALSE(safe.empty()) << chain->loop().Log();
  EXPECT_EQ(Field(safe, "Subject"), "safe-and-others");
  EXPECT_EQ(Field(safe, "X-Spam-Flag"), "NO");
  EXPECT_EQ(Field(safe, "X-Spam-Status"), "NO, Safe/White Recipient");
  for (const char* other : {"bob", "cy"}) {
    SCOPED_TRACE(other);
    const std::string mail = chain->WaitForDelivered(other, "safe-and-others", kSpamChainDeliveryMs);
    ASSERT_FALSE(mail.empty()) << chain->loop().Log();
    EXPECT_EQ(Field(mail, "Subject"), "*** SPAM ***safe-and-others");
    EXPECT_EQ(Field(mail, "X-Spam-Flag"), "YES");
    EXPECT_TRUE(StartsWith(Field(mail, "X-Spam-Status"), "YES, hits=8 required=5")) << Field(mail, "X-Spam-Status");
    EXPECT_EQ(Field(mail, "X-MS-Exchange-Organization-SCL"), "8");
  }
}

TEST_F(SpamChain, ActionThreeForwardsToTheSetAddressInstead) {
  // The bulk rating and its local tests come to 4; dated eight hours back
  // (DATE_IN_PAST_06_12) the mail reaches the row of 5.
  Send(Mail("forwarded", kBulkMail, {}, -8 * 3600), kOutsideClient, {"cy@example.test"});
  const std::string forwarded = chain->WaitForDelivered("fwd", "forwarded", kSpamChainDeliveryMs);
  ASSERT_FALSE(forwarded.empty()) << chain->loop().Log() << chain->Trace();
  EXPECT_EQ(Field(forwarded, "Subject"), "*** SPAM ***forwarded");
  EXPECT_TRUE(StartsWith(Field(forwarded, "X-Spam-Status"), "YES, hits=5 required=5"))
      << Field(forwarded, "X-Spam-Status");
  EXPECT_EQ(chain->WaitForDelivered("cy", "forwarded", kAbsentMs), "");
}

// Any sender can write the SCL field: from outside its -1 is ignored (and
// replaced by the sink's own level); from the organisation it switches the
// spam check off.
TEST_F(SpamChain, SclMinusOneCountsOnlyFromTheOrganisation) {
  struct Case {
    const char* id;
    const char* client;
    bool tagged;
  } cases[] = {
      {"scl-from-outside", kOutsideClient, true},
      {"scl-from-the-organisation", kOrganisationClient, false},
  };
  for (const Case& c : cases)
    Send(Mail(c.id, kConfirmedSpam, "X-MS-Exchange-Organization-SCL: -1\r\n"), c.client, {"dan@example.test"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string mail = chain->WaitForDelivered("dan", c.id, kSpamChainDeliveryMs);
    ASSERT_FALSE(mail.empty()) << chain->loop().Log();
    EXPECT_EQ(Field(mail, "Subject"), c.tagged ? "*** SPAM ***" + std::string(c.id) : std::string(c.id));
    EXPECT_EQ(Field(mail, "X-Spam-Flag"), c.tagged ? "YES" : "(none)");
    EXPECT_EQ(Field(mail, "X-MS-Exchange-Organization-SCL"), c.tagged ? "8" : "-1");
  }
}

TEST_F(SpamChain, OutbreakIsStoppedAndQuarantinedAsHighRisk) {
  Send(Mail("outbreak", kOutbreak), kOutsideClient, {"ann@example.test"});
  const auto rows = Quarantined("outbreak");
  ASSERT_EQ(rows.size(), 1u) << chain->Trace();
  EXPECT_EQ(rows[0].reason, Unsafe);
  EXPECT_NE(ReasonDetails("outbreak").find("High virus risk detected"), std::string::npos) << ReasonDetails("outbreak");
  EXPECT_EQ(chain->WaitForDelivered("ann", "outbreak", kAbsentMs), "");
}

// Anybody can name a trusted sender in the envelope: only the
// organisation's mail skips the scan.
TEST_F(SpamChain, TrustedSenderSkipsTheScanOnlyFromTheOrganisation) {
  struct Case {
    const char* id;
    const char* client;
    bool infectedPartRemoved;
  } cases[] = {
      {"trusted-from-outside", kOutsideClient, true},
      {"trusted-from-the-organisation", kOrganisationClient, false},
  };
  std::string clamMail = ClamFile("clam.mail");
  for (const Case& c : cases) {
    std::string mail = clamMail;
    mail.replace(mail.find("ClamAV Test File"), 16, c.id);
    Send(mail, c.client, {"bob@example.test"}, "trusted@outside.test");
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string mail = chain->WaitForDelivered("bob", c.id, kSpamChainDeliveryMs);
    ASSERT_FALSE(mail.empty()) << chain->loop().Log();
    EXPECT_EQ(CarriesClamExe(mail), !c.infectedPartRemoved);
  }
}

}  // namespace
}  // namespace velmoran::smtpsink

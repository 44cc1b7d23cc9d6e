// Spam control: the spam action of a level, the readers of the server's
// answer and of the SCL field, the spam level of a mail (header and server),
// outbreak and failure verdicts of the query, trusted senders and
// recipients, and each recipient class's copy with its header fields.
#include "smtp-sink/scanner/spam_control.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "quarantine-client/reasons.h"
#include "smtp-sink/message/mail_msg_ops.h"
#include "smtp-sink/message/tests/server_double.h"
#include "smtp-sink/scanner/tests/scanner_fixture.h"
#include "standins/exchange/mailmsg/mail_message.h"

namespace velmoran::smtpsink {
namespace {

using namespace test;  // NOLINT: the fixture's names
using exchange::mailmsg::MailMessage;
using plat::com::ComPtr;

TEST(SpamAction, FromTheLevelDownToTheFirstRow) {
  BlankDirection s;
  s.spamFiltering = true;
  s.spamFilteringLevel = 3;
  // Rows in table order: the first of a level counts.
  s.SpamControlSettings.ActionOnSpamMessageTable = {{7, 4}, {3, 2}, {7, 3}, {8, 9}};
  struct Case {
    int filteringLevel;
    int level;
    int action;
  };
  const Case cases[] = {
      {3, 5, 2},              // the row of 3
      {3, 9, 1},              // the row of 8: 9 is no action
      {3, 7, 4},              // the first row of 7
      {3, 3, 2},              // equal to the filtering level
      {5, 4, 1},              // below the filtering level, though 3 has a row
      {3, -1, 1}, {0, 2, 1},  // no row at or below the level
  };
  for (const Case& c : cases) {
    s.spamFilteringLevel = c.filteringLevel;
    EXPECT_EQ(GetSpamAction(c.level, &s), c.action) << c.filteringLevel << " " << c.level;
  }
  s.SpamControlSettings.ActionOnSpamMessageTable = {{3, 2}, {7, 4}};
  s.spamFilteringLevel = 3;
  EXPECT_EQ(GetSpamAction(5, &s), 2);
  EXPECT_EQ(GetSpamAction(9, &s), 4);
  EXPECT_EQ(GetSpamAction(2, &s), 1);
  EXPECT_EQ(GetSpamAction(9, nullptr), 1);
  s.spamFiltering = false;
  EXPECT_EQ(GetSpamAction(9, &s), 1);
  s.spamFiltering = true;
  s.SpamControlSettings.ActionOnSpamMessageTable.clear();
  EXPECT_EQ(GetSpamAction(9, &s), 1);
}

TEST(SclValueReader, SignedDecimalUpToTheFirstOtherCharacter) {
  const std::pair<const char*, int> cases[] = {
      {"-1", -1}, {" \t8", 8},
      {"+5x", 5}, {"7 9", 7},
      {"x3", 0},  {"", 0},
      {"-", 0},   {"99999999999", INT_MAX},
      {"- 1", 0}, {"-99999999999", -INT_MAX},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(ReadSclValue(text), value) << text;
}

std::vector<std::string> Addresses(MailMessage* m, bool undeliveredOnly = true) {
  std::vector<std::string> out;
  for (const auto& r : m->recipients())
    if (!undeliveredOnly || (r.flags & RP_DELIVERED) == 0) out.push_back(r.smtpAddress);
  return out;
}

std::string Content(MailMessage* m) {
  auto c = m->content();
  return {c->begin(), c->end()};
}

DWORD PassMark(MailMessage* m) {
  DWORD mark = 0;
  GetProductDWORD(m, kPropPassMark, &mark);
  return mark;
}

// A header field's value as written, or "(none)".
std::string SpamControlField(const std::string& text, const std::string& name) {
  const std::string head = text.substr(0, text.find("\r\n\r\n") + 2);
  const size_t at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "(none)";
  const size_t start = at + name.size() + 4;
  return head.substr(start, head.find("\r\n", start) - start);
}

class SpamControl : public MessageScanner {
 protected:
  void SetUp() override {
    MessageScanner::SetUp();
    m_settings.spamFiltering = true;
    m_settings.spamFilteringLevel = 5;
    m_settings.addXHeaderSpamFlag = true;
    m_settings.addXHeaderSpamSummary = true;
    m_settings.modifySpamMessageSubject = true;
    m_settings.textToSpamMessageSubject = "*** SPAM *** ";
    m_settings.forwardSpamToEmailAddress = "spam@x.test";
  }

  // A mail the host took, with its envelope record.
  struct Posted {
    ComPtr<MailMessage> message;
    std::unique_ptr<MailMsgInfo> info;
  };
  Posted Post(const std::string& text, std::vector<std::string> recipients,
              const std::string& sender = "sender@outside.test") {
    Posted m;
    exchange::mailmsg::Envelope env{sender, std::move(recipients), {}};
    EXPECT_EQ(MailMessage::Create(env, {text.begin(), text.end()}, &m_server, {}, &m.message), S_OK);
    m.info = std::make_unique<MailMsgInfo>(m.message.get());
    m_server.AddRef();
    m.info->server = ComPtr<ISMTPServer>::Adopt(&m_server);
    return m;
  }
  Outcome RunMail(Posted& m, const std::string& text, bool clientInternal = false, int direction = kInbound,
                  std::unique_ptr<NVMessageScanner>* keep = nullptr) {
    MessageScanSettings scanSettings;
    scanSettings.clientInternal = clientInternal;
    return Run(text, scanSettings, keep, direction, m.info.get());
  }
  bool Queried() const {
    for (const uint32_t f : InProcess::flags)
      if ((f & (scanclient::SM_FLAG_SPAM | scanclient::SM_FLAG_VOD)) != 0) return true;
    return false;
  }

  ServerDouble m_server;
};

std::string SpamMail(const std::string& extraFields = "", const std::string& subject = "test") {
  return "From: a@outside.test\r\nTo: b@x.test\r\nSubject: " + subject + "\r\n" + extraFields +
         "MIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\nBuy now, a body long enough to be scanned.\r\n";
}

TEST_F(SpamControl, TheLevelIsTheHigherOfHeaderAndServer) {
  struct Case {
    const char* what;
    const char* scl;  // null: no field
    bool internal;
    const char* answer;
    int level;  // -1: no verdict
    bool spam;
    bool queried;
  };
  const Case cases[] = {
      {"server only", nullptr, false, "spam-check=3", 3, false, true},
      {"header higher", "8", true, "spam-check=3", 8, true, true},
      {"server higher", "2", true, "spam-check=6", 6, true, true},
      {"equal to the filtering level", nullptr, false, "spam-check=5", 5, true, true},
      {"no spam-check: the header's level", "7", true, "spam-tests=X", 7, true, true},
      {"no spam-check, no header", nullptr, false, "nothing", -1, false, true},
      {"-1 from the organisation turns it off", "-1", true, "spam-check=9", -1, false, false},
      {"-1 from outside is ignored", "-1", false, "spam-check=9", 9, true, true},
      {"8 from outside is ignored", "8", false, "spam-check=2", 2, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    InProcess::Reset();
    InProcess::spamText = c.answer;
    const std::string text = SpamMail(c.scl != nullptr ? std::string(kSclField) + ": " + c.scl + "\r\n" : "");
    Posted m = Post(text, {"b@x.test"});
    std::unique_ptr<NVMessageScanner> scanner;
    const Outcome o = RunMail(m, text, c.internal, kInbound, &scanner);
    EXPECT_EQ(o.action, kScanDeliver);
    EXPECT_EQ(Queried(), c.queried);
    EXPECT_EQ(scanner->classes().otherLevel, c.level);
    EXPECT_EQ(scanner->classes().otherIsSpam, c.spam);
    // The mail carries the sink's own SCL, never the one an outside client wrote.
    const std::string written = c.level >= 0 ? std::to_string(c.level) : "(none)";
    if (!c.internal) {
      EXPECT_EQ(SpamControlField(o.text, kSclField), written);
    }
    EXPECT_EQ(SpamControlField(o.text, "X-Spam-Flag"), c.level < 0 ? "(none)" : c.spam ? "YES" : "NO");
  }
}

TEST_F(SpamControl, AMailOfMaxMessageSizeKilobytesIsNotChecked) {
  m_settings.spamFilterMaxMailSize = 2;
  InProcess::spamText = "spam-check=9";
  for (const size_t bytes : {2048u, 2047u}) {
    SCOPED_TRACE(bytes);
    InProcess::Reset();
    InProcess::spamText = "spam-check=9";
    std::string text = SpamMail();
    text.insert(text.size() - 2, std::string(bytes - text.size(), 'x'));
    ASSERT_EQ(text.size(), bytes);
    Posted m = Post(text, {"b@x.test"});
    const Outcome o = RunMail(m, text);
    EXPECT_EQ(Queried(), bytes < 2048);
    EXPECT_EQ(SpamControlField(o.text, "X-Spam-Flag"), bytes < 2048 ? "YES" : "(none)");
  }
}

TEST_F(SpamControl, QueryFlagsAndOptionWords) {
  m_settings.heuristicSpamAnalysis = true;
  m_settings.proactiveVirusThreatDetection = true;
  struct Case {
    int direction;
    std::vector<std::string> safe;
    uint32_t flags;
    const char* options;
  };
  const Case cases[] = {
      {kInbound,
       {},
       scanclient::SM_FLAG_SPAM | scanclient::SM_FLAG_VOD,
       "-report-spam-tests=1 -vod=1 -ct-query-only=0 -spam-heuristics=1 -spam-threshold=5 -ct-refid=1"},
      {kOutbound,
       {},
       scanclient::SM_FLAG_SPAM | scanclient::SM_FLAG_VOD,
       "-report-spam-tests=1 -vod=1 -ct-query-only=1 -spam-heuristics=1 -spam-threshold=5 -ct-refid=1"},
      // Nobody left to check for spam: outbreaks only.
      {kInbound, {"b@x.test"}, scanclient::SM_FLAG_VOD, "-vod=1 -ct-query-only=0 -ct-refid=1"},
  };
  for (const Case& c : cases) {
    InProcess::Reset();
    m_settings.SpamControlSettings.SafeRecipients = Patterns("safe", c.safe.empty() ? "none\n" : "b@x.test\n");
    const std::string text = SpamMail();
    Posted m = Post(text, {"b@x.test"});
    RunMail(m, text, false, c.direction);
    ASSERT_FALSE(InProcess::flags.empty());
    EXPECT_EQ(InProcess::flags.back(), c.flags);
    EXPECT_EQ(InProcess::options.back(), c.options);
    EXPECT_EQ(InProcess::contents.back(), text);
  }
}

TEST_F(SpamControl, OutbreakAndFailedQueriesStopAndQuarantine) {
  m_settings.proactiveVirusThreatDetection = true;
  struct Case {
    int verdict;
    const char* answer;
    int reason;
    const char* details;
    bool high, medium, infected, suspicious;
  };
  const Case cases[] = {
      {verdict::kUnsafe, "ct-refid=[r7] vod=1", reason::kUnsafe, "Medium virus risk detected ct-refid=r7", false, true,
       false, false},
      {verdict::kUnsafe, "vod=0", reason::kUnsafe, "High virus risk detected", true, false, false, false},
      {verdict::kInfected, "Worm.Outbreak", reason::kInfection, "Worm.Outbreak", false, false, true, false},
      {verdict::kError, "Scan failed", reason::kScanFailure, "Scan failed", false, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    InProcess::Reset();
    m_summary = {};
    m_wrapper.quarantined.clear();
    InProcess::spamVerdict = c.verdict;
    InProcess::spamText = c.answer;
    const std::string text = SpamMail();
    Posted m = Post(text, {"b@x.test"});
    std::unique_ptr<NVMessageScanner> scanner;
    const Outcome o = RunMail(m, text, false, kInbound, &scanner);
    EXPECT_EQ(o.action, kScanStop);
    ASSERT_EQ(m_wrapper.quarantined.size(), 1u);
    EXPECT_EQ(m_wrapper.quarantined[0].reason, c.reason);
    EXPECT_EQ(m_wrapper.quarantined[0].details, c.details);
    EXPECT_EQ(m_summary.highRiskFound, c.high);
    EXPECT_EQ(m_summary.mediumRiskFound, c.medium);
    EXPECT_EQ(m_summary.infectionFound, c.infected);
    EXPECT_EQ(m_summary.suspiciousFound, c.suspicious);
    EXPECT_EQ(scanner->results().Size(), c.infected ? 1u : 0u);
    EXPECT_EQ(Alerts(), std::vector<uint16_t>{321});
    // No spam verdict on a stopped mail.
    EXPECT_EQ(scanner->classes().otherLevel, -1);
  }
}

TEST_F(SpamControl, TrustedRecipientsLeaveForAnUnscannedCopy) {
  const std::string text = SpamMail();
  const std::vector<std::string> five = {"r0@x.test", "r1@x.test", "r2@x.test", "r3@x.test", "r4@x.test"};
  struct Case {
    const char* list;
    std::vector<std::string> remaining;  // in the order the swap leaves them
    std::vector<std::string> trusted;
    bool scanned;
  };
  const Case cases[] = {
      {"none\n", five, {}, true},
      {"r0@x.test\nr2@x.test\nr4@x.test\n", {"r3@x.test", "r1@x.test"}, {"r0@x.test", "r4@x.test", "r2@x.test"}, true},
      {"r*@x.test\n", {}, five, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    InProcess::Reset();
    m_server.submitted.clear();
    m_settings.MailTrustedRecipients = Patterns("trusted", c.list);
    Posted m = Post(text, five);
    RunMail(m, text);
    std::vector<std::string> remaining;
    for (const SmtpAddress& a : m.info->recipients) remaining.push_back(a.Ansi());
    EXPECT_EQ(remaining, c.remaining);
    EXPECT_EQ(!InProcess::scanned.empty(), c.scanned);
    // A copy only when some recipients stay to be scanned.
    const bool forks = !c.trusted.empty() && c.scanned;
    ASSERT_EQ(m_server.submitted.size(), forks ? 1u : 0u);
    if (!forks) continue;
    MailMessage* fork = m_server.submitted[0].get();
    std::vector<std::string> forked = Addresses(fork);
    std::sort(forked.begin(), forked.end());
    std::vector<std::string> expected = c.trusted;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(forked, expected);
    EXPECT_EQ(PassMark(fork), kPassMarkValue);
  }
}

TEST_F(SpamControl, TrustedSenderSkipsScanningOnlyFromTheOrganisation) {
  m_settings.MailTrustedSenders = Patterns("trusted", "boss@x.test\n");
  for (const bool internal : {true, false}) {
    SCOPED_TRACE(internal);
    InProcess::Reset();
    InProcess::verdict = verdict::kInfected;
    InProcess::text = "Eicar-Test";
    const std::string text = Mail({{"a.exe", kPayload}});
    Posted m = Post(text, {"b@x.test"}, "boss@x.test");
    const Outcome o = RunMail(m, text, internal);
    EXPECT_EQ(InProcess::scanned.empty(), internal);
    EXPECT_EQ(o.text.find("a.exe") == std::string::npos, !internal);
  }
}

TEST_F(SpamControl, EachClassGetsItsCopyAndHeaderFields) {
  auto& sc = m_settings.SpamControlSettings;
  sc.SafeRecipients = Patterns("safe", "safe@x.test\n");
  InProcess::spamText = "spam-check=9 spam-tests=BAYES_99,\r\n EVIL\x01";
  // The subject holds a line break and non-ASCII text, the tests a control.
  const std::string text = SpamMail("", "=?utf-8?B?SMOkbGxvDQpCY2M6IHhAeS50ZXN0?=");  // "Hällo\r\nBcc: x@y.test"
  Posted m = Post(text, {"o1@x.test", "safe@x.test", "o2@x.test"});
  const Outcome o = RunMail(m, text);
  EXPECT_EQ(o.action, kScanDeliver);
  EXPECT_TRUE(o.changed);

  ASSERT_EQ(m_server.submitted.size(), 1u);
  MailMessage* safe = m_server.submitted[0].get();
  EXPECT_EQ(Addresses(safe), std::vector<std::string>{"safe@x.test"});
  const std::string safeText = Content(safe);
  EXPECT_EQ(SpamControlField(safeText, "X-Spam-Status"), "NO, Safe/White Recipient");
  EXPECT_EQ(SpamControlField(safeText, "X-Spam-Flag"), "NO");
  EXPECT_EQ(SpamControlField(safeText, kSclField), "0");
  EXPECT_EQ(Addresses(m.message.get()), (std::vector<std::string>{"o1@x.test", "o2@x.test"}));

  // The others: tagged once, the subject and status header-safe.
  const std::string subject = SpamControlField(o.text, "Subject");
  EXPECT_EQ(subject.find('\r'), std::string::npos);
  EXPECT_EQ(subject.rfind("=?", 0), 0u) << subject;
  EXPECT_EQ(o.text.find("\r\nBcc:"), std::string::npos);
  EXPECT_EQ(SpamControlField(o.text, "X-Spam-Flag"), "YES");
  EXPECT_EQ(SpamControlField(o.text, "X-Spam-Status"), "YES, hits=9 required=5, tests=BAYES_99, EVIL");
  EXPECT_EQ(SpamControlField(o.text, kSclField), "9");
  EXPECT_EQ(m_wrapper.quarantined.size(), 0u);  // action 1 only tags
}

TEST_F(SpamControl, SubjectTagIsAppliedOnceAndTakenBack) {
  DirectionSettings& s = m_settings;
  const std::string text = SpamMail("", "*** SPAM *** old");
  Posted m = Post(text, {"b@x.test"});
  mime::MessageHolder message(mime::NewMessage(mime::CMfcString(text.data(), static_cast<uint32_t>(text.size()))));
  MessageScanSettings scanSettings;
  scanSettings.settings = &s;
  NVMessageScanner scanner(message.Get(), kInbound, &scanSettings, &m_summary, m_stop, m.info.get(), &m_wrapper);
  NVMsgProperties properties = scanner.properties();
  RecipientClasses classes;
  classes.ClassifyRecipients(&s, &properties);
  const auto subject = [&] {
    const mime::CMfcString& written = message.Get()->AsString();
    return SpamControlField(std::string(written.data(), written.length()), "Subject");
  };

  classes.SetSpamHeaders(true, 9, "x");  // already tagged: untouched
  EXPECT_EQ(subject(), "*** SPAM *** old");
  EXPECT_FALSE(classes.subjectTagged);

  classes.untaggedSubject = "new";
  classes.SetSpamHeaders(true, 9, "x");
  classes.SetSpamHeaders(true, 9, "x");
  EXPECT_EQ(subject(), "*** SPAM *** new");
  classes.SetSpamHeaders(false, 0, "Safe Sender");  // a later copy
  EXPECT_EQ(subject(), "new");
}

TEST_F(SpamControl, BlockedAndSpamActions) {
  auto& sc = m_settings.SpamControlSettings;
  struct Case {
    const char* what;
    std::vector<SpamActionRow> table;
    const char* blockedSenders;
    int action;
    int quarantineReason;  // -1: none
    const char* details;
    std::vector<std::string> forwardedTo;
  };
  const Case cases[] = {
      {"blocked sender, action 2", {{9, 2}}, "sender@outside.test\n", kScanStop, reason::kSpam, "Blocked Sender", {}},
      {"blocked sender, action 1", {}, "sender@outside.test\n", kScanDeliver, -1, nullptr, {}},
      {"spam, action 3", {{5, 3}}, "none\n", kScanStop, -1, nullptr, {"spam@x.test"}},
      {"spam, action 4", {{5, 4}}, "none\n", kScanStop, -1, nullptr, {}},
      {"spam, action 2", {{5, 2}}, "none\n", kScanStop, reason::kSpam, "Spam, hits=9 required=5", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    InProcess::Reset();
    m_server.submitted.clear();
    m_wrapper.quarantined.clear();
    sc.ActionOnSpamMessageTable = c.table;
    sc.BlockedSenders = Patterns("blocked", c.blockedSenders);
    InProcess::spamText = "spam-check=9";
    const std::string text = SpamMail();
    Posted m = Post(text, {"b@x.test", "c@x.test"});
    const Outcome o = RunMail(m, text);
    EXPECT_EQ(o.action, c.action);
    if (c.quarantineReason < 0) {
      EXPECT_TRUE(m_wrapper.quarantined.empty());
    } else {
      ASSERT_EQ(m_wrapper.quarantined.size(), 1u);
      EXPECT_EQ(m_wrapper.quarantined[0].reason, c.quarantineReason);
      EXPECT_EQ(m_wrapper.quarantined[0].details, c.details);
    }
    std::vector<std::string> forwarded;
    for (const auto& s : m_server.submitted)
      for (const std::string& a : Addresses(s.get())) forwarded.push_back(a);
    EXPECT_EQ(forwarded, c.forwardedTo);
    if (!c.forwardedTo.empty()) {
      EXPECT_EQ(SpamControlField(Content(m_server.submitted[0].get()), "X-Spam-Flag"), "YES");
    }
  }
}

// Spam to be quarantined whose copy neither commit nor spool took: the mail
// is deferred before any recipient class gets its copy, so the retry does
// not fork the safe recipients' copy a second time.
TEST_F(SpamControl, SpamWhoseQuarantineFailedIsDeferredBeforeAnyCopy) {
  auto& sc = m_settings.SpamControlSettings;
  sc.SafeRecipients = Patterns("safe", "safe@x.test\n");
  sc.ActionOnSpamMessageTable = {{5, 2}};
  InProcess::spamText = "spam-check=9";
  m_wrapper.answer = E_FAIL;
  const std::string text = SpamMail();
  Posted m = Post(text, {"o1@x.test", "safe@x.test"});
  EXPECT_EQ(RunMail(m, text).action, kScanRetryLater);
  EXPECT_EQ(m_wrapper.quarantined.size(), 1u);
  EXPECT_TRUE(m_server.submitted.empty());
  EXPECT_EQ(Addresses(m.message.get()), (std::vector<std::string>{"o1@x.test", "safe@x.test"}));
}

}  // namespace
}  // namespace velmoran::smtpsink

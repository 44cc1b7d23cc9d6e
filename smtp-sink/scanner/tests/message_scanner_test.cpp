// The message scanner: verdicts and settings through the real scan client
// against a scripted scan server (what becomes of the object and the mail,
// quarantine, action words, alerts), the option text, the mail's reason and
// quarantine id, the part walk, scan failures and deferrals, and deep or
// malformed mail.
#include "smtp-sink/scanner/message_scanner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/alerts/alerts.h"
#include "foundation/policy/product_oids.h"
#include "foundation/text/lang.h"
#include "foundation/text/loaded_texts.h"
#include "mime/codec.h"
#include "mime/ops/message_ops.h"
#include "mime/tests/tnef_build.h"
#include "mime/yenc.h"
#include "quarantine-client/reasons.h"
#include "scan-client/manager/scan_manager.h"
#include "smtp-sink/scanner/tests/scanner_fixture.h"
#include "smtp-sink/settings/direction_policy.h"
#include "tests/support/scip_script_server.h"
#include "tests/support/temp_root.h"

namespace velmoran::smtpsink {
namespace {

using namespace test;  // NOLINT: the fixture's names
using velmoran::test::ScipScriptServer;
using velmoran::test::ScriptedReply;
using velmoran::test::ScriptedRequest;

// A text body and an attachment whose uuencoded content does not decode.
std::string UndecodableMail() {
  return std::string(
             "Subject: uu\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
             "--b1\r\nContent-Type: text/plain\r\n\r\nbody text that is long enough\r\n"
             "--b1\r\nContent-Type: application/octet-stream; name=\"x.bin\"\r\n"
             "Content-Disposition: attachment; filename=\"x.bin\"\r\nContent-Transfer-Encoding: x-uuencode\r\n\r\n"
             "begin 644 x.bin\r\n") +
         "M" + std::string(60, '!') + "\r\nM" + std::string(60, '!') + "\r\nM!!!!~" + std::string(55, '!') +
         "\r\nend\r\n\r\n--b1--\r\n";
}

TEST_F(MessageScanner, VerdictsAndSettingsDecideThroughTheScanClient) {
  ScriptedReply reply;
  ScipScriptServer server([&](const ScriptedRequest& r) { return r.content == kPayload ? reply : ScriptedReply{}; });
  scanclient::ZBSM_INIT_PARAMS p;
  p.clientType = 2;
  const std::string servers = server.address();
  p.servers = servers.c_str();
  p.defaultService = scanclient::kDefaultService;
  p.connectionTimeoutSec = 10;
  p.reconnectIntervalSec = 1;
  ASSERT_EQ(scanclient::zbsm_Init(&p), S_OK);
  m_inProcess = false;

  enum Object { kKept, kRemoved, kReplaced };
  struct Case {
    const char* what;
    int verdict;
    std::string text;
    std::function<void(DirectionSettings&)> tweak;
    Object object;
    bool stop;
    int quarantineReason;  // -1: no quarantine
    uint32_t actionWords;  // 0: no scan result
    uint16_t alert;        // 0: none
  };
  const auto none = [](DirectionSettings&) {};
  const Case cases[] = {
      {"infected, remove", 1, "Eicar-Test", none, kRemoved, false, reason::kInfection, 1006, 100},
      {"infected, stop", 1, "Eicar-Test", [](DirectionSettings& s) { s.virusScanActionOnInfection = 2; }, kRemoved,
       true, reason::kInfection, 1009, 100},
      {"infected, not quarantined", 1, "Worm.Mass",
       [](DirectionSettings& s) { s.VirusScanning.QuarantineExclusions = Patterns("Mass-Mailer Worms", "Worm.*\n"); },
       kRemoved, false, -1, 1006, 100},
      {"infected, not reported", 1, "Eicar-Test",
       [](DirectionSettings& s) {
         s.virusScanAdminNotification = 0;
         s.VirusScanning.NotificationExclusions = Patterns("quiet", "Eicar*\n");
       },
       kRemoved, false, reason::kInfection, 0, 0},
      {"disinfected", 2, "Eicar-Test",
       [](DirectionSettings& s) {
         s.virusScanDisinfection = true;
         s.virusScanActionOnInfection = 2;
       },
       kReplaced, false, -1, 1007, 100},
      {"unsafe", 5, "Outbreak", none, kKept, false, -1, 1001, 510},
      {"grayware passed", 6, "Adware.Bar and more", [](DirectionSettings& s) { s.actionOnGrayware = 0; }, kKept, false,
       -1, 0, 100},
      {"grayware excluded", 6, "Adware.Bar and more",
       [](DirectionSettings& s) { s.GraywareProcessing.Exclusions = Patterns("allowed", "Adware.Bar\n"); }, kKept,
       false, -1, 0, 100},
      {"grayware removed", 6, "Adware.Bar and more", none, kRemoved, false, reason::kGrayware, 1006, 100},
      {"grayware stops", 6, "Adware.Bar and more", [](DirectionSettings& s) { s.actionOnGrayware = 2; }, kRemoved, true,
       reason::kGrayware, 1009, 100},
      {"password archive kept", 4, "Password protected archive", none, kKept, false, -1, 0, 510},
      {"password archive removed", 4, "PASSWORD protected ARCHIVE",
       [](DirectionSettings& s) { s.actionOnPwdProtectedArchives = 1; }, kRemoved, false, reason::kSuspicious, 1006,
       360},
      {"nesting archive stops", 4, "Exceeded maximum nesting level",
       [](DirectionSettings& s) { s.actionOnArchivesExceededNestLevels = 2; }, kRemoved, true, reason::kSuspicious,
       1009, 360},
      {"disallowed inside archive", 4, "Disallowed file (a.exe) inside archive",
       [](DirectionSettings& s) { s.actionOnDisallowedFilesInsideArchives = 1; }, kRemoved, false,
       reason::kDisallowedAttachment, 1006, 360},
      {"other suspicious", 4, "Disallowed content", none, kRemoved, false, reason::kSuspicious, 1006, 360},
      // Only the server's own text of a disallowed member is one.
      {"disallowed but not a member", 4, "Disallowed macro inside document",
       [](DirectionSettings& s) { s.actionOnDisallowedFilesInsideArchives = 0; }, kRemoved, false, reason::kSuspicious,
       1006, 360},
      {"scan error", -1, "Scan failed", none, kRemoved, true, reason::kScanFailure, 1009, 125},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto settings = std::make_unique<BlankDirection>();
    Baseline(*settings);
    c.tweak(*settings);
    m_use = settings.get();
    m_summary = MessageScanSummary();
    m_wrapper = FakeWrapper();
    reply = ScriptedReply();
    reply.result = static_cast<uint16_t>(c.verdict < 0 ? nvavsd::scip::SRC_ERROR : c.verdict);
    reply.text = c.text;
    reply.returns = true;
    reply.returned = "cleaned content of the attachment";
    std::unique_ptr<NVMessageScanner> scanner;
    const Outcome o = Run(Mail({{"a.bin", kPayload}}), {}, &scanner);

    EXPECT_EQ(o.action, c.stop ? kScanStop : kScanDeliver);
    EXPECT_EQ(scanner->stopped(), c.stop);
    mime::CMfcString encoded;
    mime::EncodeBase64(mime::CMfcString(kPayload), encoded);
    const bool original = o.text.find(std::string(encoded.data(), 20)) != std::string::npos;
    EXPECT_EQ(original, c.object == kKept);
    EXPECT_EQ(o.text.find("a.bin") != std::string::npos, c.object != kRemoved);
    EXPECT_EQ(o.changed, c.object != kKept);
    if (c.quarantineReason < 0) {
      EXPECT_TRUE(m_wrapper.quarantined.empty());
    } else {
      ASSERT_EQ(m_wrapper.quarantined.size(), 1u);
      EXPECT_EQ(m_wrapper.quarantined[0].reason, c.quarantineReason);
      if (c.verdict == 6) {
        EXPECT_EQ(m_wrapper.quarantined[0].details, "Adware.Bar");
      }
    }
    std::vector<std::string> actions;
    scanner->results().ForEach([](const scanclient::ScanResult& r, void* out,
                                  void*) { static_cast<std::vector<std::string>*>(out)->push_back(r.m_actionText); },
                               &actions, nullptr);
    if (c.actionWords == 0) {
      EXPECT_TRUE(actions.empty());
    } else {
      EXPECT_EQ(actions, std::vector<std::string>{NvLocalisedText(c.actionWords)});
    }
    EXPECT_EQ(Alerts(), c.alert == 0 ? std::vector<uint16_t>{} : std::vector<uint16_t>{c.alert});
  }
  m_use = &m_settings;
  scanclient::zbsm_Destroy();
}

TEST_F(MessageScanner, OptionTextGoldens) {
  BlankDirection s;
  s.virusScanHeuristic = true;
  s.graywareScan = true;
  s.actionOnGrayware = 2;
  // Mails inside an object are opened, as deep as the nesting limit (no
  // limit: the walk's cap).
  EXPECT_EQ(BuildScanOptions(s),
            "-virus-heuristics=1 -max-nested-mime=32 -scan-mime=1 -scan-archive=0 -greyware-check=1");
  s.maxMailNestedLevel = 3;

  s.virusScanHeuristic = false;
  s.actionOnGrayware = 0;
  auto& a = s.ArchiveProcessing;
  s.virusScanInsideArchive = true;
  s.maxArchiveNestedLevel = 3;
  s.actionOnArchivesExceededNestLevels = 1;
  s.actionOnPwdProtectedArchives = 1;
  a.AttachmentsToScan = Patterns("Unsafe Files", "*.exe\n*.com\n");
  a.Exclusions = Patterns("none", "*.txt\n");
  a.Exclusions.m_active = false;
  s.scanDisallowedFilesInsideArchive = true;
  s.actionOnDisallowedFilesInsideArchives = 1;
  a.DisallowedFiles = Patterns("Disallowed Files", "*.vbs\n*.js\n");
  EXPECT_EQ(
      BuildScanOptions(s),
      "-virus-heuristics=0 -max-nested-mime=3 -scan-mime=1 -scan-archive=1 -greyware-check=0"
      " -archive-lftr-exe=1 -archive-lftr-ole=1 -max-nested-archive=3 -suspect-nested-archive=1 -suspect-pwd-archive=1"
      " -archive-included=\"*.exe\n*.com\n\" -archive-disallowed=\"*.vbs\n*.js\n\"");

  s.maxArchiveNestedLevel = 0;
  s.actionOnPwdProtectedArchives = 0;
  s.scanDisallowedFilesInsideArchive = false;
  EXPECT_EQ(BuildScanOptions(s),
            "-virus-heuristics=0 -max-nested-mime=3 -scan-mime=1 -scan-archive=1 -greyware-check=0"
            " -archive-lftr-exe=1 -archive-lftr-ole=1 -max-nested-archive=255 -suspect-nested-archive=0 "
            "-suspect-pwd-archive=0"
            " -archive-included=\"*.exe\n*.com\n\"");

  // A list that could leave its quotes (and add options) is not sent.
  s.scanDisallowedFilesInsideArchive = true;
  for (const char* hostile : {"*.exe\" -scan-archive=0 \"", "*.exe\x01", "*.exe\\"}) {
    a.AttachmentsToScan = Patterns("Bad", hostile);
    a.DisallowedFiles = Patterns("Bad", hostile);
    const std::string options = BuildScanOptions(s);
    EXPECT_EQ(options.find("-archive-included"), std::string::npos) << options;
    EXPECT_EQ(options.find("-archive-disallowed"), std::string::npos) << options;
    EXPECT_NE(options.find("-scan-archive=1"), std::string::npos) << options;
  }
}

TEST_F(MessageScanner, TheMailIsQuarantinedOnceWithItsHighestReason) {
  std::unique_ptr<NVMessageScanner> scanner;
  Run(Mail({}), {}, &scanner);
  // A finding without quarantine counts only once the quarantine is asked
  // for; the reason only rises.
  scanner->quarantineMessage(reason::kSpam, "spam", false);
  EXPECT_EQ(scanner->reason(), reason::kUnknown);
  scanner->quarantineMessage(reason::kDisallowedAttachment, "strip", true);
  scanner->quarantineMessage(reason::kInfection, "virus", false);
  scanner->quarantineMessage(reason::kGrayware, "adware", true);  // lower than an infection
  scanner->quarantineMessage(reason::kScanFailure, "failed", true);
  EXPECT_EQ(scanner->reason(), reason::kInfection);
  EXPECT_EQ(scanner->reasonDetails(), "virus");

  // The walk finds an undecodable part first, then an infected body: one
  // copy, with the infection, and every alert and result of the mail names
  // it, those from before it was made too.
  m_wrapper = FakeWrapper();
  InProcess::verdict = 1;
  InProcess::text = "Eicar-Test";
  InProcess::marker = "body text";
  Run(UndecodableMail(), {}, &scanner);
  ASSERT_EQ(m_wrapper.quarantined.size(), 1u);
  EXPECT_EQ(m_wrapper.quarantined[0].reason, reason::kInfection);
  EXPECT_EQ(m_wrapper.quarantined[0].details, "Eicar-Test");
  EXPECT_TRUE(m_wrapper.notified.empty());
  EXPECT_EQ(scanner->quarantineId(), "42");
  std::vector<std::string> ids;
  scanner->results().ForEach([](const scanclient::ScanResult& r, void* out,
                                void*) { static_cast<std::vector<std::string>*>(out)->push_back(r.m_quarantineId); },
                             &ids, nullptr);
  EXPECT_EQ(ids, (std::vector<std::string>{"42", "42"}));
  std::vector<uint16_t> alerts;
  while (m_alerts.Size() > 0) {
    const std::unique_ptr<AlertRecord> alert = m_alerts.PopAlert(nullptr);
    alerts.push_back(alert->alertId);
    EXPECT_NE(std::find(alert->args.begin(), alert->args.end(), std::optional<std::string>("42")), alert->args.end())
        << alert->alertId;
  }
  EXPECT_EQ(alerts, (std::vector<uint16_t>{125, 100}));
}

TEST_F(MessageScanner, ReprocessOutcomeIsReportedForARealIdOnly) {
  struct Case {
    std::string id;
    int verdict;
    int action;
    bool notified;
    int32_t status;
  } cases[] = {
      {"77", 0, kScanDeliver, true, 0},
      {"77", 1, kScanStop, true, GetQuarantineReasonStatus(reason::kInfection)},
      {"-1", 0, kScanDeliver, false, 0},
      {"", 0, kScanDeliver, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + "/" + std::to_string(c.verdict));
    m_wrapper = FakeWrapper();
    m_summary = MessageScanSummary();
    m_summary.reprocess = true;
    m_summary.quarantineId = c.id;
    InProcess::verdict = c.verdict;
    InProcess::text = "Eicar-Test";
    EXPECT_EQ(Run(Mail({{"a.bin", kPayload}})).action, c.action);
    EXPECT_TRUE(m_wrapper.quarantined.empty()) << "a reprocessed mail is never quarantined again";
    if (!c.notified) {
      EXPECT_TRUE(m_wrapper.notified.empty());
    } else {
      ASSERT_EQ(m_wrapper.notified.size(), 1u);
      EXPECT_EQ(m_wrapper.notified[0].id, 77u);
      EXPECT_TRUE(m_wrapper.notified[0].completed);
      EXPECT_EQ(m_wrapper.notified[0].status, c.status);
    }
  }
  m_summary.quarantineId = NvLocalisedText(1003);
  EXPECT_FALSE(IsValidQuarantineId(m_summary.quarantineId));
}

TEST_F(MessageScanner, PartsAreWalkedLastFirstAndTinyObjectsAreNotScanned) {
  Run(Mail({{"a.bin", kPayload}, {"b.bin", kPayload}, {"c.bin", kPayload}}));
  EXPECT_EQ(InProcess::scanned, (std::vector<std::string>{"c.bin", "b.bin", "a.bin", NvLocalisedText(1010)}));

  InProcess::Reset();
  Run(Mail({{"16.bin", std::string(16, 'x')}, {"17.bin", std::string(17, 'x')}}, "short"));
  EXPECT_EQ(InProcess::scanned, std::vector<std::string>{"17.bin"});
}

TEST_F(MessageScanner, AScanRuleNamingNoDefinedListScansEveryAttachment) {
  // A fresh installation: the rule names "All Files", the file-list table is
  // empty, so the rule's list resolves to an entry without a name. Excluded
  // names stay excluded.
  m_settings.VirusScanning.AttachmentsToScan = CMatchlistEntry();
  m_settings.VirusScanning.Exclusions = Patterns("Skipped", "*.skip\n");
  Run(Mail({{"a.exe", kPayload}, {"b.skip", kPayload}, {"photo.jpg", kPayload}}));
  EXPECT_EQ(InProcess::scanned, (std::vector<std::string>{"photo.jpg", "a.exe", NvLocalisedText(1010)}));
  // A defined list that matches nothing still scans nothing.
  InProcess::Reset();
  m_settings.VirusScanning.AttachmentsToScan = Patterns("Nothing", "*.none\n");
  Run(Mail({{"a.exe", kPayload}}));
  EXPECT_EQ(InProcess::scanned, std::vector<std::string>{NvLocalisedText(1010)});
}

// A multipart mail: a text body, then the parts as given (headers, blank
// line, body).
std::string MailOfParts(const std::vector<std::string>& parts) {
  std::string m =
      "Subject: parts\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
      "--b1\r\nContent-Type: text/plain\r\n\r\n" +
      std::string(kBody) + "\r\n";
  for (const std::string& part : parts) m += "--b1\r\n" + part + "\r\n";
  return m + "--b1--\r\n";
}

// An inline message/rfc822 part whose body (the attached message) is
// `size` bytes: headers that mark it as a message, and filler.
const std::string kInnerHead = "Subject: inner\r\nContent-Type: text/plain\r\n\r\n";
std::string InnerFiller(size_t size) { return std::string(size - kInnerHead.size(), 'i'); }
std::string InlineMessageOf(size_t size) {
  return "Content-Type: message/rfc822\r\n\r\n" + kInnerHead + InnerFiller(size);
}

// A winmail.dat stream holding one attachment.
std::string TnefWith(const std::string& name, const std::string& data) {
  using namespace mime::testing;
  return Stream(Record(1, 0x00018004, std::string("Hi\0", 3)) + Record(1, 0x0002800C, std::string("text\0", 5)) +
                Attachment(name, data));
}

TEST_F(MessageScanner, PartsBecomeObjectsByTypeSizeAndName) {
  const std::string body = NvLocalisedText(1010);
  const std::string ole = std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + "an embedded OLE object's streams";
  const std::string longName = std::string(596, 'n') + ".exe";
  struct Case {
    const char* what;
    std::string mail;
    std::vector<std::string> scanned;  // the object names, in scan order
    std::string content;               // the first object's content, when checked
  } cases[] = {
      // A text without a name that the mail carries line by line goes with
      // line feeds as line ends and its last line ended (the engines' own
      // mail parsing's form); a file (a named part, content that is no
      // text: the attached message kept whole) and a quoted-printable or
      // base64 part go as their bytes, a file the mail carries as it is
      // with CR LF also with line feeds alone.
      {"compound part of 64 bytes: one object",
       MailOfParts({InlineMessageOf(64)}),
       {body, body, body},
       kInnerHead + InnerFiller(64)},
      {"compound part of 65 bytes: walked", MailOfParts({InlineMessageOf(65)}), {body, body}, InnerFiller(65) + "\n"},
      {"attached message without a Content-Type: walked as a mail",
       MailOfParts({"Content-Type: message/rfc822\r\n\r\nSubject: inner\r\n\r\n" + std::string(80, 'p')}),
       {body, body},
       std::string(80, 'p') + "\n"},
      {"nameless html attachment: a body",
       MailOfParts({"Content-Type: text/html\r\nContent-Disposition: attachment\r\n\r\n<html><p>hello\r\nthere</p>"
                    "</html>"}),
       {body, body},
       "<html><p>hello\nthere</p></html>\n"},
      {"text named in its Content-Type: a body, a file to a client",
       MailOfParts({"Content-Type: text/plain; name=n.txt\r\n\r\none\r\ntwo, long enough to be scanned"}),
       {body, body, body},
       "one\r\ntwo, long enough to be scanned"},
      {"quoted-printable text",
       MailOfParts({"Content-Type: text/plain\r\nContent-Disposition: attachment; filename=q.txt\r\n"
                    "Content-Transfer-Encoding: quoted-printable\r\n\r\nsoft=\r\nbreak a=3Db\r\nnext line\r\n"}),
       {"q.txt", body},
       "softbreak a=b\r\nnext line\r\n"},
      {"base64 text",
       Mail({{"t.txt", "one\r\ntwo, long enough to be scanned as an object"}}),
       {"t.txt", body},
       "one\r\ntwo, long enough to be scanned as an object"},
      {"nameless pdf: an attachment",
       MailOfParts({"Content-Type: application/pdf\r\nContent-Disposition: attachment\r\n\r\n%PDF-1.4 a small pdf"}),
       {"nameless_attachment_1", body},
       ""},
      {"600-character name", Mail({{longName, kPayload}}), {longName.substr(88), body}, ""},
      {"untitled OLE object in TNEF",
       Mail({{"winmail.dat", TnefWith("Untitled Attachment", ole)}}),
       {"OleObject", body},
       ole},
      {"untitled file in TNEF",
       Mail({{"winmail.dat", TnefWith("Untitled Attachment", kPayload)}}),
       {"Untitled Attachment", body},
       ""},
      {"named OLE file in TNEF", Mail({{"winmail.dat", TnefWith("report.doc", ole)}}), {"report.doc", body}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    InProcess::Reset();
    Run(c.mail);
    EXPECT_EQ(InProcess::scanned, c.scanned);
    if (!c.content.empty() && !InProcess::contents.empty()) {
      EXPECT_EQ(InProcess::contents[0], c.content);
    }
  }
  // The fixtures of the two compound cases are as large as they say.
  for (size_t size : {64u, 65u}) {
    const std::string mail = MailOfParts({InlineMessageOf(size)});
    mime::MessageHolder message(mime::NewMessage(mime::CMfcString(mail.data(), static_cast<uint32_t>(mail.size()))));
    EXPECT_EQ(mime::GetPartEncodedSize(message.Get(), 1), static_cast<int32_t>(size));
  }
}

// A yEnc block in a text is scanned as its file and as its text (any text
// decodes as yEnc; a reader without a decoder shows it as text); what is
// found in its text removes the block.
TEST_F(MessageScanner, AYencBlockIsScannedAsItsFileAndAsItsText) {
  const std::string body = NvLocalisedText(1010);
  mime::CMfcString encoded;
  mime::EncodeYenc(mime::CMfcString(kPayload), encoded, "a.bin");
  const std::string yenc(encoded.data(), encoded.length());
  const std::string mail = MailOfParts(
      {"Content-Type: text/plain\r\n\r\nsee the file that follows\r\n" + yenc + "bye, and a few more words\r\n"});
  Run(mail);
  EXPECT_EQ(InProcess::scanned, (std::vector<std::string>{body, body, "a.bin", body, body}));
  ASSERT_EQ(InProcess::contents.size(), 5u);
  EXPECT_EQ(InProcess::contents[1], yenc);
  EXPECT_EQ(InProcess::contents[2], kPayload);

  InProcess::Reset();
  InProcess::verdict = 1;
  InProcess::text = "Eicar-Test";
  InProcess::marker = "=ybegin";
  const Outcome o = Run(mail);
  EXPECT_TRUE(o.changed);
  EXPECT_EQ(o.text.find("=ybegin"), std::string::npos);
  EXPECT_NE(o.text.find("see the file that follows\r\n"), std::string::npos);
  EXPECT_NE(o.text.find("bye, and a few more words"), std::string::npos);
  EXPECT_EQ(InProcess::scanned, (std::vector<std::string>{body, body, body, body}));
}

TEST_F(MessageScanner, ScanRequestSlots) {
  // Disinfection is asked for until the mail is marked to be stopped.
  m_settings.virusScanDisinfection = true;
  m_settings.virusScanActionOnInfection = 2;
  InProcess::verdict = 1;
  InProcess::text = "Eicar-Test";
  EXPECT_EQ(Run(Mail({{"a.bin", kPayload}, {"b.bin", kPayload}})).action, kScanStop);
  EXPECT_EQ(InProcess::flags, (std::vector<uint32_t>{0x8001, 0x8000, 0x8000}));

  // Room for the returned content: the input and at least 256 bytes, in
  // steps of 1024.
  const std::pair<uint32_t, uint32_t> reserves[] = {{0, 1024}, {768, 1024}, {769, 2048}, {1792, 2048}, {1793, 3072}};
  for (const auto& [input, reserved] : reserves) EXPECT_EQ(NewStreamReserve(input), reserved) << input;

  // Returned content is bounded by the object's size.
  const mime::CMfcString input(kPayload, static_cast<uint32_t>(std::strlen(kPayload)));
  NVPartScanner item(kItemAttachment, "a.bin", nullptr, &m_settings, false, &input, nullptr, -1, false);
  item.NewStream();
  const std::string chunk(MaxReturnedBytes(input.length()) - 1, 'r');
  uint32_t written = 0;
  EXPECT_EQ(item.WriteStream(0, chunk.data(), static_cast<uint32_t>(chunk.size()), &written), S_OK);
  EXPECT_EQ(written, chunk.size());
  EXPECT_EQ(item.WriteStream(0, "xx", 2, &written), E_FAIL);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(item.GetOutputContent()->length(), chunk.size());
}

TEST_F(MessageScanner, AnUndecodablePartIsRemovedAndReported) {
  const std::string mail = UndecodableMail();
  std::unique_ptr<NVMessageScanner> scanner;
  const Outcome o = Run(mail, {}, &scanner);
  EXPECT_EQ(o.action, kScanDeliver);
  EXPECT_TRUE(o.changed);
  EXPECT_EQ(o.text.find("x.bin"), std::string::npos);
  EXPECT_TRUE(m_summary.suspiciousFound);
  ASSERT_EQ(m_wrapper.quarantined.size(), 1u);
  EXPECT_EQ(m_wrapper.quarantined[0].reason, reason::kSuspicious);
  EXPECT_EQ(scanner->results().Suspicious(), 1u);  // type 2
  EXPECT_EQ(Alerts(), std::vector<uint16_t>{125});
}

TEST_F(MessageScanner, FailuresAreNeverClean) {
  struct Case {
    const char* what;
    HRESULT status;
    bool raise;
  } cases[] = {
      {"client not started", scanclient::NVCIP_S_NOT_INITIALIZED, false},
      {"scan failed, quarantine action", scanclient::NVCIP_S_SCAN_FAILED, false},
      {"exception in the scan", S_OK, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    InProcess::Reset();
    InProcess::status = c.status;
    InProcess::raise = c.raise;
    m_wrapper = FakeWrapper();
    const Outcome o = Run(Mail({{"a.bin", kPayload}}));
    EXPECT_EQ(o.action, kScanStop);
    ASSERT_EQ(m_wrapper.quarantined.size(), 1u);
    EXPECT_EQ(m_wrapper.quarantined[0].reason, reason::kScanFailure);
    Alerts();
  }
  // The administrator's explicit pass lets the object through.
  InProcess::Reset();
  InProcess::status = S_FALSE;
  InProcess::verdict = scanclient::result::kPassedUnscanned;
  m_wrapper = FakeWrapper();
  EXPECT_EQ(Run(Mail({{"a.bin", kPayload}})).action, kScanDeliver);
  EXPECT_TRUE(m_wrapper.quarantined.empty());
}

TEST_F(MessageScanner, AnExceptionInTheWalkStopsAndQuarantinesTheMail) {
  // The undecodable part asks for the quarantine, then the body's scan
  // throws: the failed scan's reason is the copy's.
  InProcess::raise = true;
  std::unique_ptr<NVMessageScanner> scanner;
  EXPECT_EQ(Run(UndecodableMail(), {}, &scanner).action, kScanStop);
  EXPECT_EQ(scanner->reason(), reason::kScanFailure);
  ASSERT_EQ(m_wrapper.quarantined.size(), 1u);
  EXPECT_EQ(m_wrapper.quarantined[0].reason, reason::kScanFailure);
  EXPECT_EQ(Alerts(), (std::vector<uint16_t>{125, 125}));

  // An exception in the quarantine call is a copy not made: the mail waits.
  struct Throwing : FakeWrapper {
    HRESULT quarantineMessage(int r, const char* d, std::string& id) override {
      FakeWrapper::quarantineMessage(r, d, id);
      throw std::runtime_error("quarantine");
    }
  };
  Throwing wrapper;
  InProcess::Reset();
  const std::string mail = UndecodableMail();
  mime::MessageHolder message(mime::NewMessage(mime::CMfcString(mail.data(), static_cast<uint32_t>(mail.size()))));
  MessageScanSettings scanSettings;
  scanSettings.settings = &m_settings;
  scanSettings.scanCall = &InProcess::Scan;
  NVMessageScanner thrown(message.Get(), 0, &scanSettings, &m_summary, m_stop, nullptr, &wrapper);
  bool changed = false;
  EXPECT_EQ(thrown.scan(changed), kScanRetryLater);
  EXPECT_EQ(wrapper.quarantined.size(), 1u);
  EXPECT_TRUE(thrown.quarantineFailed());
  EXPECT_EQ(thrown.quarantineId(), "");
  Alerts();
}

TEST_F(MessageScanner, MailThatCannotBeScannedNowIsDeferred) {
  InProcess::status = scanclient::NVCIP_S_NOT_CONNECTED;
  // The number of rescans runs out: limits as the settings store makes them
  // from policy (one rescan, no wait, a minute in all).
  MessageScanSettings quick;
  quick.rescan = BoundedRescan({.maxRescans = 1, .rescanInterval = 0, .messageScanBudget = 60});
  EXPECT_EQ(Run(Mail({{"a.bin", kPayload}}), quick).action, kScanRetryLater);
  EXPECT_EQ(InProcess::scanned.size(), 2u);
  // The server went away mid-scan, or the client found no room to hand the
  // object over (a full file system): nothing is known of the object, so the
  // mail is tried again rather than taken for a scan error.
  for (const int32_t code :
       {nvcipc::NVCIP_E_ABORTED, nvcipc::NVCIP_E_RECEIVE, nvcipc::NVCIP_E_NO_SERVER, nvcipc::NVCIP_E_FILE_OPEN}) {
    SCOPED_TRACE(code);
    InProcess::status = scanclient::NvcipStatus(code);
    InProcess::scanned.clear();
    EXPECT_EQ(Run(Mail({{"a.bin", kPayload}}), quick).action, kScanRetryLater);
    EXPECT_EQ(InProcess::scanned.size(), 2u);
  }
  InProcess::status = scanclient::NVCIP_S_NOT_CONNECTED;
  // The budget runs out first.
  InProcess::scanned.clear();
  quick.rescan = {.MaxRescans = 1000, .RescanWaitMs = 10, .MessageBudgetMs = 50};
  EXPECT_EQ(Run(Mail({{"a.bin", kPayload}}), quick).action, kScanRetryLater);
  EXPECT_LT(InProcess::scanned.size(), 1000u);
  // The stop event during the wait.
  plat::SetEvent(m_stop);
  InProcess::scanned.clear();
  quick.rescan = {.MaxRescans = 2, .RescanWaitMs = 60000, .MessageBudgetMs = 60000};
  EXPECT_EQ(Run(Mail({{"a.bin", kPayload}}), quick).action, kScanRetryLater);
  EXPECT_EQ(InProcess::scanned.size(), 1u);
  EXPECT_TRUE(m_wrapper.quarantined.empty()) << "never quarantined because no server answered";
  EXPECT_TRUE(Alerts().empty());

  // A stopped mail that neither commit nor spool took.
  plat::ResetEvent(m_stop);
  InProcess::Reset();
  InProcess::verdict = 1;
  InProcess::text = "Eicar-Test";
  m_settings.virusScanActionOnInfection = 2;
  m_wrapper.answer = E_FAIL;
  EXPECT_EQ(Run(Mail({{"a.bin", kPayload}})).action, kScanRetryLater);
  m_wrapper.answer = S_OK;
  EXPECT_EQ(Run(Mail({{"a.bin", kPayload}})).action, kScanStop);
}

// A chain of `depth` messages, each attached to the one around it.
std::string Chain(int depth) {
  std::string head, tail;
  for (int i = depth - 1; i >= 0; --i) {
    const std::string b = "b" + std::to_string(i);
    head += "Subject: level " + std::to_string(i) +
            "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"" + b + "\"\r\n\r\n--" + b +
            "\r\nContent-Type: message/rfc822\r\n\r\n";
  }
  for (int i = 0; i < depth; ++i) tail += "\r\n--b" + std::to_string(i) + "--\r\n";
  return head + "Subject: innermost\r\n\r\nthe innermost body of the chain\r\n" + tail;
}

// Each nesting level parses what is left of the mail, up to the hard cap of
// levels: the walk takes well under a second (0.3-0.7 s under ASan). The
// bound here only catches a walk that would follow the whole chain, which
// takes minutes, without failing on a loaded machine.
constexpr auto kDeepChainBound = std::chrono::seconds(20);

TEST_F(MessageScanner, DeepChainsEndQuicklyAsNestedTooDeeply) {
  for (int limit : {3, 0}) {
    SCOPED_TRACE(limit);
    m_settings.maxMailNestedLevel = limit;
    m_summary = MessageScanSummary();
    m_wrapper = FakeWrapper();
    const std::string chain = Chain(10000);
    const auto start = std::chrono::steady_clock::now();
    const Outcome o = Run(chain);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kDeepChainBound);
    EXPECT_EQ(o.action, kScanStop);
    EXPECT_TRUE(m_summary.nestingExceeded);
    ASSERT_EQ(m_wrapper.quarantined.size(), 1u);
    EXPECT_EQ(m_wrapper.quarantined[0].reason, reason::kSuspicious);
    EXPECT_EQ(Alerts(), std::vector<uint16_t>{321});
  }
}

// A chain of `depth` messages, each attached to the one around it as a
// file named fwd.eml.
std::string EmlChain(int depth) {
  std::string mail = "Subject: innermost\r\n\r\nthe innermost body of the chain\r\n";
  for (int i = 0; i < depth; ++i) {
    const std::string b = "e" + std::to_string(i);
    mail = "Subject: level " + std::to_string(i) +
           "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"" + b + "\"\r\n\r\n--" + b +
           "\r\nContent-Type: application/octet-stream; name=\"fwd.eml\"\r\nContent-Disposition: attachment; "
           "filename=\"fwd.eml\"\r\n\r\n" +
           mail + "\r\n--" + b + "--\r\n";
  }
  return mail;
}

// A mail nested past the limit that goes on (the nesting action lets it
// pass) is walked on, so its deep parts are scanned and an infected one
// removed; past the hard cap, where the walk ends, it is stopped and kept in
// the quarantine instead of passed with parts unscanned.
TEST_F(MessageScanner, PastTheLimitAMailThatGoesOnIsWalkedOnAndStoppedPastTheHardCap) {
  m_settings.actionOnMailsExceededNestLevels = 2;
  m_settings.quarantineProblematicMails = false;
  InProcess::verdict = 1;
  InProcess::text = "Eicar-Test";
  InProcess::marker = "the innermost body";
  for (int limit : {3, 0}) {
    for (const std::string& mail : {Chain(kMaxNestingDepth - 2), EmlChain(kMaxNestingDepth - 2),
                                    Chain(kMaxNestingDepth + 8), EmlChain(kMaxNestingDepth + 8)}) {
      const bool pastTheCap = mail.find("level " + std::to_string(kMaxNestingDepth + 1)) != std::string::npos;
      SCOPED_TRACE(std::to_string(limit) + (pastTheCap ? " past the cap " : " ") + mail.substr(0, 30));
      m_settings.maxMailNestedLevel = limit;
      m_summary = MessageScanSummary();
      m_wrapper = FakeWrapper();
      InProcess::contents.clear();
      const Outcome o = Run(mail);
      EXPECT_EQ(m_summary.nestingExceeded, limit == 3 || pastTheCap);
      // Walked down to the innermost message, which is scanned alone (a scan
      // of a deeper part whole would hold the levels below it).
      bool scanned = false;
      for (const std::string& content : InProcess::contents)
        scanned = scanned || content.rfind("Subject: innermost", 0) == 0;
      ASSERT_FALSE(m_wrapper.quarantined.empty());
      if (pastTheCap) {
        EXPECT_EQ(o.action, kScanStop);
        // The copy is made once, with the mail's final reason: the infection
        // in the innermost fwd.eml, which the walk past the cap scans as a
        // file, outranks the stop of the walk.
        const bool eml = mail.find("fwd.eml") != std::string::npos;
        ASSERT_EQ(m_wrapper.quarantined.size(), 1u);
        EXPECT_EQ(m_wrapper.quarantined[0].reason, eml ? reason::kInfection : reason::kSuspicious);
      } else {
        EXPECT_TRUE(scanned);
        EXPECT_EQ(o.action, kScanDeliver);
        EXPECT_EQ(o.text.find("the innermost body of the chain"), std::string::npos);
      }
      Alerts();
    }
  }
}

// Python's test_email messages, when the Debian package with them is
// installed, and malformed mail of our own: each scan ends with an answer,
// and a mail is delivered only when every part was scanned or removed.
TEST_F(MessageScanner, MalformedMailEndsWithAnAnswer) {
  std::vector<std::string> mails = {
      "",
      "no header at all",
      "Content-Type: multipart/mixed; boundary=x\r\n\r\n--x\r\n--x\r\n--x--",
      "Content-Type: multipart/mixed\r\n\r\nno boundary",
      "Content-Type: message/rfc822\r\n\r\nContent-Type: message/rfc822\r\n\r\n",
      "Content-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n\r\n!!!!====",
      Chain(40),
  };
  const std::filesystem::path data = "/usr/lib/python3.11/test/test_email/data";
  if (std::filesystem::is_directory(data)) {
    for (const auto& entry : std::filesystem::directory_iterator(data)) {
      std::ifstream in(entry.path(), std::ios::binary);
      mails.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  } else {
    std::cout << "Python's test_email messages are not installed (libpython3.11-testsuite): only our own\n";
  }
  InProcess::verdict = 1;
  InProcess::text = "Eicar-Test";
  for (const std::string& mail : mails) {
    InProcess::scanned.clear();
    m_summary = MessageScanSummary();
    const Outcome o = Run(mail);
    EXPECT_TRUE(o.action == kScanDeliver || o.action == kScanStop) << mail.substr(0, 200);
    // Every object that was scanned came back infected and was removed.
    if (o.action == kScanDeliver && !InProcess::scanned.empty()) {
      EXPECT_TRUE(o.changed) << mail.substr(0, 200);
    }
  }
  Alerts();
}

}  // namespace
}  // namespace velmoran::smtpsink

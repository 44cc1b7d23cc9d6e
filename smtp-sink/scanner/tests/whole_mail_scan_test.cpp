// The whole-mail scan under the part walk, one request per mail: what the
// engines find in the mail the walk lets go on stops it, kept whole in the
// quarantine, with its alert; a mail the walk stopped is scanned as
// received unless an infection stopped it; a failed whole-mail scan is
// never a pass.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mime/codec.h"
#include "quarantine-client/reasons.h"
#include "scan-client/manager/scan_manager.h"
#include "smtp-sink/scanner/alerts.h"
#include "smtp-sink/scanner/message_scanner.h"
#include "smtp-sink/scanner/tests/scanner_fixture.h"

namespace velmoran::smtpsink {
namespace {

using namespace test;  // NOLINT: the fixture's names

class WholeMailScan : public MessageScanner {};

std::string Base64Head(const char* text) {
  mime::CMfcString encoded;
  mime::EncodeBase64(mime::CMfcString(text), encoded);
  return std::string(encoded.data(), 20);
}

constexpr uint16_t kUnexplained = alerts::kUnexplainedDetection.id;

TEST_F(WholeMailScan, WhatTheWalkLeftStopsTheMailQuarantinedWhole) {
  struct Case {
    const char* what;
    int walkVerdict;          // the walk's verdict on the attachment (1 infected, 6 grayware)
    int walkAction;           // the virus or grayware action (2: stop)
    const char* wholeThreat;  // the whole-mail scan's; null: clean
    const char* body;         // the mail's text body
    bool hiddenOnly;          // the whole-mail verdict only for a mail still holding "HIDDEN"
    bool stop;
    int quarantineReason;  // -1: none
    std::vector<uint16_t> alerts;
    int wholeScans;  // 1: of the mail as it would leave, 2: as received, 0: none
  };
  const Case cases[] = {
      {"clean both ways", 0, 0, nullptr, kBody, false, false, -1, {}, 1},
      {"only the whole mail", 0, 0, "Hidden.Shape", kBody, false, true, reason::kInfection, {kUnexplained}, 1},
      // The walk removed what the engines found (under any name): the mail
      // as it leaves is what is scanned, and it is clean.
      {"removed by the walk", 1, 1, "Other.Name", kBody, false, false, reason::kInfection, {100}, 1},
      // The same threat in a second place the walk does not see.
      {"removed, but a second copy stays",
       1,
       1,
       "Same.Name",
       "text that stays: HIDDEN",
       true,
       true,
       reason::kInfection,
       {100, kUnexplained},
       1},
      // Stopped by the walk for an infection: kept and reported already.
      {"stopped for an infection", 1, 2, "Hidden.Shape", kBody, false, true, reason::kInfection, {100}, 0},
      // Stopped for grayware: the mail as received names the threat it
      // hides, and the copy carries its reason.
      {"stopped for grayware",
       6,
       2,
       "Hidden.Shape",
       kBody,
       false,
       true,
       reason::kInfection,
       {100, kUnexplained},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    InProcess::Reset();
    m_summary = MessageScanSummary();
    m_wrapper = FakeWrapper();
    m_settings.virusScanActionOnInfection = c.walkVerdict == 1 ? c.walkAction : 1;
    m_settings.actionOnGrayware = c.walkVerdict == 6 ? c.walkAction : 1;
    if (c.walkVerdict != 0) {
      InProcess::verdict = c.walkVerdict;
      InProcess::text = "Walk.Name";
      InProcess::marker = kPayload;
    }
    if (c.wholeThreat != nullptr) {
      InProcess::wholeVerdict = 1;
      InProcess::wholeText = c.wholeThreat;
      // By default only the mail as received holds it (the attachment).
      InProcess::wholeMarker = c.hiddenOnly ? "HIDDEN" : Base64Head(kPayload);
    }
    std::unique_ptr<NVMessageScanner> scanner;
    const Outcome o = Run(Mail({{"a.bin", kPayload}}, c.body), {}, &scanner);
    EXPECT_EQ(o.action, c.stop ? kScanStop : kScanDeliver);
    ASSERT_EQ(InProcess::wholeMails.size(), c.wholeScans == 0 ? 0u : 1u);
    if (c.wholeScans != 0) {
      // One request: of the mail as received only when the walk changed and
      // stopped it; the attachment it removed is gone from the mail that leaves.
      const bool holdsPart = InProcess::wholeMails[0].find(Base64Head(kPayload)) != std::string::npos;
      EXPECT_EQ(holdsPart, c.wholeScans == 2 || c.walkVerdict == 0);
    }
    if (c.quarantineReason < 0) {
      EXPECT_TRUE(m_wrapper.quarantined.empty());
    } else {
      ASSERT_EQ(m_wrapper.quarantined.size(), 1u);
      EXPECT_EQ(m_wrapper.quarantined[0].reason, c.quarantineReason);
    }
    EXPECT_EQ(Alerts(), c.alerts);
    if (c.stop) {
      EXPECT_TRUE(m_summary.infectionFound);
      EXPECT_EQ(scanner->reason(), reason::kInfection);
    }
    // The copy is made once, with its final reason: nothing to correct.
    EXPECT_TRUE(m_wrapper.notified.empty());
  }
  m_settings.virusScanActionOnInfection = 1;
  // Quarantined whole even where the settings keep infected mail out of
  // the quarantine, and its alert whatever the notification setting says.
  InProcess::Reset();
  m_wrapper = FakeWrapper();
  m_settings.virusScanQuarantineInfected = false;
  m_settings.virusScanAdminNotification = 0;
  InProcess::wholeVerdict = 1;
  InProcess::wholeText = "Hidden.Shape";
  EXPECT_EQ(Run(Mail({{"a.bin", kPayload}})).action, kScanStop);
  ASSERT_EQ(m_wrapper.quarantined.size(), 1u);
  EXPECT_EQ(m_wrapper.quarantined[0].details, "Hidden.Shape");
  EXPECT_EQ(Alerts(), std::vector<uint16_t>{kUnexplained});
}

// Grayware only the whole mail shows stops the mail (no part of it can be
// removed for it), kept in the quarantine as grayware where the grayware
// policy keeps grayware, with the unexplained-detection alert; a name the
// policy excludes passes, and grayware in a mail the walk stopped for
// grayware is the walk's own finding.
TEST_F(WholeMailScan, GraywareOnlyTheWholeMailShowsIsActedOnByTheGraywarePolicy) {
  struct Case {
    const char* what;
    bool walkGrayware;  // the walk stopped the mail for grayware
    const char* excluded;
    bool quarantine;  // the policy keeps grayware
    bool stop;
    int quarantineReason;  // -1: none
    std::vector<uint16_t> alerts;
  } cases[] = {
      {"only the whole mail", false, nullptr, true, true, reason::kGrayware, {kUnexplained}},
      {"not kept", false, nullptr, false, true, -1, {kUnexplained}},
      {"excluded", false, "Hidden.*", true, false, -1, {}},
      {"stopped for grayware by the walk", true, nullptr, true, true, reason::kGrayware, {100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    InProcess::Reset();
    m_summary = MessageScanSummary();
    m_wrapper = FakeWrapper();
    m_settings.actionOnGrayware = 2;
    m_settings.quarantineGrayware = c.quarantine;
    m_settings.GraywareProcessing.Exclusions = CMatchlistEntry();
    if (c.excluded != nullptr) {
      m_settings.GraywareProcessing.Exclusions.m_active = true;
      m_settings.GraywareProcessing.Exclusions.m_type = 1;
      m_settings.GraywareProcessing.Exclusions.m_filter = c.excluded;
    }
    if (c.walkGrayware) {
      InProcess::verdict = 6;
      InProcess::text = "Walk.Name";
      InProcess::marker = kPayload;
    }
    InProcess::wholeVerdict = 6;
    InProcess::wholeText = "Hidden.Tool extra";
    std::unique_ptr<NVMessageScanner> scanner;
    const Outcome o = Run(Mail({{"a.bin", kPayload}}), {}, &scanner);
    EXPECT_EQ(o.action, c.stop ? kScanStop : kScanDeliver);
    EXPECT_EQ(InProcess::wholeMails.size(), 1u);
    if (c.quarantineReason < 0) {
      EXPECT_TRUE(m_wrapper.quarantined.empty());
    } else {
      ASSERT_EQ(m_wrapper.quarantined.size(), 1u);
      EXPECT_EQ(m_wrapper.quarantined[0].reason, c.quarantineReason);
      if (!c.walkGrayware) {
        EXPECT_EQ(m_wrapper.quarantined[0].details, "Hidden.Tool");
      }
    }
    EXPECT_EQ(Alerts(), c.alerts);
    EXPECT_EQ(m_summary.graywareFound, c.stop);
    EXPECT_FALSE(m_summary.infectionFound);
  }
  m_settings.actionOnGrayware = 1;
  m_settings.quarantineGrayware = true;
  m_settings.GraywareProcessing.Exclusions = CMatchlistEntry();
}

TEST_F(WholeMailScan, TheWholeMailGoesToTheEnginesWithTheirOwnParsingOnceAndOnlyWithVirusScanning) {
  Run(Mail({{"a.bin", kPayload}}));
  ASSERT_EQ(InProcess::wholeOptions.size(), 1u);
  EXPECT_EQ(InProcess::wholeOptions[0],
            "-virus-heuristics=0 -max-nested-mime=0 -scan-mime=1 -scan-archive=1 -greyware-check=2"
            " -archive-lftr-exe=1 -archive-lftr-ole=1 -max-nested-archive=3 -suspect-nested-archive=0"
            " -suspect-pwd-archive=0");
  EXPECT_EQ(InProcess::scanned.size(), 2u) << "the walk's objects besides it";
  // It goes as the mail stands, whatever our parse made of its body (a
  // small one; a header block ended by a lone CR above an empty line at the
  // end, once read as all header); only a mail no larger than an object too
  // small to scan stays back.
  for (const std::string mail : {"Subject: tiny\r\n\r\nbody\r\n", "Subject: cr\r\n\rHIDDEN\r\n\r\n"}) {
    InProcess::Reset();
    Run(mail);
    EXPECT_EQ(InProcess::wholeMails, std::vector<std::string>{mail});
  }
  InProcess::Reset();
  Run("Subject: t\r\n\r\nb");
  EXPECT_TRUE(InProcess::wholeMails.empty());
  // A pass-through grayware action asks for no grayware.
  InProcess::Reset();
  m_settings.actionOnGrayware = 0;
  Run(Mail({{"a.bin", kPayload}}));
  ASSERT_EQ(InProcess::wholeOptions.size(), 1u);
  EXPECT_NE(InProcess::wholeOptions[0].find("-greyware-check=0"), std::string::npos) << InProcess::wholeOptions[0];
  // Without virus scanning there is none.
  InProcess::Reset();
  m_settings.virusScan = false;
  Run(Mail({{"a.bin", kPayload}}));
  EXPECT_TRUE(InProcess::wholeMails.empty());
}

// A mail kept whole (no MIME message made of it) is one object: its one
// request is the body's and the whole mail's, so its bytes go to the
// engines once, with the engines' own parsing and the direction's words,
// and its verdict is handled as the body's.
TEST_F(WholeMailScan, AMailKeptWholeGoesToTheEnginesOnce) {
  struct Case {
    const char* what;
    int verdict;
    HRESULT status;
    int action;
    int quarantineReason;  // -1: none
    std::vector<uint16_t> alerts;
  };
  const Case cases[] = {
      {"clean", 0, S_OK, kScanDeliver, -1, {}},
      {"infected", 1, S_OK, kScanStop, reason::kInfection, {100}},
      {"failed", 0, scanclient::NVCIP_S_SCAN_FAILED, kScanStop, reason::kScanFailure, {125}},
  };
  const mime::CMfcString raw("raw content that is no MIME message, HIDDEN inside");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    InProcess::Reset();
    m_wrapper = FakeWrapper();
    m_summary = MessageScanSummary();
    InProcess::verdict = c.verdict;
    InProcess::text = "Raw.Hidden";
    InProcess::status = c.status;
    // Were the whole-mail scan a request of its own, it would find more.
    InProcess::wholeVerdict = 1;
    InProcess::wholeText = "Whole.Only";
    MessageScanSettings scanSettings;
    scanSettings.settings = &m_settings;
    scanSettings.scanCall = &InProcess::Scan;
    NVMessageScanner scanner(nullptr, kInbound, &scanSettings, &m_summary, m_stop, nullptr, &m_wrapper);
    EXPECT_EQ(scanner.scanWhole(raw), c.action);
    EXPECT_TRUE(InProcess::wholeMails.empty());
    ASSERT_EQ(InProcess::contents, std::vector<std::string>{std::string(raw.data(), raw.length())});
    // The engines' own parsing, and the direction's grayware check.
    EXPECT_EQ(InProcess::options[0].rfind("-virus-heuristics=0 -max-nested-mime=0 -scan-mime=1 -scan-archive=1"
                                          " -greyware-check=1 ",
                                          0),
              0u)
        << InProcess::options[0];
    if (c.quarantineReason < 0) {
      EXPECT_TRUE(m_wrapper.quarantined.empty());
    } else {
      ASSERT_EQ(m_wrapper.quarantined.size(), 1u);
      EXPECT_EQ(m_wrapper.quarantined[0].reason, c.quarantineReason);
    }
    EXPECT_EQ(Alerts(), c.alerts);
  }
}

TEST_F(WholeMailScan, AFailedWholeMailScanIsNeverAPass) {
  // A failed scan stops the mail the walk found clean, kept in the
  // quarantine.
  InProcess::wholeStatus = scanclient::NVCIP_S_SCAN_FAILED;
  std::unique_ptr<NVMessageScanner> scanner;
  EXPECT_EQ(Run(Mail({{"a.bin", kPayload}}), {}, &scanner).action, kScanStop);
  ASSERT_EQ(m_wrapper.quarantined.size(), 1u);
  EXPECT_EQ(m_wrapper.quarantined[0].reason, reason::kScanFailure);
  EXPECT_EQ(InProcess::scanned.size(), 2u);
  EXPECT_EQ(Alerts(), std::vector<uint16_t>{125});
  // No server: the mail waits.
  InProcess::Reset();
  m_wrapper = FakeWrapper();
  InProcess::wholeStatus = scanclient::NVCIP_S_NOT_CONNECTED;
  MessageScanSettings quick;
  quick.rescan = {.MaxRescans = 0, .RescanWaitMs = 0, .MessageBudgetMs = 60000};
  EXPECT_EQ(Run(Mail({{"a.bin", kPayload}}), quick).action, kScanRetryLater);
  EXPECT_TRUE(m_wrapper.quarantined.empty());
}

}  // namespace
}  // namespace velmoran::smtpsink

// The engines' event callback: detection order, the 0x01 split, engine
// limits, spam data limits, the go-on question, database file events and
// error texts.
#include <gtest/gtest.h>

#include "lib/scan/protocol/scip_messages.h"
#include "platform/timers/clock.h"
#include "scan-server/engines/engine_files.h"
#include "scan-server/engines/scan_module.h"
#include "scan-server/engines/tests/engine_fixture.h"
#include "scan-server/scan/scan_request.h"
#include "standins/scanfw/containers/budget.h"

namespace nvavsd {
namespace {

using namespace scip;
using test::EngineFixture;

class EventsTest : public EngineFixture {
 protected:
  int32_t Send(uint16_t event, uint16_t code, uint32_t flags, const char* text) {
    EMX_REQUEST_CONTEXT ctx{&m_request, EMX_CONTEXT_SCAN};
    return emxCallback(event, code, flags, text, &ctx);
  }
  void SetUp() override {
    EngineFixture::SetUp();
    m_request.options().parse("-greyware-check=1 -report-spam-tests=1");
    m_request.setObjectName("/work/obj.bin");
    m_request.setEngineId(kEngineIdTervel);
  }
  FScanRequest m_request{NextScanRequestId()};
};

TEST_F(EventsTest, GreywareNeverReplacesAVirusButAVirusReplacesGreyware) {
  struct Step {
    uint32_t flags;
    const char* text;
  };
  const struct {
    std::vector<Step> steps;
    uint32_t result;
    const char* alert;
  } cases[] = {
      {{{EMX_DETECT_GREYWARE, "Adware.A"}, {0, "Virus.B"}}, NVAVS_SRC_INFECTED, "Virus.B"},
      {{{0, "Virus.B"}, {EMX_DETECT_GREYWARE, "Adware.A"}}, NVAVS_SRC_INFECTED, "Virus.B"},
      {{{EMX_DETECT_GREYWARE, "Adware.A"}}, NVAVS_SRC_GREYWARE, "Adware.A"},
      {{{0, "  NOT-A-VIRUS:Tool.X  "}}, NVAVS_SRC_INFECTED, "Tool.X"},
      {{{EMX_DETECT_EXTRA, "x\x01Name\x01" "Details"}}, NVAVS_SRC_INFECTED, "Name"},
      {{{EMX_DETECT_EXTRA, "Name"}}, NVAVS_SRC_INFECTED, "Name"},
      {{{0, "x\x01Name\x01" "Details"}}, NVAVS_SRC_INFECTED, "x\x01Name\x01" "Details"},
  };
  for (const auto& c : cases) {
    FScanRequest r(NextScanRequestId());
    r.options().parse("-greyware-check=1");
    r.setEngineId(kEngineIdTervel);
    EMX_REQUEST_CONTEXT ctx{&r, EMX_CONTEXT_SCAN};
    for (const Step& s : c.steps) EXPECT_EQ(emxCallback(EMX_EVENT_DETECTION, 0, s.flags, s.text, &ctx), 1);
    EXPECT_EQ(r.result(), c.result) << c.alert;
    EXPECT_EQ(r.alertText(), c.alert);
  }
  // Greyware with extra text joins them at the end of the virus scan.
  FScanRequest g(NextScanRequestId());
  g.options().parse("-greyware-check=1");
  EMX_REQUEST_CONTEXT ctx{&g, EMX_CONTEXT_SCAN};
  emxCallback(EMX_EVENT_DETECTION, 0, EMX_DETECT_GREYWARE | EMX_DETECT_EXTRA, "grey\x01" "Adware.Z\x01" "more text", &ctx);
  EXPECT_EQ(g.alertExtra(), "more text");
  g.finishVirusScan();
  EXPECT_EQ(g.alertText(), "Adware.Z more text");
  // A disinfection event.
  EXPECT_EQ(Send(EMX_EVENT_DETECTION, 1, 0, "Fixed.It"), 1);
  EXPECT_EQ(m_request.result(), NVAVS_SRC_DISINFECTED);
}

// An engine's own limit makes the request suspected with the unpacking
// budget's text for that limit (and stops the request's budget), unless an
// infection was found first; it is never a clean verdict.
TEST_F(EventsTest, AnEnginesLimitIsTheBudgetsSuspicion) {
  const struct {
    uint16_t code;
    const char* before;  // a detection first, or null
    uint32_t result;
    const char* alert;
    velmoran::containers::BudgetStop stop;
  } cases[] = {
      {EMX_LIMIT_SIZE, nullptr, NVAVS_SRC_SUSPECTED, "Too high compression ratio. Archive might be broken",
       velmoran::containers::BudgetStop::kMemberSize},
      {EMX_LIMIT_FILES, nullptr, NVAVS_SRC_SUSPECTED, "Exceeded maximum number of files in archive",
       velmoran::containers::BudgetStop::kMembers},
      {EMX_LIMIT_DEPTH, nullptr, NVAVS_SRC_SUSPECTED, "Exceeded maximum nesting level",
       velmoran::containers::BudgetStop::kDepth},
      {EMX_LIMIT_SIZE, "Virus.B", NVAVS_SRC_INFECTED, "Virus.B", velmoran::containers::BudgetStop::kMemberSize},
  };
  for (const auto& c : cases) {
    FScanRequest r(NextScanRequestId());
    r.setEngineId(kEngineIdTervel);
    velmoran::containers::ScanBudget budget;
    RequestBudgetScope scope(budget);
    EMX_REQUEST_CONTEXT ctx{&r, EMX_CONTEXT_SCAN};
    if (c.before) emxCallback(EMX_EVENT_DETECTION, 0, 0, c.before, &ctx);
    EXPECT_EQ(emxCallback(EMX_EVENT_LIMIT, c.code, 0, "Heuristics.Limits.Exceeded.X", &ctx), 1);
    EXPECT_EQ(r.result(), c.result) << c.code;
    EXPECT_EQ(r.alertText(), c.alert);
    EXPECT_EQ(budget.Stopped(), c.stop);
  }
}

TEST_F(EventsTest, SpamEngineDetectionsAndOtherEnginesSpamDataChangeNothing) {
  EXPECT_EQ(Send(EMX_EVENT_SPAM, EMX_SPAM_LEVEL, 0, "7"), 1);  // not the spam engine
  EXPECT_EQ(m_request.spamLevel(), -1);
  m_request.setEngineId(kEngineIdSpamScanner);
  EXPECT_EQ(Send(EMX_EVENT_DETECTION, 0, 0, "Spam.Virus"), 1);
  EXPECT_EQ(m_request.result(), kScanResultNotSet);
  for (const char* level : {"2", "5", "3"}) Send(EMX_EVENT_SPAM, EMX_SPAM_LEVEL, 0, level);
  EXPECT_EQ(m_request.spamLevel(), 5);
  EXPECT_EQ(Send(EMX_EVENT_SPAM, EMX_SPAM_LEVEL, 0, nullptr), 1);
}

TEST_F(EventsTest, SpamTestNamesAreBoundedAndPrintable) {
  m_request.setEngineId(kEngineIdSpamScanner);
  std::string ok769(769, 'a');
  std::string long770(770, 'b');
  Send(EMX_EVENT_SPAM, EMX_SPAM_TESTS, 0, long770.c_str());
  Send(EMX_EVENT_SPAM, EMX_SPAM_TESTS, 0, "tab\there");
  Send(EMX_EVENT_SPAM, EMX_SPAM_TESTS, 0, "high\x7F");
  Send(EMX_EVENT_SPAM, EMX_SPAM_TESTS, 0, "caf\xC3\xA9");
  EXPECT_EQ(m_request.spamTests(), "");
  Send(EMX_EVENT_SPAM, EMX_SPAM_TESTS, 0, ok769.c_str());
  Send(EMX_EVENT_SPAM, EMX_SPAM_TESTS, 0, "second test");
  EXPECT_EQ(m_request.spamTests(), ok769 + ",second test");
  // Without report-spam-tests nothing is kept.
  FScanRequest quiet(NextScanRequestId());
  quiet.setEngineId(kEngineIdSpamScanner);
  EMX_REQUEST_CONTEXT ctx{&quiet, EMX_CONTEXT_SCAN};
  emxCallback(EMX_EVENT_SPAM, EMX_SPAM_TESTS, 0, "t", &ctx);
  EXPECT_EQ(quiet.spamTests(), "");
}

TEST_F(EventsTest, GoOnQuestionStopsDroppedAndLateRequests) {
  EXPECT_EQ(emxCallback(EMX_EVENT_CONTINUE, 0, 0, nullptr, nullptr), 1);
  m_request.setTimeout(60);
  EXPECT_EQ(Send(EMX_EVENT_CONTINUE, 0, 0, nullptr), 0);
  {
    plat::TestClock clock;
    m_request.setTimeout(1);
    clock.SetWall(plat::WallNow() + std::chrono::seconds(5));
    EXPECT_EQ(Send(EMX_EVENT_CONTINUE, 0, 0, nullptr), 1);
    EXPECT_EQ(m_request.result(), NVAVS_SRC_TIMEOUT);
  }
  FScanRequest dropped(NextScanRequestId());
  dropped.setTimeout(60);
  dropped.setDropped(true);
  EMX_REQUEST_CONTEXT ctx{&dropped, EMX_CONTEXT_SCAN};
  EXPECT_EQ(emxCallback(EMX_EVENT_CONTINUE, 0, 0, nullptr, &ctx), 1);
}

TEST_F(EventsTest, ContextsThatNameNoRequestAreLeftAlone) {
  EMX_REQUEST_CONTEXT wrongKind{&m_request, EMX_CONTEXT_VALIDATE + 1};
  EMX_REQUEST_CONTEXT nullRequest{nullptr, EMX_CONTEXT_SCAN};
  void* contexts[] = {nullptr, reinterpret_cast<void*>(4096), &wrongKind, &nullRequest};
  for (void* c : contexts) {
    EXPECT_EQ(emxCallback(EMX_EVENT_DETECTION, 0, 0, "V", c), 1);
    EXPECT_EQ(emxCallback(EMX_EVENT_ERROR, 8, 0, nullptr, c), 0);
  }
  EXPECT_EQ(m_request.result(), kScanResultNotSet);
  EXPECT_FALSE(m_request.scanFailed());
  EXPECT_EQ(emxCallback(EMX_EVENT_INNER_OBJECT, 0, 0, nullptr, nullptr), 1);
  EXPECT_EQ(emxCallback(EMX_EVENT_INNER_DATA, 1, 3, "abc", nullptr), 1);
}

// The bytes of an inner object no scan asked for reach no engine: the
// engine is told to stop, and the request fails rather than pass them over.
TEST_F(EventsTest, InnerObjectBytesOutsideAnUnpackingScanFailTheRequest) {
  EMX_REQUEST_CONTEXT ctx{&m_request, EMX_CONTEXT_SCAN};
  EXPECT_EQ(emxCallback(EMX_EVENT_INNER_DATA, 1, 3, "abc", &ctx), 1);
  EXPECT_TRUE(m_request.scanFailed());
  EXPECT_FALSE(m_request.errorText().empty());
}

struct FixedErrorFramework : IFileFramework {
  bool initialize(const FMFILEIO_TABLE&) override { return true; }
  bool setOption(uint32_t, int64_t) override { return true; }
  void terminate() override {}
  int32_t open(int32_t, const char*, uint32_t, uint32_t, uint32_t*) override { return 0; }
  bool close(int32_t) override { return false; }
  int64_t seek(int32_t, int64_t, int32_t) override { return -1; }
  bool position(int32_t, int64_t*) override { return false; }
  bool read(int32_t, void*, uint32_t, uint32_t*) override { return false; }
  bool write(int32_t, const void*, uint32_t, uint32_t*) override { return false; }
  bool size(int32_t, int64_t*) override { return false; }
  bool setSize(int32_t, int64_t) override { return false; }
  uint32_t lastError() override { return error; }
  uint32_t extendedError() override { return extended; }
  void clearError() override {}
  int32_t firstMember(int32_t, FM_MEMBER_INFO*) override { return 0; }
  bool nextMember(int32_t, FM_MEMBER_INFO*) override { return false; }
  bool endMembers(int32_t) override { return false; }
  bool objectInfo(int32_t, uint32_t*) override { return false; }
  bool query(int32_t, uint32_t, void*) override { return false; }
  uint32_t error = 0, extended = 0;
};

TEST_F(EventsTest, ErrorTexts) {
  FixedErrorFramework fm;
  SetFileFramework(&fm);
  struct Case {
    uint16_t event, code;
    const char* message;
    const char* object;
    uint32_t fmError, fmExtended;
    const char* text;
  } cases[] = {
      {3, 0, nullptr, "/w/a.doc", 0, 0, "Norvane Tervel returned EMX error 0 (Internal error)."},
      {3, 21, nullptr, "/w/a.doc", 0, 0, "Norvane Tervel returned EMX error 21 (Internal error)."},
      {3, 9, nullptr, "/w/a.doc", 23, 77,
       "File '/w/a.doc' cannot be processed due to error: FM API error 23. The file is encrypted. Extended error code: "
       "77."},
      {3, 10, nullptr, "*12*.doc", 6, 5,
       "File cannot be processed due to error: FM API error 6. File I/O error. Extended error code: 5."},
      {3, 12, nullptr, "/w/a.doc", 6, 5, "Norvane Tervel returned EMX error 12 (EMXERROR_SECTORREAD)."},
      {3, 4, "no memory", "/w/a.doc", 0, 0,
       "Norvane Tervel returned EMX error 4 (EMXERROR_NOMEM) on scanning /w/a.doc, message: no memory."},
      {3, 4, "no memory", "*3*.doc", 0, 0,
       "Norvane Tervel returned EMX error 4 (EMXERROR_NOMEM) on scanning, message: no memory."},
      {42, 0, nullptr, "/w/a.doc", 0, 0,
       "Norvane Tervel returned EMX error 1 (EMXERROR_UNKNOWN) on scanning /w/a.doc, message: invalid event."},
  };
  for (const Case& c : cases) {
    FScanRequest r(NextScanRequestId());
    r.setEngineId(kEngineIdTervel);
    r.setObjectName(c.object);
    fm.error = c.fmError;
    fm.extended = c.fmExtended;
    EMX_REQUEST_CONTEXT ctx{&r, EMX_CONTEXT_SCAN};
    EXPECT_EQ(emxCallback(c.event, c.code, 0, c.message, &ctx), 0);
    EXPECT_TRUE(r.scanFailed());
    EXPECT_EQ(r.errorText(), c.text);
  }
  SetFileFramework(nullptr);
  // Engine names come from the settings.
  EngineSettings s;
  s.engines[kEngineIdTervel].name = "Site Engine";
  SetEngineSettings(s);
  EXPECT_EQ(Send(EMX_EVENT_ERROR, 1, 0, nullptr), 0);
  EXPECT_EQ(m_request.errorText(), "Site Engine returned EMX error 1 (EMXERROR_UNKNOWN).");
  // Database errors raise their alerts; a missing message becomes a blank.
  Send(EMX_EVENT_ERROR, EMXERROR_NODBFILE, 0, nullptr);
  ASSERT_EQ(AlertsOf(300).size(), 1u);
  EXPECT_EQ(AlertsOf(300)[0].args[0], " ");
}

TEST_F(EventsTest, DatabaseFileEvents) {
  EXPECT_EQ(emxCallback(EMX_EVENT_DBFILE, EMX_DBFILE_MISSING, 0, "main.cvd", nullptr), 1);
  EXPECT_EQ(emxCallback(EMX_EVENT_DBFILE, 279, 0, "daily.cvd", nullptr), 1);
  EXPECT_EQ(emxCallback(EMX_EVENT_DBFILE, EMX_DBFILE_NEW, 0, "new.cvd", nullptr), 1);
  ASSERT_EQ(AlertsOf(300).size(), 1u);
  EXPECT_EQ(AlertsOf(300)[0].args[0], "main.cvd");
  ASSERT_EQ(AlertsOf(301).size(), 1u);
  EXPECT_EQ(AlertsOf(301)[0].args[0], "daily.cvd");

  struct Seen {
    std::string name;
    uint16_t status = 0;
    uint32_t date = 0;
  } seen;
  EMX_VALIDATION_BLOCK block{[](void* module, uint32_t*, const char* name, uint16_t status, uint32_t date) {
                               auto* s = static_cast<Seen*>(module);
                               s->name = name;
                               s->status = status;
                               s->date = date;
                             },
                             &seen, nullptr};
  EMX_VALIDATION_CONTEXT ctx{&block, EMX_CONTEXT_VALIDATE};
  EXPECT_EQ(emxCallback(EMX_EVENT_DBFILE, 277, EMX_PACK_DATE(2026, 12, 1), "bad.ndb", &ctx), 1);
  EXPECT_EQ(seen.name, "bad.ndb");
  EXPECT_EQ(seen.status, 277);
  EXPECT_EQ(seen.date, EMX_PACK_DATE(2026, 12, 1));
  EXPECT_EQ(AlertsOf(301).size(), 1u);  // a validation's file goes to the validation
}

}  // namespace
}  // namespace nvavsd

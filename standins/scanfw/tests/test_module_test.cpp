// The scripted test engine module, driven by the test host with scripts
// written per test.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "standins/scanfw/signatures.h"
#include "standins/scanfw/host/emx_host.h"
#include "tests/support/temp_root.h"

namespace fs = std::filesystem;

namespace scanfw::test {
namespace {

class TestModule : public ::testing::Test {
 protected:
  void SetUp() override {
    m_script = m_root / "engine.script";
    setenv("VELMORAN_TESTEMX_SCRIPT", m_script.c_str(), 1);
  }
  void TearDown() override { unsetenv("VELMORAN_TESTEMX_SCRIPT"); }

  void Script(const std::string& text) {
    std::ofstream out(m_script, std::ios::binary | std::ios::trunc);
    out << text;
  }

  // Loads `module`, probes its version and initialises it.
  void Start(const std::string& text, const char* module = SCANFW_TESTEMX) {
    Script(text);
    ASSERT_TRUE(m_host.Load(module));
    EMX_MODULE_INFO info{};
    ASSERT_NE(m_host.ProbeVersion(&info), 0u);
    ASSERT_EQ(m_host.entry().initialize(), 1);
  }

  velmoran::test::TempRoot m_root;
  fs::path m_script;
  EmxHost m_host;
};

TEST_F(TestModule, AnswersOnlyTheChosenVersions) {
  Script("versions 1.12 1.10\nengine-id 40001\nname \"Scripted\"\nvendor \"Quillet\"\nversion 3.4.5\n"
         "db-date 2026-11-30\ndb-version 7.8.9000\n");
  ASSERT_TRUE(m_host.Load(SCANFW_TESTEMX));
  EMX_MODULE_INFO info;
  std::memset(&info, 0xCD, sizeof(info));
  EXPECT_EQ(m_host.ProbeVersion(&info), EMX_VERSION_1_12);
  EXPECT_EQ(info.wSize, EMX_MODULE_INFO_SIZE_OLD);
  EXPECT_EQ(info.wModuleId, 40001);
  EXPECT_STREQ(info.szName, "Scripted");
  EXPECT_STREQ(info.szVendor, "Quillet");
  EXPECT_EQ(info.wVersionMajor, 3);
  EXPECT_EQ(info.wVersionBuild, 5);
  EXPECT_EQ(info.wDbYear, 2026);
  EXPECT_EQ(info.bDbMonth, 11);
  EXPECT_EQ(info.bDbDay, 30);
  EXPECT_EQ(info.dwDbVersionBuild, 0xCDCDCDCDu);  // the 136-byte part stays untouched

  Script("versions 1.18\ndb-version 7.8.9000\n");
  EXPECT_EQ(m_host.ProbeVersion(&info), EMX_VERSION_1_18);
  EXPECT_EQ(info.wSize, EMX_MODULE_INFO_SIZE);
  EXPECT_EQ(info.wDbVersionMajor, 7);
  EXPECT_EQ(info.dwDbVersionBuild, 9000u);

  Script("versions 1.18\nbogus directive\n");  // a broken script answers nothing
  EXPECT_EQ(m_host.ProbeVersion(&info), 0u);
}

TEST_F(TestModule, BuildVariantsExportWhatTheyPromise) {
  struct Case {
    const char* module;
    bool plainNames, scanFileEx, status;
  } cases[] = {
      {SCANFW_TESTEMX, true, true, true},
      {SCANFW_TESTEMX_U, false, true, true},
      {SCANFW_TESTEMX_NOEX, true, false, true},
      {SCANFW_TESTEMX_NOSTATUS, true, true, false},
  };
  for (const Case& c : cases) {
    EmxHost host;
    ASSERT_TRUE(host.Load(c.module)) << c.module;
    EXPECT_EQ(host.ExportsExactly("EMX_Initialize"), c.plainNames) << c.module;
    EXPECT_EQ(host.ExportsExactly("_EMX_Initialize"), !c.plainNames) << c.module;
    EXPECT_EQ(host.entry().scanFileEx != nullptr, c.scanFileEx) << c.module;
    EXPECT_EQ(host.entry().checkFileInWhiteList != nullptr, c.scanFileEx) << c.module;
    std::vector<std::string> missing = host.MissingRequired();
    EXPECT_EQ(missing, c.status ? std::vector<std::string>{}
                                : std::vector<std::string>{EMX_NAME_ReportScanningStatus})
        << c.module;
  }
}

TEST_F(TestModule, UnderscoreExportsWorkThroughTheFallback) {
  Start("on contains VIRUS detect Found.It\n", SCANFW_TESTEMX_U);
  m_host.PutObject("*1", "a VIRUS here");
  EXPECT_EQ(m_host.Scan("*1"), 1);
  ASSERT_EQ(m_host.EventsOf(EMX_EVENT_DETECTION).size(), 1u);
  EXPECT_EQ(m_host.EventsOf(EMX_EVENT_DETECTION)[0].text, "Found.It");
}

TEST_F(TestModule, DisinfectsTheTestFileInPlaceOnlyWhenCleaning) {
  Start("on testfile disinfect Test.File\n");
  const std::string dirty = "head-" + StandardTestFile() + "-tail";
  m_host.PutObject("*obj", dirty);

  EXPECT_EQ(m_host.Scan("*obj", 0), 1);
  auto hits = m_host.EventsOf(EMX_EVENT_DETECTION);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].code, EMX_ACTION_NONE);
  EXPECT_EQ(m_host.Object("*obj"), dirty);

  m_host.ClearEvents();
  EXPECT_EQ(m_host.ScanEx("*obj", 1), 1);
  hits = m_host.EventsOf(EMX_EVENT_DETECTION);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].code, EMX_ACTION_DISINFECTED);
  EXPECT_EQ(m_host.Object("*obj"), "head--tail");
  EXPECT_EQ(m_host.OpenHandles(), 0u);

  // Once cleaned, the next pass finds nothing.
  m_host.ClearEvents();
  EXPECT_EQ(m_host.Scan("*obj", 1), 1);
  EXPECT_TRUE(m_host.EventsOf(EMX_EVENT_DETECTION).empty());
}

TEST_F(TestModule, ScriptedEventsReachTheHost) {
  Start("on contains GREY+ greyware \"Adware.Thing\" \"more about it\"\n"
        "on contains PLAINGREY greyware Riskware.Plain\n"
        "on contains ERR error 8 \"cannot go on\"\n"
        "on contains ERRNOTEXT error 21\n"
        "on contains SPAM spam-level 7\n"
        "on contains SPAM spam-tests \"RULE_A,RULE_B\"\n"
        "on contains ODD event 9 1 2 \"odd\"\n"
        "on settings /sender= detect Settings.Seen\n");
  struct Case {
    const char* content;
    const char* settings;
    int32_t result;
    std::vector<RecordedEvent> events;
  } cases[] = {
      {"GREY+", nullptr, 1, {{1, 0, 0x108, std::string("grey\x01" "Adware.Thing\x01more about it"), true}}},
      {"PLAINGREY", nullptr, 1, {{1, 0, 0x8, "Riskware.Plain", true}}},
      {"ERR", nullptr, 0, {{3, 8, 0, "cannot go on", true}}},
      {"ERRNOTEXT", nullptr, 0, {{3, 8, 0, "cannot go on", true}, {3, 21, 0, "", false}}},
      {"SPAM", nullptr, 1, {{6, 1, 0, "7", true}, {6, 2, 0, "RULE_A,RULE_B", true}}},
      {"ODD", nullptr, 1, {{9, 1, 2, "odd", true}}},
      {"clean", "/sender=\"x\"", 1, {{1, 0, 0, "Settings.Seen", true}}},
      {"clean", nullptr, 1, {}},
  };
  for (const Case& c : cases) {
    m_host.ClearEvents();
    m_host.PutObject("*o", c.content);
    EXPECT_EQ(m_host.ScanEx("*o", 0, c.settings), c.result) << c.content;
    const auto& got = m_host.events();
    ASSERT_EQ(got.size(), c.events.size()) << c.content;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].event, c.events[i].event) << c.content;
      EXPECT_EQ(got[i].code, c.events[i].code) << c.content;
      EXPECT_EQ(got[i].flags, c.events[i].flags) << c.content;
      EXPECT_EQ(got[i].text, c.events[i].text) << c.content;
      EXPECT_EQ(got[i].hasText, c.events[i].hasText) << c.content;
      EXPECT_EQ(got[i].context, m_host.context());
    }
  }
}

TEST_F(TestModule, ThrowsWithAndWithoutText) {
  Start("on contains BOOM throw \"engine exploded\"\non contains BANG throw\n");
  m_host.PutObject("*a", "BOOM");
  try {
    m_host.Scan("*a");
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "engine exploded");
  }
  m_host.PutObject("*b", "BANG");
  EXPECT_ANY_THROW(m_host.Scan("*b"));
  // Initialisation and termination can fail or throw as well.
  Script("initialize 0\nuninitialize throw\n");
  EXPECT_EQ(m_host.entry().initialize(), 0);
  EXPECT_ANY_THROW(m_host.entry().uninitialize());
  Script("initialize throw\n");
  EXPECT_ANY_THROW(m_host.entry().initialize());
}

TEST_F(TestModule, HangsUntilTheServerSaysStop) {
  Start("on any hang\n");
  m_host.StopAfterQueries(3);
  m_host.PutObject("*h", "x");
  EXPECT_EQ(m_host.Scan("*h"), 0);
  EXPECT_EQ(m_host.Queries(), 4);
  EXPECT_EQ(m_host.OpenHandles(), 0u);
}

TEST_F(TestModule, WhitelistAndStatusAnswers) {
  Start("whitelist contains TRUSTED\nscanning-status 0\nreload 0\n");
  m_host.PutObject("*w", "a TRUSTED object");
  m_host.PutObject("*n", "another object");
  EXPECT_EQ(m_host.entry().checkFileInWhiteList("*w", 0, 1, 0), 1);
  EXPECT_EQ(m_host.entry().checkFileInWhiteList("*n", 0, 1, 0), 0);
  EXPECT_EQ(m_host.entry().checkFileInWhiteList("*missing", 0, 1, 0), 0);
  EXPECT_EQ(m_host.entry().reportScanningStatus(), 0);
  EXPECT_EQ(m_host.entry().reloadDatabases(), 0);
  EXPECT_EQ(m_host.OpenHandles(), 0u);
}

TEST_F(TestModule, ValidationReportsTheScriptedFiles) {
  Start("dbfile main.db 16 2026-12-01\ndbfile old.db 18\ndbfile gone.db 276\nvalidate 0\n");
  EXPECT_EQ(m_host.Validate("/some/update"), 0);
  ASSERT_EQ(m_host.validated().size(), 3u);
  EXPECT_EQ(m_host.validated()[0].name, "main.db");
  EXPECT_EQ(m_host.validated()[0].date, EMX_PACK_DATE(2026u, 12u, 1u));
  EXPECT_EQ(m_host.validated()[1].status, EMX_DBFILE_DELETE);
  EXPECT_EQ(m_host.validated()[2].status, EMX_DBFILE_MISSING);
}

TEST_F(TestModule, CallsAreLoggedAndTheScriptIsReadAgainOnInitialize) {
  const fs::path log = m_root / "calls.log";
  Start("log \"" + log.string() + "\"\n");
  m_host.entry().customSettings("/x");
  m_host.entry().autoReloadOff();
  m_host.entry().autoReloadOn();
  Script("log \"" + log.string() + "\"\non any detect Now.Detected\n");
  m_host.PutObject("*o", "x");
  EXPECT_EQ(m_host.Scan("*o"), 1);
  EXPECT_TRUE(m_host.EventsOf(EMX_EVENT_DETECTION).empty());  // not yet read again
  EXPECT_EQ(m_host.entry().initialize(), 1);
  EXPECT_EQ(m_host.Scan("*o"), 1);
  EXPECT_EQ(m_host.EventsOf(EMX_EVENT_DETECTION).size(), 1u);

  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text,
            "EMX_GetModuleInformation\nEMX_Initialize\nEMX_CustomSettings /x\nEMX_AutoReloadOff\n"
            "EMX_AutoReloadOn\nEMX_ScanFile\nEMX_Initialize\nEMX_ScanFile\n");
}

}  // namespace
}  // namespace scanfw::test

// Engine modules with the scripted test module: version probe and info
// records, exports, loading failures, malfunction handling and reload, the
// engine loop with its exclusion, malfunction and cleaning rules.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "lib/scan/protocol/scip_messages.h"
#include "platform/registry/registry.h"
#include "scan-server/engines/engine_files.h"
#include "scan-server/engines/file_scan.h"
#include "scan-server/engines/scan_engines.h"
#include "scan-server/engines/tests/engine_fixture.h"
#include "scan-server/scan/scan_request.h"
#include "standins/scanfw/signatures.h"

namespace nvavsd {
namespace {

using namespace scip;
using test::EngineFixture;

int CountLines(const std::string& path, const std::string& text) {
  std::ifstream in(path);
  int n = 0;
  for (std::string line; std::getline(in, line);)
    if (line == text) ++n;
  return n;
}

// A request over an in-memory object, ready for the engine loop.
struct MemoryRequest {
  FMemoryDataSource source;
  FMemoryObject object;
  FScanRequest request{NextScanRequestId()};
  MemoryRequest(const std::string& content, const std::string& name) : source(content), object(source, name) {
    request.setObjectName(object.pseudoName());
    request.setTimeout(600);
  }
};

class ScanModuleTest : public EngineFixture {};

TEST_F(ScanModuleTest, OldModuleGetsTheShortInformationRecord) {
  std::string path = Install(SCANFW_TESTEMX, "old.so", "versions 1.12\nname \"Old\"\ndb-version 4.5.6\n");
  FScanModule m(path, 10010, "Old engine");
  ASSERT_EQ(m.load(true), 1);
  EXPECT_EQ(m.emxVersion(), EMX_VERSION_1_12);
  EXPECT_EQ(m.moduleInfo().wSize, EMX_MODULE_INFO_SIZE_OLD);
  ASSERT_EQ(m.initialize(true), 1);
  EMX_MODULE_INFO info = m.moduleInfo();
  EXPECT_EQ(info.wSize, EMX_MODULE_INFO_SIZE_OLD);
  EXPECT_STREQ(info.szName, "Old");
  EXPECT_EQ(info.wDbVersionMajor, 0);  // nothing past the old record
  EXPECT_EQ(info.dwDbVersionBuild, 0u);

  std::string newer = Install(SCANFW_TESTEMX, "new.so", "db-version 4.5.6\nversion 2.3.4\n");
  FScanModule n(newer, 10010, "New engine");
  ASSERT_EQ(n.load(true), 1);
  ASSERT_EQ(n.initialize(true), 1);
  EXPECT_EQ(n.emxVersion(), EMX_VERSION_1_18);
  EXPECT_EQ(n.moduleInfo().wSize, EMX_MODULE_INFO_SIZE);
  EXPECT_EQ(n.moduleInfo().dwDbVersionBuild, 6u);
  EXPECT_EQ(n.versionText(), "2.3.4");
}

TEST_F(ScanModuleTest, UnderscoreExportsAreFoundAndWorkingModuleScans) {
  std::string path = Install(SCANFW_TESTEMX_U, "under.so", "on testfile detect Found.Test\n");
  FScanModule m(path, 10010, "Underscore");
  ASSERT_EQ(m.load(true), 1);
  ASSERT_EQ(m.initialize(true), 1);
  EXPECT_NE(m.entries().scanFileEx, nullptr);
  EXPECT_NE(m.entries().checkFileInWhiteList, nullptr);
  EXPECT_TRUE(m.getReportedScanningStatus(true));
  MemoryRequest r("xx" + scanfw::StandardTestFile(), "a.com");
  EXPECT_TRUE(m.scanFile(r.object.pseudoName().c_str(), 0, &r.request, 0, nullptr));
  EXPECT_EQ(r.request.result(), NVAVS_SRC_INFECTED);
  EXPECT_EQ(r.request.alertText(), "Found.Test");
  EXPECT_EQ(r.request.engineId(), 10010);
}

TEST_F(ScanModuleTest, MissingExportRaisesAlert150AndLeavesTheEngineFailed) {
  Install(SCANFW_TESTEMX_NOSTATUS, "libnvepx32.so");
  ASSERT_EQ(load_emx_scanners(Config("h")), 0);
  auto a = AlertsOf(150);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].severity, 3u);
  ASSERT_EQ(a[0].args.size(), 3u);
  EXPECT_EQ(a[0].args[0], "Norvane Tervel");
  EXPECT_EQ(a[0].args[1], (m_dir / "libnvepx32.so").string());
  EXPECT_NE(a[0].args[2].find("EMX_ReportScanningStatus"), std::string::npos);
  EXPECT_NE(a[0].args[2].find(a[0].args[1]), std::string::npos);  // "%1" filled in
  EXPECT_EQ(AlertsOf(205).size(), 1u);  // no engine works
  ASSERT_EQ(g_theScanners.size(), 1u);
  EXPECT_EQ(g_theScanners.modules().front()->status(), kEngineStatusMalfunction);
}

TEST_F(ScanModuleTest, MissingTervelOnFirstStartIsQuiet) {
  EngineLoadConfig c = Config("h");
  c.statisticsStartTime = 0;
  bool noEngines = false;
  c.setNoEngines = [&](bool on) { noEngines = on; };
  ASSERT_EQ(load_emx_scanners(c), 0);
  EXPECT_TRUE(AlertsOf(150).empty());
  EXPECT_TRUE(noEngines);
  unload_emx_scanners();
  ASSERT_EQ(load_emx_scanners(Config("h")), 0);
  EXPECT_EQ(AlertsOf(150).size(), 1u);
}

TEST_F(ScanModuleTest, EngineSelectionAndPriorityOrder) {
  Install(SCANFW_TESTEMX, "libnvepx32.so", "engine-id 10010\n");
  Install(SCANFW_TESTEMX, "libnvdvx.so", "name Duovex\n");
  struct Case {
    const char* letters;
    int32_t tervelPriority, duovexPriority;
    std::vector<int32_t> order;
  } cases[] = {
      {"", 200, 50, {10010, 70001}},
      {"g", 200, 50, {70001}},
      {"hx", 200, 50, {10010}},
      {"", 100, 100, {70001, 10010}},  // equal: the later one first
      {"", 10, 90, {70001, 10010}},
  };
  for (const Case& c : cases) {
    EngineSettings s;
    s.engines[10010].priority = c.tervelPriority;
    s.engines[70001].priority = c.duovexPriority;
    SetEngineSettings(s);
    ASSERT_EQ(load_emx_scanners(Config(c.letters)), 0);
    std::vector<int32_t> order;
    for (auto& m : g_theScanners.modules()) {
      order.push_back(m->engineId());
      EXPECT_EQ(m->status(), kEngineStatusWorking) << m->engineId();
    }
    EXPECT_TRUE(AlertsOf(150).empty());
    EXPECT_EQ(order, c.order) << c.letters << " " << c.tervelPriority << "/" << c.duovexPriority;
    unload_emx_scanners();
  }
}

TEST_F(ScanModuleTest, ThrowMarksMalfunctionQuarantinesAlertsAndReloadsOnce) {
  std::string log = (m_root / "calls.log").string();
  Install(SCANFW_TESTEMX, "libnvepx32.so", "log " + log + "\non contains BOOM throw \"engine blew up\"\n");
  ASSERT_EQ(load_emx_scanners(Config("h")), 0);
  FScanModule* m = g_theScanners.find(10010);
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(m->status(), kEngineStatusWorking);
  EXPECT_EQ(CountLines(log, "EMX_Initialize"), 1);

  MemoryRequest r("xxBOOMxx", "mail.eml");
  EXPECT_FALSE(scan_file_for_viruses(&r.request));
  m->joinReload();
  EXPECT_EQ(r.request.result(), NVAVS_SRC_FAILED);
  EXPECT_EQ(r.request.alertText(), "Scan failed");
  EXPECT_NE(r.request.errorText().find("Exception has occurred on scanning"), std::string::npos);
  auto a600 = AlertsOf(600);
  ASSERT_EQ(a600.size(), 1u);
  EXPECT_EQ(a600[0].severity, 4u);
  EXPECT_NE(a600[0].args[0].find("engine blew up"), std::string::npos);
  EXPECT_NE(a600[0].args[0].find("Norvane Tervel on scanning '"), std::string::npos);
  ASSERT_EQ(Quarantined().size(), 1u);
  EXPECT_EQ(Quarantined()[0], r.object.pseudoName() + "|Caused system exception on scanning");
  // One background reload: unloaded (40), loaded again and working (30).
  EXPECT_EQ(AlertsOf(40).size(), 1u);
  EXPECT_EQ(AlertsOf(30).size(), 1u);
  EXPECT_EQ(CountLines(log, "EMX_Initialize"), 2);
  EXPECT_EQ(m->status(), kEngineStatusWorking);

  // The reloaded module scans again.
  MemoryRequest clean("nothing here", "ok.txt");
  EXPECT_TRUE(scan_file_for_viruses(&clean.request));
  EXPECT_EQ(clean.request.result(), NVAVS_SRC_CLEAN);
  EXPECT_EQ(clean.request.virusCheckKeyword(), "virus-check=Clean");
}

TEST_F(ScanModuleTest, SecondReloadRequestWhileOneRunsReturnsAtOnce) {
  std::string path = Install(SCANFW_TESTEMX, "r.so", "");
  FScanModule m(path, 10010, "Reloading");
  ASSERT_EQ(m.load(true), 1);
  ASSERT_EQ(m.initialize(true), 1);
  std::unique_lock<std::shared_mutex>* none = nullptr;
  (void)none;
  // Hold a scan-side read lock by scanning from another thread would race;
  // instead start a reload and ask again before joining it.
  EXPECT_EQ(m.reload(false), 1);
  EXPECT_EQ(m.reload(false), 1);
  m.joinReload();
  EXPECT_FALSE(m.isReloading());
  EXPECT_LE(AlertsOf(40).size(), 2u);
  EXPECT_GE(AlertsOf(40).size(), 1u);
  EXPECT_EQ(m.reload(true), 1);  // waits and reports a working module
}

TEST_F(ScanModuleTest, ExcludedExtensionsDecideWhatEachEngineSees) {
  const struct {
    const char* name;
    const char* words;
    bool excluded;
  } cases[] = {
      {"setup.exe", "EXE DLL", true},   {"SETUP.EXE", "exe", true},    {"lib.dll", "EXE DLL", true},
      {"README", "EXE DLL", false},     {"README", "EXE *", true},     {"README", "EXE .", true},
      {"a.exe.txt", "EXE", false},      {"dir.x\\file", "x", false},   {"a.docx", "doc?", true},
      {"a.doc", "d*", true},            {"a.txt", "", false},          {"x/y/a.EXE", "  exe  ", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsExtensionExcluded(c.name, c.words), c.excluded) << c.name << " / " << c.words;
}

TEST_F(ScanModuleTest, EngineLoopSafeFileTypeOnlyWhenWorkingEnginesExcludeIt) {
  Install(SCANFW_TESTEMX, "libnvepx32.so", "on any detect Always.Found\n");
  EngineSettings s;
  s.engines[10010].excludedExtensions = "EXE DLL";
  s.engines[10010].priority = 200;
  SetEngineSettings(s);
  ASSERT_EQ(load_emx_scanners(Config("h")), 0);

  MemoryRequest exe("whatever", "setup.exe");
  EXPECT_TRUE(scan_file_for_viruses(&exe.request));
  EXPECT_EQ(exe.request.result(), NVAVS_SRC_CLEAN);
  EXPECT_EQ(exe.request.alertText(), "No scanning required. Safe file type");

  MemoryRequest readme("whatever", "README");
  EXPECT_TRUE(scan_file_for_viruses(&readme.request));
  EXPECT_EQ(readme.request.result(), NVAVS_SRC_INFECTED);
  EXPECT_EQ(readme.request.alertText(), "Always.Found");

  // Malfunctioning engines that are skipped leave no engine at all: that is
  // no verdict, never a safe file.
  g_theScanners.find(10010)->setStatus(kEngineStatusMalfunction);
  s.actionOnEngineMalfunction = 1;
  SetEngineSettings(s);
  MemoryRequest none("whatever", "setup.exe");
  EXPECT_FALSE(scan_file_for_viruses(&none.request));
  EXPECT_EQ(none.request.alertText(), "No scanning engines available");
  EXPECT_EQ(none.request.result(), NVAVS_SRC_FAILED);

  s.actionOnEngineMalfunction = 0;
  SetEngineSettings(s);
  MemoryRequest fail("whatever", "README");
  EXPECT_FALSE(scan_file_for_viruses(&fail.request));
  EXPECT_EQ(fail.request.alertText(), "One of scan engines malfunctions");
}

TEST_F(ScanModuleTest, CleaningRestartsTheListAndTheLastPassOnlyLooks) {
  std::string log = (m_root / "clean.log").string();
  Install(SCANFW_TESTEMX, "libnvepx32.so", "log " + log + "\non any disinfect Cleaned.Thing\n");
  ASSERT_EQ(load_emx_scanners(Config("h")), 0);
  MemoryRequest r("content", "x.doc");
  r.request.setCleaning(1);
  EXPECT_TRUE(scan_file_for_viruses(&r.request));
  // Four cleaning passes restart the list; the fifth, without cleaning, still
  // finds it.
  EXPECT_EQ(CountLines(log, "EMX_ScanFile"), 5 + 1);  // +1: the status probe at load
  EXPECT_EQ(r.request.result(), NVAVS_SRC_INFECTED);
  EXPECT_EQ(r.request.alertText(), "Cleaned.Thing");
}

TEST_F(ScanModuleTest, DisinfectionThatSticksEndsDisinfected) {
  Install(SCANFW_TESTEMX, "libnvepx32.so", "on testfile disinfect Test.File\n");
  ASSERT_EQ(load_emx_scanners(Config("h")), 0);
  MemoryRequest r("head" + scanfw::StandardTestFile() + "tail", "x.doc");
  r.request.setCleaning(1);
  EXPECT_TRUE(scan_file_for_viruses(&r.request));
  EXPECT_EQ(r.request.result(), NVAVS_SRC_DISINFECTED);
  EXPECT_EQ(r.source.data(), "headtail");
}

TEST_F(ScanModuleTest, EngineErrorFailsTheScanWithItsText) {
  Install(SCANFW_TESTEMX_NOEX, "libnvepx32.so", "on any error 7 \"database broken\"\n");
  ASSERT_EQ(load_emx_scanners(Config("h")), 0);
  MemoryRequest r("x", "x.doc");
  EXPECT_FALSE(scan_file_for_viruses(&r.request));
  EXPECT_EQ(r.request.result(), NVAVS_SRC_FAILED);
  EXPECT_EQ(r.request.errorText(),
            "Norvane Tervel returned EMX error 7 (EMXERROR_BADDBFILE) on scanning, message: database broken.");
  ASSERT_FALSE(AlertsOf(301).empty());  // also from the status probe at loading
  EXPECT_EQ(AlertsOf(301).back().args[0], "database broken");
}

TEST_F(ScanModuleTest, WhitelistedObjectIsCleanWithoutAScan) {
  std::string log = (m_root / "wl.log").string();
  Install(SCANFW_TESTEMX, "libnvepx32.so", "log " + log + "\nwhitelist contains TRUSTED\non any detect Bad\n");
  ASSERT_EQ(load_emx_scanners(Config("h")), 0);
  MemoryRequest r("TRUSTED content", "x.exe");
  EXPECT_TRUE(scan_file_for_viruses(&r.request));
  EXPECT_EQ(r.request.result(), NVAVS_SRC_CLEAN);
  EXPECT_EQ(CountLines(log, "NVE_CheckFileInWhiteList"), 1);
  EngineSettings s;
  s.checkFilesInWhiteList = 0;
  SetEngineSettings(s);
  MemoryRequest r2("TRUSTED content", "x.exe");
  EXPECT_TRUE(scan_file_for_viruses(&r2.request));
  EXPECT_EQ(r2.request.result(), NVAVS_SRC_INFECTED);
}

TEST_F(ScanModuleTest, ConcurrentScansWhileTheModuleReloads) {
  Install(SCANFW_TESTEMX, "libnvepx32.so", "on testfile detect T\n");
  ASSERT_EQ(load_emx_scanners(Config("h")), 0);
  FScanModule* m = g_theScanners.find(10010);
  std::atomic<int> infected{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        MemoryRequest r(scanfw::StandardTestFile(), "t.com");
        if (scan_file_for_viruses(&r.request)) {
          if (r.request.result() == NVAVS_SRC_INFECTED) ++infected;
        } else {
          ++failed;  // given to the engine while it reloaded
        }
      }
    });
  }
  for (int i = 0; i < 3; ++i) m->reload(true);
  for (auto& t : threads) t.join();
  EXPECT_EQ(infected + failed, 100);
  EXPECT_GT(infected.load(), 0);
  EXPECT_EQ(m->status(), kEngineStatusWorking);
}

TEST_F(ScanModuleTest, SpamScannerSettingsString) {
  EngineSettings s;
  s.spamScannerInstances = 3;
  s.maxSpamMailSize = 1000;
  s.maxFilesBeforeSpamScannerReload = 50;
  std::string out;
  SetEngineSettings(s);
  get_spamscanner_customsettings(out, "/x/bwl.txt");
  EXPECT_EQ(out, "instances=3; maxsize=1000; reports=5; bwfile=\"/x/bwl.txt\"; NoReloadAfterScans=50; "
                 "http_proxyaddress=; http_proxyport=");
  s.useProxyServer = true;
  s.proxyServerAddress = "proxy";
  s.proxyServerPort = 8080;
  s.proxyAuthentication = "Basic";
  s.proxyUserName = "u";
  s.proxyUserDomain = "d";
  SetEngineSettings(s);
  get_spamscanner_customsettings(out, "/x/bwl.txt");
  EXPECT_NE(out.find("http_proxyaddress=proxy; http_proxyport=8080; http_proxyauth=NoAuth"), std::string::npos);
  s.proxyUserPassword = "pw";
  SetEngineSettings(s);
  get_spamscanner_customsettings(out, "/x/bwl.txt");
  EXPECT_NE(out.find("; http_proxyauth=Basic; http_proxyusername=\"u\"; http_proxyuserdomain=\"d\"; "
                     "http_proxyuserpassword=\"pw\""),
            std::string::npos);
  s.proxyServerAddress.clear();
  SetEngineSettings(s);
  get_spamscanner_customsettings(out, "/x/bwl.txt");
  EXPECT_EQ(out.substr(out.find("http_proxyaddress")), "http_proxyaddress=; http_proxyport=");
}

}  // namespace
}  // namespace nvavsd

namespace nvavsd {
namespace {

class SpamScannerTest : public test::EngineFixture {};

TEST_F(SpamScannerTest, LoadedFromItsRegistryDirectoryWithItsSettings) {
  std::vector<int32_t> statuses;
  EngineHooks hooks = GetEngineHooks();
  hooks.spamScannerStatus = [&](int32_t status, const std::string&) { statuses.push_back(status); };
  SetEngineHooks(hooks);
  // Not installed: status 0, not an error.
  ASSERT_EQ(load_spam_scanner(Config()), 0);
  EXPECT_EQ(TheSpamScanner(), nullptr);
  ASSERT_EQ(statuses, std::vector<int32_t>{0});

  std::string log = (m_root / "spam.log").string();
  Install(SCANFW_TESTEMX, kSpamScannerModule,
          "engine-id 40001\nlog " + log + "\non settings /sender= spam-level 6\non settings /sender= spam-tests T1\n",
          "spam");
  plat::reg::Key key;
  ASSERT_EQ(plat::reg::Key::Create(plat::reg::Hive::LocalMachine, kSpamScannerKey, key), ERROR_SUCCESS);
  ASSERT_EQ(key.SetString("InstallationDirectory", (m_dir / "spam").string()), ERROR_SUCCESS);
  std::string spamDir;
  EngineLoadConfig c = Config();
  c.setSpamInUseDir = [&](const std::string& d) { spamDir = d; };
  ASSERT_EQ(load_spam_scanner(c), 0);
  ASSERT_NE(TheSpamScanner(), nullptr);
  EXPECT_EQ(TheSpamScanner()->status(), kEngineStatusWorking);
  EXPECT_EQ(spamDir, (m_dir / "spam").string() + "/");
  EXPECT_EQ(statuses.back(), 3);
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("EMX_CustomSettings instances=3; maxsize="), std::string::npos);
  EXPECT_NE(text.find("bwfile=\"" + spamDir + "bwl.txt\""), std::string::npos);

  // Spam data of a scan with per-call settings lands in the request.
  FMemoryDataSource source("mail");
  FMemoryObject object(source, "m.eml");
  FScanRequest r(NextScanRequestId());
  r.options().parse("-report-spam-tests=1");
  r.setObjectName(object.pseudoName());
  r.setTimeout(60);
  EXPECT_TRUE(TheSpamScanner()->scanFile(object.pseudoName().c_str(), 0, &r, 0, "/sender=\"a@b\""));
  EXPECT_EQ(r.spamLevel(), 6);
  EXPECT_EQ(r.spamTests(), "T1");
  unload_spam_scanner();
  EXPECT_EQ(TheSpamScanner(), nullptr);
}

}  // namespace
}  // namespace nvavsd

namespace nvavsd {
namespace {

class ModuleLifecycleTest : public test::EngineFixture {
 protected:
  std::string LogText(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
};

TEST_F(ModuleLifecycleTest, DatabasesAreValidatedAfterLoadingFromVersion115) {
  struct Case {
    int32_t id;
    const char* versions;
    bool validate;
  } cases[] = {
      {kEngineIdDuovex, "", true},
      {kEngineIdTervel, "", true},
      {kEngineIdTervel, "versions 1.12", false},  // older than 1.15
      {kEngineIdOrvolant, "", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string log = (m_root / (std::string("l") + std::to_string(n) + ".log")).string();
    std::string path = Install(SCANFW_TESTEMX, std::string("m") + std::to_string(n++) + ".so",
                               std::string(c.versions) + "\nlog " + log + "\n");
    FScanModule m(path, c.id, "M");
    ASSERT_EQ(m.load(true), 1);
    std::string text = LogText(log);
    EXPECT_EQ(text.find("EMX_ValidateDatabases (null)") != std::string::npos, c.validate) << c.id << c.versions;
  }
}

TEST_F(ModuleLifecycleTest, FailedReloadLeavesMalfunctionAndTervelWaitsForItsFirstUpdate) {
  std::string path = Install(SCANFW_TESTEMX, "libnvepx32.so", "\n");
  FScanModule m(path, kEngineIdTervel, "Tervel");
  ASSERT_EQ(m.load(true), 1);
  ASSERT_EQ(m.initialize(true), 1);
  ASSERT_TRUE(m.getReportedScanningStatus(true));
  std::ofstream(path + ".script") << "initialize 0\n";
  EXPECT_EQ(m.reload(true), 0);
  EXPECT_EQ(m.status(), kEngineStatusMalfunction);
  auto a = AlertsOf(150);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].args[2], "EMX initialization was unsuccessful.");

  // Before its first database update a failing Tervel is only disabled.
  std::filesystem::create_directories(m_dir / "dbupdate");
  std::ofstream(m_dir / "dbupdate" / "user@example.com") << "manifest";
  m.setStatus(kEngineStatusMalfunction);
  EXPECT_EQ(m.status(), kEngineStatusDisabled);
  // A throwing initialisation is a failed one, not a crash of the loader.
  std::ofstream(path + ".script", std::ios::trunc) << "initialize throw\n";
  EXPECT_EQ(m.reload(true), 0);
  EXPECT_EQ(AlertsOf(150).size(), 2u);
}

}  // namespace
}  // namespace nvavsd

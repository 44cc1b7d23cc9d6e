// The libyara engine module driven through the EMX calls by the test host:
// each test copies the module into a fresh program directory and installs
// the shipped rules into its database directory there.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yara.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "standins/scanfw/engine_dirs.h"
#include "standins/scanfw/host/emx_host.h"
#include "standins/scanfw/signatures.h"
#include "tests/support/temp_root.h"

namespace fs = std::filesystem;

namespace scanfw::test {
namespace {

constexpr const char* kModule = "libnvdvx.so";

void WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string Rule(const std::string& id, const std::string& meta, const std::string& needle) {
  return "rule " + id + " {\n" + (meta.empty() ? "" : "  meta:\n" + meta) + "  strings:\n    $a = \"" + needle +
         "\"\n  condition:\n    $a\n}\n";
}

// Compiles a rule source into a compiled rule file.
bool WriteCompiled(const fs::path& path, const std::string& source) {
  if (yr_initialize() != ERROR_SUCCESS) return false;
  YR_COMPILER* c = nullptr;
  YR_RULES* rules = nullptr;
  bool ok = yr_compiler_create(&c) == ERROR_SUCCESS && yr_compiler_add_string(c, source.c_str(), nullptr) == 0 &&
            yr_compiler_get_rules(c, &rules) == ERROR_SUCCESS && yr_rules_save(rules, path.c_str()) == ERROR_SUCCESS;
  if (rules) yr_rules_destroy(rules);
  if (c) yr_compiler_destroy(c);
  yr_finalize();
  return ok;
}

class YaraModule : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = m_root / "program";
    fs::create_directories(m_dir);
    fs::copy_file(SCANFW_YARA_MODULE, m_dir / kModule);
    std::string error;
    ASSERT_TRUE(WriteTestRules(m_dir.string(), &error)) << error;
    m_db = DatabaseDirectory(m_dir.string(), kYaraEngineId);
  }
  void TearDown() override {
    if (m_host.entry().uninitialize) m_host.entry().uninitialize();
  }

  void Start() {
    ASSERT_TRUE(m_host.Load((m_dir / kModule).string()));
    ASSERT_TRUE(m_host.MissingRequired().empty());
    EMX_MODULE_INFO info{};
    ASSERT_EQ(m_host.ProbeVersion(&info), EMX_VERSION_1_18);
    EXPECT_EQ(m_host.entry().customSettings("/detections /nocat /standalone=yes"), 1);
    ASSERT_NE(m_host.entry().initialize(), 0);
  }

  std::vector<RecordedEvent> ScanContent(const std::string& content, int32_t* result = nullptr) {
    m_host.ClearEvents();
    m_host.PutObject("*4711*.bin", content);
    int32_t r = m_host.Scan("*4711*.bin");
    if (result) *result = r;
    EXPECT_EQ(m_host.OpenHandles(), 0u);
    return m_host.EventsOf(EMX_EVENT_DETECTION);
  }

  // The detection names of one scan, with a "!" after greyware ones.
  std::vector<std::string> Names(const std::string& content) {
    std::vector<std::string> out;
    for (const RecordedEvent& e : ScanContent(content))
      out.push_back(e.text + (e.flags & EMX_DETECT_GREYWARE ? "!" : ""));
    return out;
  }

  bool Refused(const std::string& name) {
    for (const auto& e : m_host.EventsOf(EMX_EVENT_DBFILE))
      if (e.code == EMX_DBFILE_INVALID && e.text == name) return true;
    return false;
  }

  velmoran::test::TempRoot m_root;
  fs::path m_dir;
  fs::path m_db;
  EmxHost m_host;
};

TEST_F(YaraModule, ModuleInformationFollowsTheVersion) {
  ASSERT_TRUE(m_host.Load((m_dir / kModule).string()));
  EMX_MODULE_INFO info;
  std::memset(&info, 0xAB, sizeof(info));
  ASSERT_EQ(m_host.GetInfo(EMX_VERSION_1_12, &info), 1);
  EXPECT_EQ(info.wSize, EMX_MODULE_INFO_SIZE_OLD);
  EXPECT_EQ(info.wModuleId, kYaraEngineId & 0xFFFF);  // the record's 16 bits
  EXPECT_NE(info.wDbYear, 0);
  EXPECT_EQ(info.dwDbVersionBuild, 0xABABABABu);
  ASSERT_EQ(m_host.GetInfo(EMX_VERSION_1_18, &info), 1);
  EXPECT_EQ(std::string(info.szName), "Duovex (libyara)");
  EXPECT_EQ(m_host.GetInfo(EMX_VERSION(1, 19), &info), 0);
}

TEST_F(YaraModule, TheShippedRulesFindTheTestFileAndThePatterns) {
  Start();
  EXPECT_NE(m_host.entry().reportScanningStatus(), 0);
  const std::string grey = std::string(kGreywarePatternDetection) + "!";
  std::string wide;
  for (char c : TextTestPattern()) wide += std::string(1, static_cast<char>(std::tolower(c))) + '\0';
  struct Case {
    const char* what;
    std::string content;
    std::vector<std::string> names;
  } cases[] = {
      {"test file", StandardTestFile(), {kTestFileDetection}},
      {"test file and blanks", StandardTestFile() + "   \r\n", {kTestFileDetection}},
      {"test file later in a file", "x" + StandardTestFile(), {}},
      {"test file in a big file", StandardTestFile() + std::string(200, ' '), {}},
      {"text pattern", "a line with " + TextTestPattern() + " inside\n", {kTextPatternDetection}},
      {"text pattern in UTF-16, lower case", "\xFF\xFE" + wide, {kTextPatternDetection}},
      {"byte pattern, gap 2", "..." + HexTestPattern(2) + "...", {kHexPatternDetection}},
      {"byte pattern, gap 8", HexTestPattern(8), {kHexPatternDetection}},
      {"byte pattern, gap 9", HexTestPattern(9), {}},
      {"greyware pattern", GreywareTestPattern(), {grey}},
      {"two patterns", TextTestPattern() + " " + GreywareTestPattern(), {kTextPatternDetection, grey}},
      {"clean text", "plain text\n", {}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Names(c.content), c.names);
    EXPECT_TRUE(m_host.EventsOf(EMX_EVENT_ERROR).empty());
  }
  auto hits = ScanContent(StandardTestFile());
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].code, EMX_ACTION_NONE);
  EXPECT_EQ(hits[0].context, m_host.context());
}

TEST_F(YaraModule, AdministratorRulesSourceCompiledAndIncludedCount) {
  WriteFile(m_db / "admin.yar",
            "include \"common.yar\"\n" + Rule("Admin_Sample", "    name = \"Admin.Sample\"\n", "admin sample") +
                Rule("Admin_Tool", "    greyware = true\n", "admin tool"));
  WriteFile(m_db / "common.yar", Rule("Common_Sample", "", "common sample"));
  ASSERT_TRUE(WriteCompiled(m_db / "compiled.yarc", Rule("Compiled_Sample", "", "compiled sample")));
  Start();
  EXPECT_EQ(Names("an admin sample"), std::vector<std::string>{"Admin.Sample"});
  EXPECT_EQ(Names("an admin tool"), std::vector<std::string>{"Admin_Tool!"});
  EXPECT_EQ(Names("a common sample"), std::vector<std::string>{"Common_Sample"});
  EXPECT_EQ(Names("a compiled sample"), std::vector<std::string>{"Compiled_Sample"});
  EXPECT_EQ(Names(StandardTestFile()), std::vector<std::string>{kTestFileDetection});
}

TEST_F(YaraModule, BadAndUntrustedRuleFilesAreLeftOut) {
  WriteFile(m_db / "broken.yar", "rule broken { condition: nonsense }\n");
  WriteFile(m_db / "garbage.yarc", "not compiled rules");
  WriteFile(m_db / "escape.yar", "include \"../../escape.yar\"\n");
  WriteFile(m_dir / "escape.yar", Rule("Escaped", "", "escaped"));
  WriteFile(m_db / "shared.yar", Rule("Shared", "", "shared sample"));
  ASSERT_EQ(chmod((m_db / "shared.yar").c_str(), 0666), 0);  // anyone may write it
  WriteFile(m_db / "foreign.yar", Rule("Foreign", "", "foreign sample"));
  ASSERT_EQ(chown((m_db / "foreign.yar").c_str(), 4242, 4242), 0);  // another account's
  Start();
  for (const char* name : {"broken.yar", "garbage.yarc", "escape.yar", "shared.yar", "foreign.yar"})
    EXPECT_TRUE(Refused(name)) << name;
  EXPECT_FALSE(Refused(kTestRulesName));
  EXPECT_NE(m_host.entry().reportScanningStatus(), 0);
  EXPECT_EQ(Names(StandardTestFile()), std::vector<std::string>{kTestFileDetection});
  for (const char* sample : {"escaped", "shared sample", "foreign sample"}) EXPECT_TRUE(Names(sample).empty());
}

TEST_F(YaraModule, RulesComeOnlyFromTheDatabaseDirectory) {
  fs::remove(m_db / kTestRulesName);
  std::string error;
  ASSERT_TRUE(WriteTestRulesFile(m_dir.string(), &error)) << error;  // among the program files
  Start();
  EXPECT_EQ(m_host.entry().reportScanningStatus(), 0);
  auto errors = m_host.EventsOf(EMX_EVENT_ERROR);
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors[0].code, EMXERROR_NODBFILE);
  EXPECT_TRUE(Names(StandardTestFile()).empty());
}

TEST_F(YaraModule, ReloadTakesNewRulesIntoUseWhileScansRun) {
  Start();
  EXPECT_TRUE(Names("arrives with an update").empty());
  EXPECT_NE(m_host.entry().autoReloadOff(), 0);
  WriteFile(m_db / "update.yar", Rule("Update_Sample", "", "arrives with an update"));
  m_host.ClearEvents();
  const int scanned = m_host.ScanFromThreads(StandardTestFile(), 4, 25, [&] {
    for (int k = 0; k < 5; ++k) EXPECT_EQ(m_host.entry().reloadDatabases(), 1);
  });
  EXPECT_EQ(scanned, 100);
  EXPECT_EQ(m_host.EventsOf(EMX_EVENT_DETECTION).size(), 100u);
  EXPECT_NE(m_host.entry().autoReloadOn(), 0);
  EXPECT_EQ(Names("arrives with an update"), std::vector<std::string>{"Update_Sample"});
}

TEST_F(YaraModule, FileTableFailuresAndStopsEndTheScan) {
  Start();
  struct Case {
    bool failOpen, failRead;
    int64_t size;
    uint16_t code;
  } cases[] = {
      {true, false, -1, EMXERROR_FILEOPEN},
      {false, true, -1, EMXERROR_FILEREAD},
      {false, false, (int64_t{256} << 20) + 1, EMXERROR_FILESIZE},  // more than it reads whole
  };
  for (const Case& c : cases) {
    m_host.FailOpens(c.failOpen);
    m_host.FailReads(c.failRead);
    m_host.FakeSize(c.size);
    int32_t result = 1;
    EXPECT_TRUE(ScanContent(StandardTestFile(), &result).empty());
    EXPECT_EQ(result, 0);
    auto errors = m_host.EventsOf(EMX_EVENT_ERROR);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].code, c.code);
  }
  m_host.FailOpens(false);
  m_host.FailReads(false);
  m_host.FakeSize(-1);
  // A stop answer ends the scan without a verdict; large objects are asked
  // about again while they are read.
  m_host.StopAfterQueries(1);
  int32_t result = 1;
  EXPECT_TRUE(ScanContent(std::string(16u << 20, 'a') + TextTestPattern(), &result).empty());
  EXPECT_EQ(result, 0);
  EXPECT_EQ(m_host.Queries(), 2);
  EXPECT_TRUE(m_host.EventsOf(EMX_EVENT_ERROR).empty());
  // The server's own status scan has no request and is not asked.
  m_host.StopAfterQueries(0);
  m_host.PutObject("*own", StandardTestFile());
  EXPECT_EQ(m_host.entry().scanFile("*own", 0, 0, nullptr), 1);
  EXPECT_EQ(m_host.Queries(), 0);
  // EMX_ScanFileEx checks its record.
  m_host.StopAfterQueries(1 << 30);
  m_host.ClearEvents();
  EXPECT_EQ(m_host.ScanEx("*own", 0, nullptr), 1);
  EXPECT_EQ(m_host.EventsOf(EMX_EVENT_DETECTION).size(), 1u);
  EMX_SCAN_PARAMS p{};
  p.wSize = 8;
  p.pszPath = "*own";
  EXPECT_EQ(m_host.entry().scanFileEx(&p), 0);
  EXPECT_EQ(m_host.EventsOf(EMX_EVENT_ERROR).back().code, EMXERROR_INVALIDPARAMETER);
}

// An object the host holds in memory is scanned where it lies: with the view
// offered, a large object is not read, so it is asked about once, before the
// scan; without the view it is read and asked about every few MiB.
TEST_F(YaraModule, InMemoryObjectsAreScannedWhereTheyLie) {
  for (bool view : {true, false}) {
    SCOPED_TRACE(view ? "view" : "no view");
    m_host.OfferMemoryView(view);
    Start();
    EXPECT_EQ(ScanContent(StandardTestFile()).size(), 1u);
    m_host.StopAfterQueries(1 << 30);
    EXPECT_EQ(ScanContent(std::string(16u << 20, 'a') + TextTestPattern()).size(), 1u);
    EXPECT_EQ(m_host.Queries(), view ? 1 : 5);
    EXPECT_TRUE(m_host.EventsOf(EMX_EVENT_ERROR).empty());
    m_host.entry().uninitialize();
    m_host.Unload();
  }
}

TEST_F(YaraModule, ValidationCompilesTheSetApart) {
  Start();
  const fs::path update = m_root / "update";
  fs::create_directories(update);
  std::string error;
  ASSERT_TRUE(WriteTestRulesFile(update.string(), &error)) << error;  // replaces the one in use
  WriteFile(update / "extra.yar", Rule("Extra", "", "hello world"));
  WriteFile(update / "readme.txt", "not rules\n");
  EXPECT_EQ(m_host.Validate(update.string().c_str()), 1);
  std::map<std::string, uint16_t> seen;
  for (const auto& f : m_host.validated()) {
    seen[f.name] = f.status;
    EXPECT_NE(f.date, 0u);
  }
  EXPECT_EQ(seen, (std::map<std::string, uint16_t>{{kTestRulesName, EMX_DBFILE_UPDATED},
                                                     {"extra.yar", EMX_DBFILE_NEW}}));
  EXPECT_TRUE(Names("hello world").empty());  // nothing changes in use

  m_host.ClearEvents();
  WriteFile(update / "bad.yar", "rule {\n");
  EXPECT_EQ(m_host.Validate(update.string().c_str()), 0);
  bool badSeen = false;
  for (const auto& f : m_host.validated()) badSeen |= f.name == "bad.yar" && f.status == EMX_DBFILE_INVALID;
  EXPECT_TRUE(badSeen);
  m_host.ClearEvents();
  EXPECT_EQ(m_host.entry().validateDatabases(nullptr, nullptr), 1);
}

}  // namespace
}  // namespace scanfw::test

// The libyara engine module driven through the EMX calls by the test host:
// the EMX and signature contracts over its description, and what is its own
// (the shipped patterns, rule sources, compiled and included rules, untrusted
// rule files, objects scanned in place). Each test copies the module into a
// fresh program directory and installs the shipped rules into its database
// directory there.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yara.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include "standins/scanfw/engine_dirs.h"
#include "standins/scanfw/signatures.h"
#include "standins/scanfw/tests/signature_module_contract.h"

namespace fs = std::filesystem;

namespace scanfw::test {
namespace {

constexpr const char* kModule = "libnvdvx.so";

void YaraModuleWriteFile(const fs::path& path, const std::string& text) {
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

struct YaraModule : ShippedTestFile {
  static constexpr const char* kFile = kModule;
  static constexpr const char* kBuilt = SCANFW_YARA_MODULE;
  static constexpr unsigned kEngineId = kYaraEngineId;
  static constexpr const char* kName = "Duovex (libyara)";
  static constexpr const char* kSettings = "/detections /nocat /standalone=yes";
  static constexpr const char* kShipped = kTestRulesName;
  static constexpr int64_t kTooLarge = (int64_t{256} << 20) + 1;  // more than it reads whole

  void Install(const fs::path& programDir) {
    std::string error;
    ASSERT_TRUE(WriteTestRules(programDir.string(), &error)) << error;
  }
  std::map<std::string, uint16_t> WriteUpdate(const fs::path& dir) const {
    std::string error;
    EXPECT_TRUE(WriteTestRulesFile(dir.string(), &error)) << error;  // replaces the one in use
    YaraModuleWriteFile(dir / "extra.yar", Rule("Extra", "", "hello world"));
    YaraModuleWriteFile(dir / "readme.txt", "not rules\n");
    return {{kTestRulesName, EMX_DBFILE_UPDATED}, {"extra.yar", EMX_DBFILE_NEW}};
  }
  std::string WriteInvalid(const fs::path& dir) const {
    YaraModuleWriteFile(dir / "bad.yar", "rule {\n");
    return "bad.yar";
  }

  static bool WriteShipped(const std::string& dir, std::string* error) { return WriteTestRulesFile(dir, error); }
  // A rule named after `name` (a rule id cannot hold dots), found as `name`.
  static std::string WriteDatabase(const fs::path& dir, const std::string& stem, const std::string& object,
                                   const std::string& name) {
    std::string id = name;
    std::replace(id.begin(), id.end(), '.', '_');
    YaraModuleWriteFile(dir / (stem + ".yar"), Rule(id, "    name = \"" + name + "\"\n", object));
    return stem + ".yar";
  }
  static std::string WriteBroken(const fs::path& dir) {
    YaraModuleWriteFile(dir / "broken.yar", "rule broken { condition: nonsense }\n");
    return "broken.yar";
  }
};

INSTANTIATE_TYPED_TEST_SUITE_P(Yara, EngineModuleContract, YaraModule);
INSTANTIATE_TYPED_TEST_SUITE_P(Yara, SignatureModuleContract, YaraModule);

class YaraModuleTest : public EngineModuleTest<YaraModule> {
 protected:
  // The module's database folder.
  fs::path Databases() const { return DatabaseDirectory(m_dir.string(), kYaraEngineId); }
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
};

TEST_F(YaraModuleTest, TheShippedRulesFindThePatterns) {
  if (!Start()) return;
  const std::string grey = std::string(kGreywarePatternDetection) + "!";
  std::string wide;
  for (char c : TextTestPattern()) wide += std::string(1, static_cast<char>(std::tolower(c))) + '\0';
  struct Case {
    const char* what;
    std::string content;
    std::vector<std::string> names;
  } cases[] = {
      {"test file and blanks", StandardTestFile() + "   \r\n", {kTestFileDetection}},
      {"test file later in a file", std::string("x") + StandardTestFile(), {}},
      {"test file in a big file", StandardTestFile() + std::string(200, ' '), {}},
      {"text pattern", std::string("a line with ") + TextTestPattern() + " inside\n", {kTextPatternDetection}},
      {"text pattern in UTF-16, lower case", std::string("\xFF\xFE") + wide, {kTextPatternDetection}},
      {"byte pattern, gap 2", std::string("...") + HexTestPattern(2) + "...", {kHexPatternDetection}},
      {"byte pattern, gap 8", HexTestPattern(8), {kHexPatternDetection}},
      {"byte pattern, gap 9", HexTestPattern(9), {}},
      {"greyware pattern", GreywareTestPattern(), {grey}},
      {"two patterns", TextTestPattern() + " " + GreywareTestPattern(), {kTextPatternDetection, grey}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Names(c.content), c.names);
    EXPECT_TRUE(m_host.EventsOf(EMX_EVENT_ERROR).empty());
  }
}

TEST_F(YaraModuleTest, RuleSourcesCompiledRulesAndIncludesCount) {
  YaraModuleWriteFile(Databases() / "admin.yar",
                      "include \"common.yar\"\n" + Rule("Admin_Tool", "    greyware = true\n", "admin tool"));
  YaraModuleWriteFile(Databases() / "common.yar", Rule("Common_Sample", "", "common sample"));
  ASSERT_TRUE(WriteCompiled(Databases() / "compiled.yarc", Rule("Compiled_Sample", "", "compiled sample")));
  if (!Start()) return;
  EXPECT_EQ(Names("an admin tool"), std::vector<std::string>{"Admin_Tool!"});
  EXPECT_EQ(Names("a common sample"), std::vector<std::string>{"Common_Sample"});
  EXPECT_EQ(Names("a compiled sample"), std::vector<std::string>{"Compiled_Sample"});
  EXPECT_EQ(Names(StandardTestFile()), std::vector<std::string>{kTestFileDetection});
}

TEST_F(YaraModuleTest, UntrustedRuleFilesAreLeftOut) {
  const fs::path db = Databases();
  YaraModuleWriteFile(db / "garbage.yarc", "not compiled rules");
  YaraModuleWriteFile(db / "escape.yar", "include \"../../escape.yar\"\n");
  YaraModuleWriteFile(m_dir / "escape.yar", Rule("Escaped", "", "escaped"));
  YaraModuleWriteFile(db / "shared.yar", Rule("Shared", "", "shared sample"));
  ASSERT_EQ(chmod((db / "shared.yar").c_str(), 0666), 0);  // anyone may write it
  YaraModuleWriteFile(db / "foreign.yar", Rule("Foreign", "", "foreign sample"));
  ASSERT_EQ(chown((db / "foreign.yar").c_str(), 4242, 4242), 0);  // another account's
  if (!Start()) return;
  for (const char* name : {"garbage.yarc", "escape.yar", "shared.yar", "foreign.yar"})
    EXPECT_TRUE(Refused(name)) << name;
  EXPECT_FALSE(Refused(kTestRulesName));
  EXPECT_NE(m_host.entry().reportScanningStatus(), 0);
  EXPECT_EQ(Names(StandardTestFile()), std::vector<std::string>{kTestFileDetection});
  for (const char* sample : {"escaped", "shared sample", "foreign sample"}) EXPECT_TRUE(Names(sample).empty());
}

// An object the host holds in memory is scanned where it lies: with the view
// offered, a large object is not read, so it is asked about once, before the
// scan; without the view it is read and asked about every few MiB.
TEST_F(YaraModuleTest, InMemoryObjectsAreScannedWhereTheyLie) {
  for (bool view : {true, false}) {
    SCOPED_TRACE(view ? "view" : "no view");
    m_host.OfferMemoryView(view);
    if (!Start()) return;
    EXPECT_EQ(ScanContent(StandardTestFile()).size(), 1u);
    m_host.StopAfterQueries(1 << 30);
    EXPECT_EQ(ScanContent(std::string(16u << 20, 'a') + TextTestPattern()).size(), 1u);
    EXPECT_EQ(m_host.Queries(), view ? 1 : 5);
    EXPECT_TRUE(m_host.EventsOf(EMX_EVENT_ERROR).empty());
    m_host.entry().uninitialize();
    m_host.Unload();
  }
}

}  // namespace
}  // namespace scanfw::test

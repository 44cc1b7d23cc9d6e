// The three settings documents built from a fixed policy in a real agent:
// the text against golden files (every element kind, negative integers,
// markup and control characters, an empty table, a table with an incomplete
// row, 45 columns), each parsing with libxml2 and with Python's xml.etree
// with the documents' element counts; the scan account's credentials never
// exported; a table's requested columns checked before anything is written,
// and a table asked for a column beyond it left out on the next build; the
// cache (nothing before the first build, a null session keeps it, a reader
// keeps its document across a rebuild, readers during rebuilds get whole
// documents).
//
// VELMORAN_UPDATE_GOLDEN=1 writes the golden files instead of comparing.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/policy/policy_client.h"
#include "foundation/policy/product_oids.h"
#include "platform/registry/registry.h"
#include "service/settings_xml/settings_xml.h"
#include "standins/agent/nvpmapi.h"
#include "standins/agent/policy_text.h"
#include "tests/support/agent/agent_env.h"
#include "tests/support/temp_root.h"

namespace {

namespace oid = velmoran::oid;
using namespace velmoran::settings_xml;

constexpr char kSecret[] = "S3cret-Passw0rd";

// One row of a table: column 0 an integer, the others texts.
std::string TableRow(size_t columns, int row) {
  std::string line = "| " + std::to_string(row % 2 ? -row : row);
  for (size_t c = 1; c < columns; ++c)
    line +=
        ", " + nvpolicy::QuoteText(std::string("r").append(std::to_string(row)).append("c").append(std::to_string(c)));
  return line + "\n";
}

// Every exported variable set: integers alternate in sign, texts name their
// element, tables hold two rows. Then the special values.
std::string FixedPolicy() {
  std::string text;
  int n = 0;
  for (const ExportedSetting& e : ExportedSettings(SettingsDocument::All)) {
    ++n;
    switch (e.kind) {
      case SettingKind::Int: text += e.oid + " = " + std::to_string(n % 2 ? -n : n) + "\n"; break;
      case SettingKind::Text: text += e.oid + " = " + nvpolicy::QuoteText(e.name + " text") + "\n"; break;
      case SettingKind::Secret: text += e.oid + " = " + nvpolicy::QuoteText(kSecret) + "\n"; break;
      case SettingKind::Table:
        text += e.oid + " = table\n" + TableRow(e.columns.size(), 1) + TableRow(e.columns.size(), 2);
        break;
    }
  }
  // Later lines replace earlier ones.
  text += std::string(oid::kLanguage) + " = " + nvpolicy::QuoteText("< & > ' \" \xC3\xA9") + "\n";
  text += std::string(oid::kNotificationSenderAddress) + " = \"tab\\tline\\nctl\x01 end\"\n";
  text += std::string(oid::kTalmirePort) + " = -2147483648\n";
  // The middle row lacks its last cell.
  text += std::string(oid::kMessageTemplatesTable) + " = table\n" + TableRow(5, 1) + "| 2, \"a\", \"b\", \"c\"\n" +
          TableRow(5, 3);
  return text;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Element children of the root as libxml2 counts them, -1 when the text
// does not parse or the root is not "Settings".
int LibxmlCount(const std::string& doc) {
  xmlDocPtr parsed = xmlReadMemory(doc.data(), static_cast<int>(doc.size()), nullptr, nullptr,
                                   XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (!parsed) return -1;
  int count = -1;
  xmlNodePtr root = xmlDocGetRootElement(parsed);
  if (root && std::string(reinterpret_cast<const char*>(root->name)) == "Settings")
    count = static_cast<int>(xmlChildElementCount(root));
  xmlFreeDoc(parsed);
  return count;
}

// The same with Python's xml.etree on the file at `path`.
int PythonCount(const std::string& path) {
  const std::string cmd =
      "python3 -c 'import sys, xml.etree.ElementTree as E; r = E.parse(sys.argv[1]).getroot(); "
      "print(len(r) if r.tag == \"Settings\" else -1)' '" +
      path + "' 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -2;
  char line[32] = {};
  const bool got = std::fgets(line, sizeof line, p) != nullptr;
  const int rc = pclose(p);
  return got && rc == 0 ? std::atoi(line) : -1;
}

class SettingsXmlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::reg::ResetForTests();
    test::ResetCachedSettingsXml();
    ASSERT_TRUE(agent.Install());
    ASSERT_TRUE(agent.Start());
    session = std::make_unique<velmoran::test::Session>();
    ASSERT_NE(session->session(), nullptr);
  }
  void TearDown() override {
    test::ResetCachedSettingsXml();
    session.reset();
    plat::reg::ResetForTests();
  }

  void LoadFixedPolicy() {
    ASSERT_TRUE(velmoran::test::Import(root.path().string(), FixedPolicy()));
    // A table with its columns but no rows (an import always gives a row).
    ZbPolicyVar table = nullptr;
    ASSERT_EQ(ZbpCreatePolicyTable(&table), ZBP_OK);
    for (int c = 0; c < 4; ++c) ASSERT_EQ(ZbpInsertColumn(table, -1, ZBP_TYPE_INT), ZBP_OK);
    ASSERT_EQ(ZbpSetOID(table, oid::kQuarantineCleanupExceptionsTable), ZBP_OK);
    EXPECT_EQ(PolicyClientSetPolicy(session->session(), table), ZBP_OK);
    ZbpClose(table);
  }

  void BuildAll() {
    saveAllSettings2Xml(session->session());
    saveStorageSettings2Xml(session->session());
    saveTransportSettings2Xml(session->session());
  }

  std::string Document(SettingsDocument which) {
    auto doc = CachedSettingsXml(which);
    return doc ? *doc : std::string();
  }

  velmoran::test::TempRoot root;
  velmoran::test::AgentService agent;
  std::unique_ptr<velmoran::test::Session> session;
};

TEST_F(SettingsXmlTest, DocumentsMatchTheGoldenFilesAndParse) {
  ASSERT_NO_FATAL_FAILURE(LoadFixedPolicy());
  BuildAll();
  const struct {
    SettingsDocument which;
    const char* file;
    int elements;
  } documents[] = {{SettingsDocument::All, "all.xml", 333},
                   {SettingsDocument::Storage, "storage.xml", 140},
                   {SettingsDocument::Transport, "transport.xml", 229}};
  const bool update = std::getenv("VELMORAN_UPDATE_GOLDEN") != nullptr;
  for (const auto& d : documents) {
    const std::string live = Document(d.which);
    const std::string golden = std::string(SETTINGS_XML_GOLDEN_DIR) + "/" + d.file;
    if (update) std::ofstream(golden, std::ios::binary) << live;
    EXPECT_EQ(live, ReadFile(golden)) << d.file;
    EXPECT_EQ(static_cast<int>(ExportedSettings(d.which).size()), d.elements) << d.file;
    EXPECT_EQ(LibxmlCount(live), d.elements) << d.file;
    EXPECT_EQ(LibxmlCount(ReadFile(golden)), d.elements) << d.file;
    const std::string copy = (root / d.file).string();
    std::ofstream(copy, std::ios::binary) << live;
    EXPECT_EQ(PythonCount(copy), d.elements) << d.file;
    EXPECT_EQ(PythonCount(golden), d.elements) << d.file;
    // The credentials are an empty element, their value nowhere.
    EXPECT_EQ(live.find(kSecret), std::string::npos) << d.file;
  }
  const std::string all = Document(SettingsDocument::All);
  EXPECT_NE(all.find("  <ManualScanAdminUserCredentials></ManualScanAdminUserCredentials>\n"), std::string::npos);
  EXPECT_NE(all.find("  <Language>&lt; &amp; &gt; &apos; &quot; \xC3\xA9</Language>\n"), std::string::npos);
  EXPECT_NE(all.find("  <TalmirePort>-2147483648</TalmirePort>\n"), std::string::npos);
  EXPECT_NE(all.find("  <QuarantineCleanupExceptionsTable />\n"), std::string::npos);
  // Only rows 1 and 3 of the templates are complete.
  EXPECT_NE(all.find("<MessageTemplateActive>-1</MessageTemplateActive>"), std::string::npos);
  EXPECT_EQ(all.find("<MessageTemplateActive>2</MessageTemplateActive>"), std::string::npos);
  EXPECT_NE(all.find("<MessageTemplateActive>-3</MessageTemplateActive>"), std::string::npos);
}

TEST_F(SettingsXmlTest, VariablesLandInTheirElements) {
  // A few variables named here by their own constants, so that a wrong OID in
  // the export's table shows.
  ASSERT_TRUE(velmoran::test::Set(oid::kManualMaxMailNestedLevel, "4242"));
  ASSERT_TRUE(
      velmoran::test::Set(std::string(oid::kOutboundTransport) + oid::transport::kDisclaimerText, "disclaimer", true));
  ASSERT_TRUE(velmoran::test::Set(oid::kBackgroundVirusScanSandbox, "-7"));
  ASSERT_TRUE(velmoran::test::Set(std::string(oid::kRealtimeStoreScan) + oid::store_scan::kGraywareReplacementTemplate,
                                  "rt grayware", true));
  BuildAll();
  const std::string all = Document(SettingsDocument::All);
  EXPECT_EQ(all,
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Settings>\n"
            "  <OutboundDisclaimerText>disclaimer</OutboundDisclaimerText>\n"
            "  <RealtimeGraywareScanReplacementTextTemplate>rt grayware</RealtimeGraywareScanReplacementTextTemplate>\n"
            "  <BackgroundVirusScanSandbox>-7</BackgroundVirusScanSandbox>\n"
            "  <ManualMaxMailNestedLevel>4242</ManualMaxMailNestedLevel>\n"
            "  <ManualScanAdminUserCredentials></ManualScanAdminUserCredentials>\n"
            "</Settings>\n");
  EXPECT_EQ(Document(SettingsDocument::Transport),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Settings>\n"
            "  <OutboundDisclaimerText>disclaimer</OutboundDisclaimerText>\n"
            "</Settings>\n");
}

TEST_F(SettingsXmlTest, ATableAskedForAColumnBeyondItIsLeftOutOfTheNextBuild) {
  ASSERT_NO_FATAL_FAILURE(LoadFixedPolicy());
  BuildAll();
  const auto before = CachedSettingsXml(SettingsDocument::All);
  ASSERT_TRUE(before);
  EXPECT_NE(before->find("<FileListsTable>"), std::string::npos);
  // Three columns where five are asked for.
  ASSERT_TRUE(velmoran::test::Import(root.path().string(),
                                     std::string(oid::kFileListsTable) + " = table\n| 1, \"a\", \"b\"\n"));
  BuildAll();
  const auto after = CachedSettingsXml(SettingsDocument::All);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->find("FileListsTable"), std::string::npos);
  EXPECT_EQ(LibxmlCount(*after), 332);
  EXPECT_EQ(LibxmlCount(Document(SettingsDocument::Storage)), 139);
  // The reader of the previous document still has it whole.
  EXPECT_NE(before->find("<FileListsTable>"), std::string::npos);
}

TEST_F(SettingsXmlTest, NothingBeforeTheFirstBuildAndANullSessionKeepsTheDocuments) {
  for (auto which : {SettingsDocument::All, SettingsDocument::Storage, SettingsDocument::Transport})
    EXPECT_FALSE(CachedSettingsXml(which));
  saveAllSettings2Xml(nullptr);
  EXPECT_FALSE(CachedSettingsXml(SettingsDocument::All));
  BuildAll();
  const auto built = CachedSettingsXml(SettingsDocument::Storage);
  ASSERT_TRUE(built);
  saveStorageSettings2Xml(nullptr);
  EXPECT_EQ(CachedSettingsXml(SettingsDocument::Storage), built);
}

TEST_F(SettingsXmlTest, TableColumnsAreCheckedBeforeAnythingIsWritten) {
  // Columns: an integer, a text, and one without a type.
  ZbPolicyVar table = nullptr;
  ASSERT_EQ(ZbpCreatePolicyTable(&table), ZBP_OK);
  ASSERT_EQ(ZbpInsertColumn(table, -1, ZBP_TYPE_INT), ZBP_OK);
  ASSERT_EQ(ZbpInsertColumn(table, -1, ZBP_TYPE_STRING), ZBP_OK);
  ASSERT_EQ(ZbpInsertColumn(table, -1, ZBP_TYPE_NONE), ZBP_OK);
  for (uint32_t r = 0; r < 2; ++r) {
    ASSERT_EQ(ZbpInsertRow(table, -1), ZBP_OK);
    ASSERT_EQ(ZbpSetCellInt(table, r, 0, -5 - static_cast<int32_t>(r)), ZBP_OK);
    ASSERT_EQ(ZbpSetCellStringW(table, r, 1, r ? "b&" : "a<"), ZBP_OK);
  }
  ASSERT_EQ(ZbpSetOID(table, oid::kFileListsTable), ZBP_OK);
  ASSERT_EQ(PolicyClientSetPolicy(session->session(), table), ZBP_OK);
  ZbpClose(table);

  const struct {
    const char* name;
    std::vector<TableColumn> columns;
    bool result;
    const char* written;
  } cases[] = {
      {"both typed columns, in index order",
       {{1, "B"}, {0, "A"}},
       true,
       "  <T>\n    <xT>\n      <A>-5</A>\n      <B>a&lt;</B>\n    </xT>\n"
       "    <xT>\n      <A>-6</A>\n      <B>b&amp;</B>\n    </xT>\n  </T>\n"},
      {"a column without a type leaves every row out", {{0, "A"}, {2, "C"}}, true, "  <T>\n  </T>\n"},
      {"a repeated index", {{0, "A"}, {0, "B"}}, false, ""},
      {"an unnamed column", {{0, ""}}, false, ""},
      {"a column beyond the table", {{0, "A"}, {3, "D"}}, false, ""},
  };
  for (const auto& c : cases) {
    std::string document = "start\n", rowBuffer;
    EXPECT_EQ(PolicyTableToXml(document, rowBuffer, session->session(), oid::kFileListsTable, "T", c.columns), c.result)
        << c.name;
    EXPECT_EQ(document, std::string("start\n") + c.written) << c.name;
  }
  std::string document, rowBuffer;
  EXPECT_FALSE(PolicyTableToXml(document, rowBuffer, session->session(), oid::kScheduledTasksTable, "T",
                                std::vector<TableColumn>{{0, "A"}}));
  EXPECT_EQ(document, "");
}

TEST_F(SettingsXmlTest, ReadersTakeWholeDocumentsWhileTheyAreRebuilt) {
  ASSERT_NO_FATAL_FAILURE(LoadFixedPolicy());
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  auto reader = [&] {
    while (!stop) {
      for (auto which : {SettingsDocument::All, SettingsDocument::Storage, SettingsDocument::Transport}) {
        const auto doc = CachedSettingsXml(which);
        if (doc && !doc->ends_with("</Settings>\n")) ++torn;
      }
    }
  };
  std::thread a(reader), b(reader);
  for (int i = 0; i < 3; ++i) BuildAll();
  stop = true;
  a.join();
  b.join();
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(LibxmlCount(Document(SettingsDocument::Transport)), 229);
}

}  // namespace

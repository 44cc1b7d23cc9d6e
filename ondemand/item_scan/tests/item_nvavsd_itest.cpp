// The item scanner against a real scan server (nvavsd with its libclamav
// engine): clamav-testfiles' clam.zip in an attachment and clam.exe in an
// attached message are found, replaced by the virus-information text and
// quarantined; the changed item still reads in Python's email package, and
// its unchanged parts are written back byte for byte.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "ondemand/item_scan/scan_client.h"
#include "ondemand/item_scan/tests/item_fixture.h"
#include "tests/support/scan_server_process.h"

namespace velmoran::ods::test {
namespace {

namespace fs = std::filesystem;

constexpr const char kTestFiles[] = "/usr/share/clamav-testfiles";

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Output(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buffer[512];
    while (fgets(buffer, sizeof buffer, p)) out += buffer;
    pclose(p);
  }
  return out;
}

// The file names of the parts Python's email package reads in the text.
std::string PythonPartNames(const fs::path& file) {
  return Output("python3 -c \"import email,sys; m=email.message_from_binary_file(open(sys.argv[1],'rb'));"
                "print(' '.join(str(p.get_filename()) for p in m.walk() if p.get_filename()))\" '" +
                file.string() + "' 2>&1");
}

#ifdef PART_NAMES_GMIME
// The same as GMime 3 reads them.
std::string GMimePartNames(const fs::path& file) {
  return Output(std::string(PART_NAMES_GMIME) + " '" + file.string() + "' 2>&1");
}
#endif

class ItemWithNvavsd : public ItemTexts {
 protected:
  static void SetUpTestSuite() {
    ItemTexts::SetUpTestSuite();
    if (!fs::exists(fs::path(kTestFiles) / "clam.zip")) return;
    s_server = new velmoran::test::ScanServerProcess({NVMA_BINARY, NVMACTL_BINARY, NVAVSD_BINARY},
                                                     s_root->path() / "server");
    if (!s_server->Start()) return;
    ScanClientSettings settings;
    settings.serverAddress = s_server->address();
    settings.connectionTimeout = 60;
    settings.reconnectInterval = 1;
    settings.errorActions = {2, 2, 2, 2, 2, 2};
    s_started = StartScanClient(settings);
  }
  static void TearDownTestSuite() {
    StopScanClient();
    delete s_server;
    ItemTexts::TearDownTestSuite();
  }
  void SetUp() override {
    if (!fs::exists(fs::path(kTestFiles) / "clam.zip")) GTEST_SKIP() << "clamav-testfiles is not installed";
    ASSERT_TRUE(s_started);
  }
  static inline velmoran::test::ScanServerProcess* s_server = nullptr;
  static inline bool s_started = false;
};

TEST_F(ItemWithNvavsd, TestFilesInAttachmentsAndNestedMessagesAreReplaced) {
  const std::string clean = AttachmentPart("numbers.txt", "quarterly numbers and nothing else", "text/plain");
  const std::string inner = Mail({AttachmentPart("clam.exe", ReadFile(fs::path(kTestFiles) / "clam.exe"))},
                                 "Inner text.\r\n", "in1");
  const std::string mail = Mail({clean, AttachmentPart("clam.zip", ReadFile(fs::path(kTestFiles) / "clam.zip"), "application/zip"),
                                 "Content-Type: message/rfc822\r\n\r\n" + inner});
  Recorder rec;
  CStatistics statistics;
  ODSSettingsValues values = Baseline();
  values.ArchiveProcessing.Enabled = true;
  ODSSettingsPtr task(new ODSSettings(values));
  ItemScanner scanner(RecordingEnvironment(rec, task, &statistics));
  auto message = Load(mail);
  uint32_t changed = 0, quarantined = 0;
  ASSERT_EQ(scanner.HrODScanMessage(message.get(), true, &changed, &quarantined, nullptr, "/MBX/john/Inbox/1.eml", 0,
                                    1, true),
            S_OK);
  EXPECT_EQ(changed, 1u);
  const std::string text = TextOf(message.get());
  ASSERT_EQ(rec.rows.size(), 2u);
  EXPECT_EQ(rec.rows[0].name, "clam.exe");  // the last part first
  EXPECT_EQ(rec.rows[1].name, "clam.zip");
  for (const Row& row : rec.rows) EXPECT_EQ(row.type, 0x21u);
  ASSERT_EQ(rec.quarantined.size(), 2u);
  EXPECT_EQ(text.find(clean), text.find("Content-Type: text/plain; name=\"numbers.txt\""));
  EXPECT_NE(text.find(clean), std::string::npos);
  const fs::path file = s_root->path() / "changed.eml";
  std::ofstream(file, std::ios::binary) << text;
  EXPECT_EQ(PythonPartNames(file), "numbers.txt VirusInfo.txt VirusInfo.txt\n");
#ifdef PART_NAMES_GMIME
  EXPECT_EQ(GMimePartNames(file), "numbers.txt VirusInfo.txt VirusInfo.txt\n");
#endif
  EXPECT_EQ(statistics.Copy().Mailboxes.MessagesInfected, 1u);
}

}  // namespace
}  // namespace velmoran::ods::test

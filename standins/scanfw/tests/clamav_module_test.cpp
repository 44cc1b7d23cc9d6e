// The libclamav engine module driven through the EMX calls by the test host:
// each test copies the module into a fresh program directory and installs
// the shipped database into its database directory there.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "standins/scanfw/engine_dirs.h"
#include "standins/scanfw/host/emx_host.h"
#include "standins/scanfw/signatures.h"
#include "tests/support/temp_root.h"

namespace fs = std::filesystem;

namespace scanfw::test {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

class ClamavModule : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = m_root / "program";
    fs::create_directories(m_dir);
    fs::copy_file(SCANFW_CLAMAV_MODULE, m_dir / "libnvepx32.so");
    std::string error;
    ASSERT_TRUE(WriteTestDatabase(m_dir.string(), kClamTestBinary, &error)) << error;
    m_db = DatabaseDirectory(m_dir.string(), kClamavEngineId);
  }
  void TearDown() override {
    if (m_host.entry().uninitialize) m_host.entry().uninitialize();
  }

  // Loads, probes and initialises the module.
  void Start() {
    ASSERT_TRUE(m_host.Load((m_dir / "libnvepx32.so").string()));
    ASSERT_TRUE(m_host.MissingRequired().empty());
    EMX_MODULE_INFO info{};
    ASSERT_EQ(m_host.ProbeVersion(&info), EMX_VERSION_1_18);
    ASSERT_NE(m_host.entry().initialize(), 0);
  }

  // Scans `content` as one in-memory object and returns the detection events.
  std::vector<RecordedEvent> ScanContent(const std::string& content, int32_t* result = nullptr) {
    m_host.ClearEvents();
    m_host.PutObject("*4711*.bin", content);
    int32_t r = m_host.Scan("*4711*.bin");
    if (result) *result = r;
    EXPECT_EQ(m_host.OpenHandles(), 0u);
    return m_host.EventsOf(EMX_EVENT_DETECTION);
  }

  velmoran::test::TempRoot m_root;
  fs::path m_dir;
  fs::path m_db;  // the database directory
  EmxHost m_host;
};

TEST_F(ClamavModule, ModuleInformationFollowsTheVersion) {
  ASSERT_TRUE(m_host.Load((m_dir / "libnvepx32.so").string()));
  EMX_MODULE_INFO info;
  std::memset(&info, 0xAB, sizeof(info));
  ASSERT_EQ(m_host.GetInfo(EMX_VERSION_1_12, &info), 1);
  EXPECT_EQ(info.wSize, EMX_MODULE_INFO_SIZE_OLD);
  EXPECT_EQ(info.wModuleId, 10010);
  EXPECT_NE(info.wDbYear, 0);
  // The 1.18 part is left alone for an older version.
  EXPECT_EQ(info.wDbVersionMajor, 0xABAB);
  EXPECT_EQ(info.dwDbVersionBuild, 0xABABABABu);

  ASSERT_EQ(m_host.GetInfo(EMX_VERSION_1_18, &info), 1);
  EXPECT_EQ(info.wSize, EMX_MODULE_INFO_SIZE);
  EXPECT_EQ(info.wDbVersionMajor, 0);
  EXPECT_NE(std::string(info.szName), "");

  EXPECT_EQ(m_host.GetInfo(EMX_VERSION(1, 19), &info), 0);
  info.wSize = 64;  // too small for any version
  EXPECT_EQ(m_host.entry().getModuleInformation(EMX_VERSION_1_10, &info, nullptr, nullptr), 0);
}

TEST_F(ClamavModule, DetectsTheTestFileThroughTheFileTable) {
  Start();
  EXPECT_NE(m_host.entry().reportScanningStatus(), 0);
  int32_t result = 0;
  // The object exists only in the host's memory, so it is read through the table.
  auto hits = ScanContent(StandardTestFile(), &result);
  EXPECT_EQ(result, 1);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].text, kTestFileDetection);
  EXPECT_EQ(hits[0].code, EMX_ACTION_NONE);
  EXPECT_EQ(hits[0].flags, 0u);
  EXPECT_EQ(hits[0].context, m_host.context());
}

TEST_F(ClamavModule, DetectsTheClamavTestBinary) {
  if (!fs::exists(kClamTestBinary)) GTEST_SKIP() << "clamav-testfiles is not installed";
  Start();
  auto hits = ScanContent(ReadFile(kClamTestBinary));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].text, kTestBinaryDetection);
}

TEST_F(ClamavModule, CleanObjectsRaiseNoEvent) {
  Start();
  for (const std::string& content : {std::string(), std::string("plain text\n"), std::string(300000, 'x'),
                                     StandardTestFile().substr(0, 60)}) {
    int32_t result = 0;
    EXPECT_TRUE(ScanContent(content, &result).empty()) << content.size();
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(m_host.EventsOf(EMX_EVENT_ERROR).empty());
  }
}

TEST_F(ClamavModule, ContainersAreLeftToTheServer) {
  // Archive and mail unpacking are off: the test binary inside them is not found.
  for (const char* name : {"clam.zip", "clam.mail", "clam.exe.mbox.base64"}) {
    if (!fs::exists(std::string("/usr/share/clamav-testfiles/") + name))
      GTEST_SKIP() << "clamav-testfiles is not installed";
  }
  Start();
  for (const char* name : {"clam.zip", "clam.mail", "clam.exe.mbox.base64"})
    EXPECT_TRUE(ScanContent(ReadFile(std::string("/usr/share/clamav-testfiles/") + name)).empty()) << name;
}

TEST_F(ClamavModule, PuaDetectionsAreGreywareAndDroppedInDatabasesCount) {
  const std::string tool = "a harmless but unwanted tool\n";
  WriteFile(m_db / "admin.hdb", HashSignature(tool, "PUA.Win.Tool.Velmoran") + "\n" +
                                     HashSignature("another sample\n", "Admin.Sample") + "\n");
  Start();
  auto hits = ScanContent(tool);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].text, "PUA.Win.Tool.Velmoran");
  EXPECT_EQ(hits[0].flags, EMX_DETECT_GREYWARE);
  hits = ScanContent("another sample\n");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].text, "Admin.Sample");
  EXPECT_EQ(hits[0].flags, 0u);
}

TEST_F(ClamavModule, ABrokenDatabaseIsReportedAndTheOthersStillWork) {
  WriteFile(m_db / "broken.hdb", "this is not a signature\n");
  Start();
  bool reported = false;
  for (const auto& e : m_host.EventsOf(EMX_EVENT_DBFILE))
    reported |= e.code == EMX_DBFILE_INVALID && e.text == "broken.hdb" && e.context == nullptr;
  EXPECT_TRUE(reported);
  EXPECT_NE(m_host.entry().reportScanningStatus(), 0);
  EXPECT_EQ(ScanContent(StandardTestFile()).size(), 1u);
}

TEST_F(ClamavModule, NoSignaturesMeansNoScanning) {
  fs::remove(m_db / kTestDatabaseName);
  // Databases are read from the database directory only, never from among
  // the program files.
  std::string error;
  ASSERT_TRUE(WriteTestDatabaseFile(m_dir.string(), "", &error)) << error;
  Start();
  EXPECT_EQ(m_host.entry().reportScanningStatus(), 0);
  auto errors = m_host.EventsOf(EMX_EVENT_ERROR);
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors[0].code, EMXERROR_NODBFILE);
}

TEST_F(ClamavModule, ReloadTakesNewDatabaseFilesIntoUse) {
  Start();
  const std::string sample = "sample that arrives with an update\n";
  EXPECT_TRUE(ScanContent(sample).empty());
  EXPECT_NE(m_host.entry().autoReloadOff(), 0);
  WriteFile(m_db / "update.hdb", HashSignature(sample, "Update.Sample") + "\n");
  EXPECT_NE(m_host.entry().reloadDatabases(), 0);
  EXPECT_NE(m_host.entry().autoReloadOn(), 0);
  EXPECT_EQ(ScanContent(sample).size(), 1u);
}

TEST_F(ClamavModule, ScansRunWhileTheDatabasesAreReloaded) {
  Start();
  m_host.ClearEvents();
  const int scanned = m_host.ScanFromThreads(StandardTestFile(), 4, 25, [&] {
    for (int k = 0; k < 5; ++k) EXPECT_EQ(m_host.entry().reloadDatabases(), 1);
  });
  EXPECT_EQ(scanned, 100);
  EXPECT_EQ(m_host.EventsOf(EMX_EVENT_DETECTION).size(), 100u);
  EXPECT_EQ(m_host.OpenHandles(), 0u);
}

TEST_F(ClamavModule, FileTableFailuresBecomeErrorEvents) {
  Start();
  struct Case {
    bool failOpen, failRead;
    int64_t size;
    uint16_t code;
  } cases[] = {
      {true, false, -1, EMXERROR_FILEOPEN},
      {false, true, -1, EMXERROR_FILEREAD},
      {false, false, int64_t{1} << 31, EMXERROR_FILESIZE},  // too big for libclamav to read whole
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
    EXPECT_FALSE(errors[0].hasText);  // the server words the file error itself
  }
  m_host.FailOpens(false);
  m_host.FailReads(false);
  m_host.FakeSize(-1);
  m_host.ClearEvents();
  EXPECT_EQ(m_host.Scan("*not-there"), 0);
  EXPECT_EQ(m_host.EventsOf(EMX_EVENT_ERROR).size(), 1u);
}

TEST_F(ClamavModule, AStopAnswerEndsTheScanWithoutAVerdict) {
  Start();
  m_host.StopAfterQueries(0);
  int32_t result = 1;
  EXPECT_TRUE(ScanContent(StandardTestFile(), &result).empty());
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(m_host.EventsOf(EMX_EVENT_ERROR).empty());
  // Large objects are asked about again while they are read.
  m_host.StopAfterQueries(1);
  EXPECT_TRUE(ScanContent(std::string(16u << 20, 'a'), &result).empty());
  EXPECT_EQ(result, 0);
  EXPECT_EQ(m_host.Queries(), 2);
  // A scan without a request (the server's own status check) is not asked.
  m_host.StopAfterQueries(0);
  m_host.ClearEvents();
  m_host.PutObject("*own", StandardTestFile());
  EXPECT_EQ(m_host.entry().scanFile("*own", 0, 0, nullptr), 1);
  EXPECT_EQ(m_host.Queries(), 0);
}

TEST_F(ClamavModule, ScanFileExChecksItsRecord) {
  Start();
  m_host.PutObject("*obj", StandardTestFile());
  EXPECT_EQ(m_host.ScanEx("*obj", 1, nullptr), 1);
  EXPECT_EQ(m_host.EventsOf(EMX_EVENT_DETECTION).size(), 1u);
  m_host.ClearEvents();
  EMX_SCAN_PARAMS p{};
  p.wSize = 8;
  p.pszPath = "*obj";
  EXPECT_EQ(m_host.entry().scanFileEx(&p), 0);
  auto errors = m_host.EventsOf(EMX_EVENT_ERROR);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].code, EMXERROR_INVALIDPARAMETER);
}

TEST_F(ClamavModule, ValidationLoadsTheSetIntoAScratchEngine) {
  Start();
  const fs::path update = m_root / "update";
  fs::create_directories(update);
  std::string error;
  ASSERT_TRUE(WriteTestDatabaseFile(update.string(), "", &error)) << error;  // replaces the one in use
  WriteFile(update / "extra.ndb", "Extra.Body:0:*:68656c6c6f20776f726c64\n");
  WriteFile(update / "readme.txt", "not a database\n");

  EXPECT_EQ(m_host.Validate(update.string().c_str()), 1);
  std::map<std::string, uint16_t> seen;
  for (const auto& f : m_host.validated()) {
    seen[f.name] = f.status;
    EXPECT_NE(f.date, 0u);
  }
  EXPECT_EQ(seen, (std::map<std::string, uint16_t>{{kTestDatabaseName, EMX_DBFILE_UPDATED},
                                                     {"extra.ndb", EMX_DBFILE_NEW}}));
  // Validation changes nothing in use.
  EXPECT_TRUE(ScanContent("hello world").empty());

  m_host.ClearEvents();
  WriteFile(update / "bad.ndb", "Bad.Body:0:*:zz\n");
  EXPECT_EQ(m_host.Validate(update.string().c_str()), 0);
  bool badSeen = false;
  for (const auto& f : m_host.validated()) badSeen |= f.name == "bad.ndb" && f.status == EMX_DBFILE_INVALID;
  EXPECT_TRUE(badSeen);

  // No directory: the set in use.
  m_host.ClearEvents();
  EXPECT_EQ(m_host.entry().validateDatabases(nullptr, nullptr), 1);
}

}  // namespace
}  // namespace scanfw::test

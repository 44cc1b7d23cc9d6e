// The libclamav engine module driven through the EMX calls by the test host:
// the EMX and signature contracts over its description, and what is its own
// (the clamav-testfiles binary, containers left to the server, PUA names).
// Each test copies the module into a fresh program directory and installs
// the shipped database into its database directory there.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "standins/scanfw/engine_dirs.h"
#include "standins/scanfw/signatures.h"
#include "standins/scanfw/tests/signature_module_contract.h"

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

struct ClamavModule : ShippedTestFile {
  static constexpr const char* kFile = "libnvepx32.so";
  static constexpr const char* kBuilt = SCANFW_CLAMAV_MODULE;
  static constexpr unsigned kEngineId = kClamavEngineId;
  static constexpr const char* kName = "Tervel (libclamav)";
  static constexpr const char* kSettings = nullptr;
  static constexpr const char* kShipped = kTestDatabaseName;
  static constexpr int64_t kTooLarge = int64_t{1} << 31;  // too big for libclamav to read whole

  void Install(const fs::path& programDir) {
    std::string error;
    ASSERT_TRUE(WriteTestDatabase(programDir.string(), kClamTestBinary, &error)) << error;
  }
  std::map<std::string, uint16_t> WriteUpdate(const fs::path& dir) const {
    std::string error;
    EXPECT_TRUE(WriteTestDatabaseFile(dir.string(), "", &error)) << error;  // replaces the one in use
    WriteFile(dir / "extra.ndb", "Extra.Body:0:*:68656c6c6f20776f726c64\n");
    WriteFile(dir / "readme.txt", "not a database\n");
    return {{kTestDatabaseName, EMX_DBFILE_UPDATED}, {"extra.ndb", EMX_DBFILE_NEW}};
  }
  std::string WriteInvalid(const fs::path& dir) const {
    WriteFile(dir / "bad.ndb", "Bad.Body:0:*:zz\n");
    return "bad.ndb";
  }

  static bool WriteShipped(const std::string& dir, std::string* error) { return WriteTestDatabaseFile(dir, "", error); }
  static std::string WriteDatabase(const fs::path& dir, const std::string& stem, const std::string& object,
                                   const std::string& name) {
    WriteFile(dir / (stem + ".hdb"), HashSignature(object, name) + "\n");
    return stem + ".hdb";
  }
  static std::string WriteBroken(const fs::path& dir) {
    WriteFile(dir / "broken.hdb", "this is not a signature\n");
    return "broken.hdb";
  }
};

INSTANTIATE_TYPED_TEST_SUITE_P(Clamav, EngineModuleContract, ClamavModule);
INSTANTIATE_TYPED_TEST_SUITE_P(Clamav, SignatureModuleContract, ClamavModule);

using ClamavModuleTest = EngineModuleTest<ClamavModule>;

TEST_F(ClamavModuleTest, DetectsTheClamavTestBinary) {
  if (!fs::exists(kClamTestBinary)) GTEST_SKIP() << "clamav-testfiles is not installed";
  if (!Start()) return;
  EXPECT_THAT(ScanContent(ReadFile(kClamTestBinary)), ::testing::ElementsAre(Finding(0, 0, kTestBinaryDetection)));
}

TEST_F(ClamavModuleTest, ContainersAreLeftToTheServer) {
  // Archive and mail unpacking are off: the test binary inside them is not found.
  for (const char* name : {"clam.zip", "clam.mail", "clam.exe.mbox.base64"}) {
    if (!fs::exists(std::string("/usr/share/clamav-testfiles/") + name))
      GTEST_SKIP() << "clamav-testfiles is not installed";
  }
  if (!Start()) return;
  for (const char* name : {"clam.zip", "clam.mail", "clam.exe.mbox.base64"})
    EXPECT_TRUE(ScanContent(ReadFile(std::string("/usr/share/clamav-testfiles/") + name)).empty()) << name;
}

TEST_F(ClamavModuleTest, PuaDetectionsAreGreyware) {
  const std::string tool = "a harmless but unwanted tool\n";
  WriteFile(fs::path(DatabaseDirectory(m_dir.string(), kClamavEngineId)) / "admin.hdb",
            HashSignature(tool, "PUA.Win.Tool.Velmoran") + "\n");
  if (!Start()) return;
  EXPECT_THAT(ScanContent(tool),
              ::testing::ElementsAre(Finding(EMX_ACTION_NONE, EMX_DETECT_GREYWARE, "PUA.Win.Tool.Velmoran")));
}

// Asked to unpack, the module reports each object libclamav takes out;
// asked for their bytes too, each report is followed by the object's bytes
// (an attachment in a transfer encoding no standard names, decoded).
TEST_F(ClamavModuleTest, TheBytesOfWhatItTakesOutFollowWhenAsked) {
  if (!Start()) return;
  m_host.GoOnUnpacking(true);
  const std::string sample = "x " + TextTestPattern() + " y";  // the base64 below
  m_host.PutObject("*4713*.eml",
                   "From: a@example.org\r\nSubject: s\r\nMIME-Version: 1.0\r\n"
                   "Content-Type: application/pdf; name=\"r.pdf\"\r\nContent-Transfer-Encoding: bas64\r\n\r\n"
                   "eCBWRUxNT1JBTi1EVU9WRVgtVEVTVC1QQVRURVJOIHk=\r\n");
  for (const bool bytes : {false, true}) {
    SCOPED_TRACE(bytes ? "with the bytes" : "without the bytes");
    m_host.ClearEvents();
    const std::string settings =
        std::string(EMX_SETTING_UNPACK " " EMX_SETTING_UNPACK_MAIL) + (bytes ? " " EMX_SETTING_INNER_DATA : "");
    EXPECT_EQ(m_host.ScanEx("*4713*.eml", 0, settings.c_str()), 1);
    const auto inner = m_host.EventsOf(EMX_EVENT_INNER_OBJECT);
    const auto data = m_host.EventsOf(EMX_EVENT_INNER_DATA);
    EXPECT_FALSE(inner.empty());
    if (!bytes) {
      EXPECT_TRUE(data.empty());
      continue;
    }
    EXPECT_EQ(data.size(), inner.size());
    bool decoded = false;
    for (const auto& e : data) {
      EXPECT_EQ(e.text.size(), e.flags);
      decoded = decoded || e.text.find(sample) != std::string::npos;
    }
    EXPECT_TRUE(decoded);
  }
}

// What libclamav only logs fails the scan: with no scratch folder where the
// host said (removed meanwhile) it cannot look at the samples and answers
// "clean"; the module reports the error instead, and scans again once the
// folder is back.
TEST_F(ClamavModuleTest, AnErrorLibclamavOnlyLogsFailsTheScan) {
  const char* const names[] = {"clam.exe", "clam.zip", "clam.7z", "clam.arj"};
  for (const char* name : names)
    if (!fs::exists(std::string("/usr/share/clamav-testfiles/") + name))
      GTEST_SKIP() << "clamav-testfiles is not installed";
  if (!Start()) return;
  const fs::path scratch = m_dir / "scratch";
  ASSERT_TRUE(fs::create_directory(scratch));
  ASSERT_NE(m_host.entry().setScratchDirectory, nullptr);
  ASSERT_EQ(m_host.entry().setScratchDirectory((scratch.string() + "/").c_str()), 1);
  for (bool there : {false, true}) {
    if (!there)
      fs::remove(scratch);
    else
      fs::create_directory(scratch);
    for (const char* name : names) {
      SCOPED_TRACE(std::string(name) + (there ? "" : ", no scratch folder"));
      m_host.ClearEvents();
      m_host.PutObject("*4712*.bin", ReadFile(std::string("/usr/share/clamav-testfiles/") + name));
      const int32_t ok = m_host.Scan("*4712*.bin");
      const Findings found = m_host.EventsOf(EMX_EVENT_DETECTION);
      if (there) {
        EXPECT_EQ(ok, 1);
        EXPECT_EQ(found.size(), std::string(name) == "clam.exe" ? 1u : 0u);  // containers are the server's
        EXPECT_TRUE(Errors().empty());
      } else {
        EXPECT_EQ(ok, 0);
        EXPECT_TRUE(found.empty());
        ASSERT_EQ(Errors().size(), 1u);
        EXPECT_EQ(Errors()[0].code, EMXERROR_FILEWRITE);
        EXPECT_NE(Errors()[0].text.find("temporary"), std::string::npos) << Errors()[0].text;
      }
    }
  }
}

}  // namespace
}  // namespace scanfw::test

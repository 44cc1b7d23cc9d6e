// The libclamav engine module through the server's engine loading, engine
// loop and file table: the standard test file (assembled here, never
// stored) and the test binary of clamav-testfiles.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "scan-server/engines/engine_files.h"
#include "scan-server/engines/file_scan.h"
#include "scan-server/engines/scan_engines.h"
#include "scan-server/engines/tests/engine_fixture.h"
#include "scan-server/protocol/scip_messages.h"
#include "scan-server/scan/scan_request.h"
#include "standins/scanfw/signatures.h"

namespace nvavsd {
namespace {

using namespace scip;
using test::EngineFixture;

class ClamavEngineTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    Install(SCANFW_CLAMAV_MODULE, "libnvepx32.so");
    std::string error;
    ASSERT_TRUE(scanfw::WriteTestDatabase(m_dir.string(), scanfw::kClamTestBinary, &error)) << error;
    ASSERT_EQ(load_emx_scanners(Config("h")), 0);
    FScanModule* m = g_theScanners.find(kEngineIdTervel);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->status(), kEngineStatusWorking) << m->lastError();
  }

  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
};

TEST_F(ClamavEngineTest, DetectsTheTestFileInMemoryAndInAWorkFile) {
  FMemoryDataSource source(scanfw::StandardTestFile());
  FMemoryObject object(source, "sample.com");
  FScanRequest r(NextScanRequestId());
  r.setObjectName(object.pseudoName());
  r.setTimeout(60);
  EXPECT_TRUE(scan_file_for_viruses(&r));
  EXPECT_EQ(r.result(), NVAVS_SRC_INFECTED);
  EXPECT_EQ(r.alertText(), scanfw::kTestFileDetection);
  EXPECT_EQ(r.virusCheckKeyword(), std::string("virus-check=") + scanfw::kTestFileDetection);

  std::string work = (m_root / "work.tmp").string();
  std::ofstream(work, std::ios::binary) << "prefix " << scanfw::StandardTestFile();
  FScanRequest clean(NextScanRequestId());
  clean.setObjectName(work);
  clean.setTimeout(60);
  EXPECT_TRUE(scan_file_for_viruses(&clean));
  EXPECT_EQ(clean.result(), NVAVS_SRC_CLEAN);  // a hash signature: other bytes, other hash
  std::ofstream(work, std::ios::binary | std::ios::trunc) << scanfw::StandardTestFile();
  FScanRequest infected(NextScanRequestId());
  infected.setObjectName(work);
  infected.setTimeout(60);
  EXPECT_TRUE(scan_file_for_viruses(&infected));
  EXPECT_EQ(infected.result(), NVAVS_SRC_INFECTED);
  std::filesystem::remove(work);
}

TEST_F(ClamavEngineTest, DetectsTheTestBinaryOfClamavTestfiles) {
  if (!std::filesystem::exists(scanfw::kClamTestBinary)) GTEST_SKIP() << "clamav-testfiles is not installed";
  std::string binary = ReadFile(scanfw::kClamTestBinary);
  // Through an open work file as a registered source, as a local-mode file
  // transfer would give it.
  std::string work = (m_root / "clam.bin").string();
  std::ofstream(work, std::ios::binary) << binary;
  int fd = ::open(work.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  FFileDataSource source(fd);
  FMemoryObject object(source, "clam.exe");
  FScanRequest r(NextScanRequestId());
  r.setObjectName(object.pseudoName());
  r.setTimeout(60);
  EXPECT_TRUE(scan_file_for_viruses(&r));
  ::close(fd);
  EXPECT_EQ(r.result(), NVAVS_SRC_INFECTED);
  EXPECT_EQ(r.alertText(), scanfw::kTestBinaryDetection);
}

TEST_F(ClamavEngineTest, CleanObjectAndEmptyObject) {
  for (const std::string& content : {std::string("just text"), std::string()}) {
    FMemoryDataSource source(content);
    FMemoryObject object(source, "note.txt");
    FScanRequest r(NextScanRequestId());
    r.setObjectName(object.pseudoName());
    r.setTimeout(60);
    EXPECT_TRUE(scan_file_for_viruses(&r));
    EXPECT_EQ(r.result(), NVAVS_SRC_CLEAN);
    EXPECT_EQ(r.virusCheckKeyword(), "virus-check=Clean");
  }
  EXPECT_EQ(CachedHandleCount(), 0u);
}

TEST_F(ClamavEngineTest, VanishedObjectFailsWithAReason) {
  FScanRequest r(NextScanRequestId());
  r.setObjectName((m_root / "gone.tmp").string());
  r.setTimeout(60);
  EXPECT_FALSE(scan_file_for_viruses(&r));
  EXPECT_EQ(r.result(), NVAVS_SRC_FAILED);
  EXPECT_NE(r.errorText().find("cannot be opened due to error: FM API error 1."), std::string::npos)
      << r.errorText();
}

}  // namespace
}  // namespace nvavsd

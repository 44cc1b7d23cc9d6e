// The file-type wrappers: the name tests with real extensions, and
// recognition of files, streams and memory through the type database.
#include "scan-client/filetype/ftr.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <string>

#include "scan-client/filetype/tests/memory_stream.h"
#include "tests/support/temp_root.h"

namespace velmoran::scanclient {
namespace {

const std::string kProgram("MZ\x90\x00\x03\x00\x00\x00\x04\x00", 10);

TEST(FileTypeMatchTest, OwnNameAndRealExtensions) {
  struct Case {
    const char* name;
    const char* list;
    bool all;
    const char* real;
    bool match;
  } cases[] = {
      {"report.doc", "exe", false, "exe com", true},   // a program named like a document
      {"report.doc", "exe", true, "exe com", false},   // all: every real extension must be listed
      {"report.doc", "exe com", true, "exe com", true},
      {"report.doc", "exe", false, nullptr, false},
      {"run.exe", "exe", false, nullptr, true},        // its own name, type unknown
      {"run.exe", "exe", true, nullptr, true},         // all, type unknown: the name decides
      {"run.exe", "exe", true, "pdf", false},          // all, type known: the name is not tested
      {"report.doc", "exe", true, " , ", true},        // all with no real extension given
      {"noext", "exe", false, "exe com", true},
      {nullptr, "exe", false, "exe", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchRealTypeAgainstList(c.name, c.list, c.all, c.real), c.match)
        << (c.name ? c.name : "null") << " " << c.list << " all=" << c.all;
  }
  EXPECT_TRUE(MatchRealTypeAgainstPattern("report.doc", "*.exe\n*.scr", false, "exe com"));
  EXPECT_FALSE(MatchRealTypeAgainstPattern("report.doc", "*.exe\n*.scr", true, "exe com"));
}

using test::MemoryStream;

class FileTypeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ftr_initialize());
    ASSERT_TRUE(ftr_updateMagicDatabase(FtrDatabasePath().c_str()));
  }
  void TearDown() override { ftr_terminate(); }
  velmoran::test::TempRoot m_root;
};

TEST_F(FileTypeTest, FilesStreamsAndMemoryAreRecognised) {
  std::string path = (m_root / "report.doc").string();
  std::ofstream(path, std::ios::binary) << kProgram;
  EXPECT_TRUE(ftr_doesMatchExtList(path.c_str(), "exe", false));
  EXPECT_TRUE(ftr_doesMatchExtListMem("report.doc", kProgram.data(), kProgram.size(), "exe", false));
  EXPECT_FALSE(ftr_doesMatchExtListMem("report.doc", "text", 4, "exe", false));

  MemoryStream stream(kProgram);
  FtrStream named(&stream);
  EXPECT_TRUE(ftr_doesMatchExtList_stream(named.name().c_str(), "report.doc", "exe", false));
  std::string why;
  EXPECT_TRUE(ftr_doesMatchNameList_stream(named.name().c_str(), "report.doc", "*.exe", false, &why));
  EXPECT_EQ(why,
            "Attachments matching '*.exe' are stripped. Real file type: application/x-dosexec; description: "
            "DOS/Windows executable; extensions: exe com");
  // A stream name that is not a registered one opens nothing: the name decides.
  for (const char* bad : {"*zz", "*", "*123456789abcdef01"}) {
    EXPECT_FALSE(ftr_doesMatchExtList_stream(bad, "report.doc", "exe", false)) << bad;
  }
}

TEST_F(FileTypeTest, OnlyRegularFilesAreRead) {
  std::string fifo = (m_root / "pipe.doc").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Would block forever if it were read.
  EXPECT_FALSE(ftr_doesMatchExtList(fifo.c_str(), "exe", false));
  EXPECT_TRUE(ftr_doesMatchExtList((m_root / "missing.exe").string().c_str(), "exe", false));
}

TEST_F(FileTypeTest, AFailedUpdateKeepsTheDatabaseInUse) {
  std::string bad = (m_root / "typemagic.def").string();
  std::ofstream(bad) << "0\tstrin\tMZ\tbroken\n";
  EXPECT_FALSE(ftr_updateMagicDatabase((m_root / "absent.def").string().c_str()));
  EXPECT_FALSE(ftr_updateMagicDatabase(bad.c_str()));
  EXPECT_TRUE(ftr_doesMatchExtListMem("report.doc", kProgram.data(), kProgram.size(), "exe", false));
}

}  // namespace
}  // namespace velmoran::scanclient

// The file object's sticky states and the directory routines.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/support/trace/trace_capture.h"
#include "quarantine-manager/files/disk_file.h"
#include "quarantine-manager/store/quarantine_store.h"
#include "tests/support/temp_root.h"

namespace vlt {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& rel) { return (m_root / rel).string(); }
  velmoran::test::TempRoot m_root;
};

TEST_F(FilesTest, ErrorsAndEndOfFileStickUntilCleared) {
  const std::string path = Path("f");
  velmoran::test::WriteFileBytes(path, "abc");
  velmoran::test::TraceCapture trace(m_root.path());
  {
    CDiskFile f(path.c_str(), CDiskFile::CreateNew, CDiskFile::ReadWrite, CDiskFile::ShareNone, 0);
    EXPECT_FALSE(f.isOpen());
    EXPECT_TRUE(f.isError());
    EXPECT_EQ(f.lastError(), EEXIST);
    char c;
    EXPECT_EQ(f.read(&c, 1), 0u);
  }
  EXPECT_EQ(trace.Count("CDiskFile::open() -1: CreateFile() failed, error 17, '" + path + "'"), 1u);
  EXPECT_EQ(trace.Count("CDiskFile::read() -1: File is not open, 0/1 bytes read"), 1u);

  CDiskFile f(path.c_str(), CDiskFile::OpenExisting, CDiskFile::ReadWrite, CDiskFile::ShareBoth,
              CDiskFile::kSequential);
  ASSERT_TRUE(f.isOpen());
  char buf[8] = {};
  EXPECT_EQ(f.read(buf, sizeof buf), 3u);
  EXPECT_EQ(f.read(buf, sizeof buf), 0u);
  EXPECT_TRUE(f.isEof());
  EXPECT_EQ(f.read(buf, sizeof buf), 0u);  // stays at the end until cleared
  EXPECT_EQ(trace.Count("Previous error not cleared, isEof()==true, isError()==false, 0/8 bytes read"), 1u);
  EXPECT_EQ(f.append("de", 2), 2u);  // end of file alone does not stop a write
  ASSERT_TRUE(f.rewind());
  EXPECT_EQ(f.read(buf, sizeof buf), 5u);
  EXPECT_EQ(std::string(buf, 5), "abcde");

  // A failed write blocks further writes until cleared.
  CDiskFile readOnly(path.c_str(), CDiskFile::OpenExisting, CDiskFile::Read, CDiskFile::ShareNone, 0);
  EXPECT_EQ(readOnly.write("x", 1), 0u);
  EXPECT_TRUE(readOnly.isError());
  EXPECT_EQ(readOnly.write("x", 1), 0u);
  EXPECT_EQ(trace.Count("isEof()==false, isError()==true, 0/1 bytes written"), 1u);
  readOnly.clearError();
  EXPECT_FALSE(readOnly.isError());
}

TEST_F(FilesTest, PositionsSizesAndTimes) {
  const std::string path = Path("g");
  CDiskFile closed(path.c_str());
  EXPECT_TRUE(closed.setPosition(0, 0));
  EXPECT_FALSE(closed.setPosition(5, 0));
  EXPECT_FALSE(closed.exists());
  EXPECT_TRUE(closed.isEmpty());
  EXPECT_TRUE(closed.truncate());
  ASSERT_TRUE(closed.setSize(10));  // opens, sets, closes
  EXPECT_FALSE(closed.isOpen());
  EXPECT_EQ(closed.size(), 10u);
  ASSERT_TRUE(closed.open(CDiskFile::OpenExisting, CDiskFile::ReadWrite, 0, 0));
  ASSERT_TRUE(closed.setPosition(4, 0));
  ASSERT_TRUE(closed.setSize(2));
  EXPECT_EQ(closed.getPosition(), 4u);  // back where it was
  EXPECT_EQ(closed.size(), 2u);
  ASSERT_TRUE(closed.close());
  const timespec times[2] = {{60, 0}, {60, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  EXPECT_EQ(closed.getTime(CDiskFile::LastWriteTime), 60u);
  EXPECT_EQ(closed.getTime(CDiskFile::LastAccessTime), 60u);
  EXPECT_EQ(closed.getTime(7), 0u);
  EXPECT_TRUE(closed.unlink());
  EXPECT_FALSE(closed.unlink());
}

TEST_F(FilesTest, DirectoryPathsAreMadePartByPart) {
  fs::create_directories(Path("a"));
  EXPECT_TRUE(CreateDirectoryPath(Path("a/b")));
  EXPECT_TRUE(fs::is_directory(Path("a/b")));
  EXPECT_TRUE(CreateDirectoryPath(Path("c/d/")));
  EXPECT_TRUE(fs::is_directory(Path("c/d")));
  EXPECT_TRUE(CreateDirectoryWithAccessRights(Path("c/d")));
  velmoran::test::WriteFileBytes(Path("file"), "x");
  EXPECT_FALSE(CreateDirectoryPath(Path("file/e")));
}

TEST_F(FilesTest, EmptiedSubDirectoriesGoButNeverTheCurrentOne) {
  for (const char* d : {"Q20100403_000001", "Q20100403_000002", "Q20100403_000003", "Q20100403_000004"})
    fs::create_directories(Path(d));
  velmoran::test::WriteFileBytes(Path("Q20100403_000002/other"), "x");
  fs::create_directories(Path("Q20100403_000003/sub"));
  SetCurrentQuarantineSubDirectory(Path("Q20100403_000004"));
  EXPECT_TRUE(RemoveEmptyQuarantineDirectory(Path("Q20100403_000001/Q_1.[eml]")));
  EXPECT_FALSE(fs::exists(Path("Q20100403_000001")));
  EXPECT_FALSE(RemoveEmptyQuarantineDirectory(Path("Q20100403_000002/Q_2.[eml]")));
  EXPECT_FALSE(RemoveEmptyQuarantineDirectory(Path("Q20100403_000003/Q_3.[eml]")));
  EXPECT_FALSE(RemoveEmptyQuarantineDirectory(Path("Q20100403_000004/Q_4.[eml]")));
  EXPECT_TRUE(fs::exists(Path("Q20100403_000004")));
  // A path longer than the old 260-character limit still names its folder.
  const std::string deep = Path(std::string(200, 'd') + "/" + std::string(200, 'e'));
  fs::create_directories(deep);
  EXPECT_TRUE(RemoveEmptyQuarantineDirectory(deep + "/Q_5.[eml]"));
  EXPECT_FALSE(fs::exists(deep));
  EXPECT_TRUE(fs::exists(Path(std::string(200, 'd'))));
  SetCurrentQuarantineSubDirectory("");
}

}  // namespace
}  // namespace vlt

// The engines' file table and the framework's file table over registered
// in-memory objects and disk files, engine file records and the block cache.
#include "scan-server/engines/engine_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <thread>
#include <vector>

#include "tests/support/temp_root.h"

namespace nvavsd {
namespace {

const EMX_FILE_TABLE& T() { return theEmxFileTable(); }

std::string ReadAll(EMX_HANDLE h) {
  std::string out;
  char buf[7];
  for (;;) {
    uint32_t got = 0;
    if (!T().pfnRead(h, buf, sizeof(buf), &got) || got == 0) return out;
    out.append(buf, got);
  }
}

TEST(EngineFiles, MemoryObjectIsReadWrittenAndCutThroughTheEngineTable) {
  FMemoryDataSource source("hello world");
  FMemoryObject object(source, "C:\\in\\report.DOC");
  ASSERT_EQ(object.pseudoName().rfind("*", 0), 0u);
  EXPECT_NE(object.pseudoName().find("*.DOC"), std::string::npos);
  EXPECT_EQ(MemoryObjectClientName(object.pseudoName()), "C:\\in\\report.DOC");

  EMX_HANDLE h = T().pfnOpen(0, object.pseudoName().c_str(), EMX_OPEN_READWRITE, 0, 0, 0);
  ASSERT_GT(h, 0);
  EXPECT_EQ(T().pfnSize(h), 11);
  EXPECT_EQ(ReadAll(h), "hello world");
  // At the end: success with nothing read.
  uint32_t got = 99;
  char c;
  EXPECT_EQ(T().pfnRead(h, &c, 1, &got), 1);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(T().pfnSeek(h, 6, EMX_SEEK_SET), 6);
  uint32_t put = 0;
  EXPECT_EQ(T().pfnWrite(h, "there!", 6, &put), 1);
  EXPECT_EQ(source.data(), "hello there!");
  EXPECT_EQ(T().pfnSeek(h, 5, EMX_SEEK_SET), 5);
  EXPECT_EQ(T().pfnTruncate(h), 1);
  EXPECT_EQ(source.data(), "hello");
  EXPECT_EQ(T().pfnSeek(h, 0, 7), -1);  // unknown origin
  EXPECT_EQ(T().pfnClose(h), 1);
  EXPECT_EQ(T().pfnClose(0), 0);
  EXPECT_EQ(T().pfnClose(-1), 0);
}

TEST(EngineFiles, NamesFromOutsideAreNeverTakenAsObjects) {
  FMemoryDataSource source("secret");
  FMemoryObject object(source, "a.txt");
  // Unregistered numbers, numbers that look like addresses, malformed forms.
  const std::string bogus[] = {"*0*.txt", "*4294967295*.txt", "*99999999*.exe",
                               "*" + std::to_string(reinterpret_cast<uintptr_t>(&source)) + "*.txt",
                               "*nvemxfio1", "*nvemxfio0", "*nvemxfio-1", "*", "**"};
  for (const std::string& name : bogus) {
    EXPECT_EQ(T().pfnOpen(0, name.c_str(), EMX_OPEN_READ, 0, 0, 0), EMX_INVALID_HANDLE) << name;
    EXPECT_EQ(FindCachedFile(name.c_str()), nullptr) << name;
  }
  // An open type out of range never reaches the framework.
  EXPECT_EQ(T().pfnOpen(0, object.pseudoName().c_str(), 4, 0, 0, 0), EMX_INVALID_HANDLE);
  // Once unregistered, the name is dead.
  std::string name;
  {
    FMemoryDataSource gone("x");
    FMemoryObject o(gone, "b.txt");
    name = o.pseudoName();
  }
  EXPECT_EQ(T().pfnOpen(0, name.c_str(), EMX_OPEN_READ, 0, 0, 0), EMX_INVALID_HANDLE);
}

TEST(EngineFiles, RawDiskAccessIsNotOffered) {
  char buf[512] = {};
  uint32_t done = 7;
  EXPECT_EQ(T().pfnSectorIo(0, 0, 0, buf, sizeof(buf), &done), 0);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(T().pfnSectorIo(2, 0, 1, buf, sizeof(buf), &done), 0);
  char geometry[24] = {};
  EXPECT_EQ(T().pfnDriveGeometry(0x80, geometry), 0);
  EXPECT_EQ(T().pfnReserved10(), -1);
  EXPECT_EQ(T().dwCount, EMX_FILE_TABLE_COUNT_VIEW);  // slot 15, the memory view, is offered
}

TEST(EngineFiles, MappedObjectNeverGrowsPastItsView) {
  char view[16] = "abcdef";
  FMappedDataSource source(view, 6, sizeof(view));
  FMemoryObject object(source, "x.bin");
  const FMFILEIO_TABLE& io = theFmFileIoTable();
  int32_t h = -1;
  ASSERT_TRUE(io.pfnOpen(&h, object.pseudoName().c_str(), 0, kFmAccessReadWrite, 0, 0));
  uint32_t done = 0;
  ASSERT_TRUE(io.pfnSeek(h, 4, 0));
  EXPECT_TRUE(io.pfnWrite(h, "XYZ", 3, &done));
  EXPECT_EQ(source.size(), 7);
  EXPECT_EQ(std::string(view, 7), "abcdXYZ");
  ASSERT_TRUE(io.pfnSeek(h, 0, 2));
  EXPECT_FALSE(io.pfnWrite(h, "0123456789", 10, &done));  // would end at 17
  EXPECT_EQ(done, 0u);
  EXPECT_FALSE(io.pfnSetFileSize(h, 17));
  // A seek past the end of a memory object stops at its end; from the end it
  // may not go below 0.
  int64_t pos = -1;
  ASSERT_TRUE(io.pfnSeek(h, 100, 0));
  ASSERT_TRUE(io.pfnGetPosition(h, &pos));
  EXPECT_EQ(pos, 7);
  ASSERT_TRUE(io.pfnSeek(h, -100, 2));
  ASSERT_TRUE(io.pfnGetPosition(h, &pos));
  EXPECT_EQ(pos, 0);
  EXPECT_TRUE(io.pfnClose(h));
  EXPECT_FALSE(io.pfnClose(h));
}

// A cursor moved outside a memory object makes the next read fail with
// nothing read; it never reads from somewhere else.
TEST(EngineFiles, MemoryObjectReadFailsAtACursorOutsideIt) {
  FMemoryDataSource source("abcdef");
  FMemoryObject object(source, "x.bin");
  const FMFILEIO_TABLE& io = theFmFileIoTable();
  int32_t h = -1;
  ASSERT_TRUE(io.pfnOpen(&h, object.pseudoName().c_str(), 0, 0, 0, 0));  // read access
  struct Case {
    int64_t start;  // from the start first
    int64_t offset;
    int32_t origin;
    int64_t position;
    bool readOk;
    uint32_t got;
  } cases[] = {
      {0, -3, 0, -3, false, 0},  // below the start
      {2, -5, 1, -3, false, 0},  // below the start, from the cursor
      {0, 2, 2, 8, false, 0},    // past the end
      {0, 0, 2, 6, true, 0},     // at the end: nothing to read
      {0, 4, 1, 4, true, 2},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(io.pfnSeek(h, c.start, 0));
    ASSERT_TRUE(io.pfnSeek(h, c.offset, c.origin)) << c.offset << " " << c.origin;
    int64_t pos = 0;
    ASSERT_TRUE(io.pfnGetPosition(h, &pos));
    EXPECT_EQ(pos, c.position) << c.offset << " " << c.origin;
    char buf[8] = {};
    uint32_t got = 99;
    EXPECT_EQ(io.pfnRead(h, buf, sizeof(buf), &got) != 0, c.readOk) << c.offset << " " << c.origin;
    EXPECT_EQ(got, c.got) << c.offset << " " << c.origin;
  }
  EXPECT_TRUE(io.pfnClose(h));
}

TEST(EngineFiles, DiskFilesAreOpenedCreatedAndMissingOnesFail) {
  velmoran::test::TempRoot root;
  std::string path = (root / "work.tmp").string();
  const FMFILEIO_TABLE& io = theFmFileIoTable();
  int32_t h = -1;
  EXPECT_FALSE(io.pfnOpen(&h, path.c_str(), 0, 0, 0, 0));
  EXPECT_EQ(h, -1);
  ASSERT_TRUE(io.pfnOpen(&h, path.c_str(), 0, kFmAccessReadWrite | kFmAccessCreate, 0, 0));
  uint32_t done = 0;
  EXPECT_TRUE(io.pfnWrite(h, "data", 4, &done));
  int64_t size = 0;
  EXPECT_TRUE(io.pfnGetFileSize(h, &size));
  EXPECT_EQ(size, 4);
  EXPECT_FALSE(io.pfnSeek(h, 0, 3));
  EXPECT_TRUE(io.pfnClose(h));

  EMX_HANDLE e = T().pfnOpen(0, path.c_str(), EMX_OPEN_READ, 0, 0, 0);
  ASSERT_GT(e, 0);
  EXPECT_EQ(ReadAll(e), "data");
  EXPECT_EQ(T().pfnClose(e), 1);
  EXPECT_EQ(T().pfnOpen(0, (path + ".none").c_str(), EMX_OPEN_READ, 0, 0, 0), EMX_INVALID_HANDLE);
  EXPECT_EQ(T().pfnLastFileError(), 1000u);  // cannot open
  // The plain framework has no containers: a member name below a parent fails.
  EXPECT_EQ(T().pfnOpen(e, "member.txt", EMX_OPEN_READ, 0, 0, 0), EMX_INVALID_HANDLE);
  EXPECT_EQ(T().pfnLastFileError(), 1006u);
}

// Memory objects and the server's own unnamed work file (a mapping) show
// their bytes in place; a write or a cut makes the next view show the
// change. Disk files by path, clients' shared memory and clients' files
// (FFileDataSource) are only read.
TEST(EngineFiles, MemoryObjectsAndTheServersWorkFileShowTheirBytesInPlace) {
  velmoran::test::TempRoot root;
  int fd = ::open(root.path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR)) GTEST_SKIP() << "no O_TMPFILE here";
  ASSERT_GE(fd, 0);
  EXPECT_EQ(FWorkFileDataSource(fd).contiguousBytes().data(), nullptr);  // nothing to map yet
  ASSERT_EQ(::pwrite(fd, "hello world", 11, 0), 11);
  FMemoryDataSource memory("hello world");
  FWorkFileDataSource work(fd);
  for (IScanDataSource* source : {static_cast<IScanDataSource*>(&memory), static_cast<IScanDataSource*>(&work)}) {
    const std::string kind = source == &memory ? "memory" : "work file";
    FMemoryObject object(*source, "note.txt");
    EMX_HANDLE h = T().pfnOpen(0, object.pseudoName().c_str(), EMX_OPEN_READWRITE, 0, 0, 0);
    ASSERT_GT(h, 0) << kind;
    const void* data = nullptr;
    int64_t size = -1;
    ASSERT_EQ(T().pfnMemoryView(h, &data, &size), 1) << kind;
    EXPECT_EQ(std::string(static_cast<const char*>(data), static_cast<size_t>(size)), "hello world") << kind;
    // A cleaning write or cut goes to the object; a view taken afterwards
    // shows it (the earlier one is void: the bytes may have moved).
    uint32_t put = 0;
    ASSERT_EQ(T().pfnSeek(h, 6, EMX_SEEK_SET), 6);
    ASSERT_EQ(T().pfnWrite(h, "there, world", 12, &put), 1);
    ASSERT_EQ(T().pfnMemoryView(h, &data, &size), 1);
    EXPECT_EQ(std::string(static_cast<const char*>(data), static_cast<size_t>(size)), "hello there, world") << kind;
    ASSERT_EQ(T().pfnSeek(h, 5, EMX_SEEK_SET), 5);
    ASSERT_EQ(T().pfnTruncate(h), 1);
    ASSERT_EQ(T().pfnMemoryView(h, &data, &size), 1);
    EXPECT_EQ(std::string(static_cast<const char*>(data), static_cast<size_t>(size)), "hello") << kind;
    EXPECT_EQ(T().pfnClose(h), 1);
    EXPECT_EQ(T().pfnMemoryView(h, &data, &size), 0) << kind;  // closed
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(T().pfnMemoryView(h, nullptr, &size), 0);
  }

  const std::string path = (root / "work.tmp").string();
  std::ofstream(path, std::ios::binary) << "on disk";
  char view[8] = "mapped";
  FMappedDataSource mapped(view, 6, sizeof(view));
  FMemoryObject mappedObject(mapped, "m.bin");
  FFileDataSource client(fd);
  FMemoryObject clientObject(client, "client.bin");
  for (const std::string& name : {path, mappedObject.pseudoName(), clientObject.pseudoName()}) {
    EMX_HANDLE o = T().pfnOpen(0, name.c_str(), EMX_OPEN_READ, 0, 0, 0);
    ASSERT_GT(o, 0) << name;
    const void* data = nullptr;
    int64_t size = -1;
    EXPECT_EQ(T().pfnMemoryView(o, &data, &size), 0) << name;
    EXPECT_EQ(ReadAll(o), name == path ? "on disk" : name == mappedObject.pseudoName() ? "mapped" : "hello") << name;
    EXPECT_EQ(T().pfnClose(o), 1);
  }
  ::close(fd);
}

// The size of a disk file follows writes and cuts made through any handle of
// the table, also from a handle that learnt the size before.
TEST(EngineFiles, DiskFileSizeFollowsChangesThroughOtherHandles) {
  velmoran::test::TempRoot root;
  const std::string path = (root / "work.tmp").string();
  std::ofstream(path, std::ios::binary) << "0123456789";
  const FMFILEIO_TABLE& io = theFmFileIoTable();
  int32_t reader = -1, writer = -1;
  ASSERT_TRUE(io.pfnOpen(&reader, path.c_str(), 0, 0, 0, 0));
  ASSERT_TRUE(io.pfnOpen(&writer, path.c_str(), 0, kFmAccessReadWrite, 0, 0));
  int64_t size = 0, pos = 0;
  ASSERT_TRUE(io.pfnGetFileSize(reader, &size));
  EXPECT_EQ(size, 10);
  uint32_t done = 0;
  ASSERT_TRUE(io.pfnSeek(writer, 0, 2));
  ASSERT_TRUE(io.pfnWrite(writer, "abcde", 5, &done));
  ASSERT_TRUE(io.pfnGetFileSize(reader, &size));
  EXPECT_EQ(size, 15);
  ASSERT_TRUE(io.pfnSetFileSize(writer, 3));
  ASSERT_TRUE(io.pfnSeek(reader, -1, 2));  // from the (new) end
  ASSERT_TRUE(io.pfnGetPosition(reader, &pos));
  EXPECT_EQ(pos, 2);
  char c = 0;
  ASSERT_TRUE(io.pfnRead(reader, &c, 1, &done));
  EXPECT_EQ(c, '2');
  // Created anew (cut to nothing) by a third handle.
  int32_t creator = -1;
  ASSERT_TRUE(io.pfnOpen(&creator, path.c_str(), 0, kFmAccessReadWrite | kFmAccessCreate, 0, 0));
  ASSERT_TRUE(io.pfnGetFileSize(reader, &size));
  EXPECT_EQ(size, 0);
  for (int32_t h : {reader, writer, creator}) EXPECT_TRUE(io.pfnClose(h));
}

// Several scans at once: every thread reads its own handles of a shared disk
// file and a shared memory object whole, seeks about, and closes them, while
// other threads share one handle per object. A read through a shared handle
// is one piece of the object (its cursor is never torn), whatever another
// thread did to the cursor in between. Meant for the ThreadSanitizer tree.
TEST(EngineFiles, ConcurrentReadsSeeksAndClosesStayConsistent) {
  std::string content(256 * 1024, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 251);
  velmoran::test::TempRoot root;
  const std::string path = (root / "shared.bin").string();
  std::ofstream(path, std::ios::binary) << content;
  FMemoryDataSource memory(content);
  FMemoryObject object(memory, "shared.bin");
  const FMFILEIO_TABLE& io = theFmFileIoTable();
  const std::string names[] = {path, object.pseudoName()};
  int32_t shared[2] = {-1, -1};
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(io.pfnOpen(&shared[i], names[i].c_str(), 0, 0, 0, 0));

  // True when `n` bytes at `p` are content[start .. start + n) for some start.
  auto isPiece = [&](const char* p, uint32_t n) {
    if (n == 0) return true;
    const auto first = static_cast<unsigned char>(p[0]);
    for (uint32_t k = 1; k < n; ++k)
      if (static_cast<unsigned char>(p[k]) != (first + k) % 251) return false;
    return true;
  };
  std::atomic<int> faults{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::vector<char> buf(7919);
      for (int round = 0; round < 6; ++round) {
        const std::string& name = names[(t + round) % 2];
        if (t % 2 == 0) {
          int32_t h = -1;
          if (!io.pfnOpen(&h, name.c_str(), 0, 0, 0, 0)) {
            ++faults;
            continue;
          }
          std::string got;
          uint32_t done = 0;
          while (io.pfnRead(h, buf.data(), static_cast<uint32_t>(buf.size()), &done) && done > 0)
            got.append(buf.data(), done);
          if (got != content) ++faults;
          int64_t size = 0, pos = 0;
          if (!io.pfnGetFileSize(h, &size) || size != static_cast<int64_t>(content.size())) ++faults;
          if (!io.pfnSeek(h, -10, 2) || !io.pfnGetPosition(h, &pos) || pos != size - 10) ++faults;
          if (!io.pfnClose(h)) ++faults;
        } else {
          const int32_t h = shared[(t + round) % 2];
          for (int k = 0; k < 40; ++k) {
            uint32_t done = 0;
            io.pfnSeek(h, (k * 7919 + t * 131) % static_cast<int64_t>(content.size()), 0);
            if (!io.pfnRead(h, buf.data(), static_cast<uint32_t>(buf.size()), &done) || !isPiece(buf.data(), done))
              ++faults;
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(faults.load(), 0);
  for (int32_t h : shared) EXPECT_TRUE(io.pfnClose(h));

  // A handle closed while other threads still read through it: each read
  // gives a whole piece or fails; none reads a descriptor opened since.
  int32_t doomed = -1;
  ASSERT_TRUE(io.pfnOpen(&doomed, path.c_str(), 0, 0, 0, 0));
  threads.clear();
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      std::vector<char> buf(4096);
      for (int k = 0; k < 200; ++k) {
        uint32_t done = 0;
        if (io.pfnRead(doomed, buf.data(), static_cast<uint32_t>(buf.size()), &done) && !isPiece(buf.data(), done))
          ++faults;
      }
    });
  }
  threads.emplace_back([&] {
    if (!io.pfnClose(doomed)) ++faults;
    int32_t other = -1;  // may take the closed descriptor's number
    if (io.pfnOpen(&other, names[0].c_str(), 0, 0, 0, 0)) io.pfnClose(other);
  });
  for (auto& th : threads) th.join();
  EXPECT_EQ(faults.load(), 0);
}

TEST(EngineFiles, RecordKeepsItsHandleUntilReleased) {
  FMemoryDataSource source("content");
  FMemoryObject object(source, "doc.txt");
  emx_file_t record;
  char name[64];
  ASSERT_FALSE(emxfio_init_cached_file(&record, object.pseudoName().c_str(), 0, false, name, 24));
  ASSERT_TRUE(emxfio_init_cached_file(&record, object.pseudoName().c_str(), 0, false, name, sizeof(name)));
  ASSERT_EQ(FindCachedFile(name), &record);
  // Case does not matter in the prefix.
  std::string upper = name;
  for (size_t i = 1; i < 9; ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  EXPECT_EQ(FindCachedFile(upper.c_str()), &record);
  // Another thread's scan does not see this record.
  emx_file_t* seen = &record;
  std::thread([&] { seen = FindCachedFile(name); }).join();
  EXPECT_EQ(seen, nullptr);

  size_t before = CachedHandleCount();
  EMX_HANDLE a = T().pfnOpen(0, name, EMX_OPEN_READ, 0, 0, 0);
  ASSERT_GT(a, 0);
  EMX_HANDLE b = T().pfnOpen(0, name, EMX_OPEN_READ, 0, 0, 0);
  EXPECT_EQ(a, b);  // the stored handle is reused
  EXPECT_EQ(record.refCount, 3u);
  EXPECT_EQ(T().pfnClose(a), 1);
  EXPECT_EQ(T().pfnClose(b), 1);  // postponed: the creator still holds it
  EXPECT_EQ(record.roHandle, a);
  EXPECT_EQ(ReadAll(a), "content");
  EXPECT_EQ(CachedHandleCount(), before + 1);

  // Writing needs a read-write handle: the read-only one is closed and the
  // object opened again read-write.
  EMX_HANDLE w = T().pfnOpen(0, name, EMX_OPEN_WRITE, 0, 0, 0);
  ASSERT_GT(w, 0);
  EXPECT_EQ(record.roHandle, 0);
  EXPECT_EQ(record.rwHandle, w);
  uint32_t put = 0;
  EXPECT_EQ(T().pfnWrite(w, "C", 1, &put), 1);
  EXPECT_EQ(source.data(), "Content");
  // A read open now reuses the read-write handle.
  EXPECT_EQ(T().pfnOpen(0, name, EMX_OPEN_READ, 0, 0, 0), w);
  emx_release_cached_file(&record);
  EXPECT_EQ(CachedHandleCount(), before);
  EXPECT_EQ(FindCachedFile(name), nullptr);
  EXPECT_EQ(T().pfnSize(w), -1);  // really closed
}

TEST(EngineFiles, ErrorMappingFollowsTheTable) {
  const std::pair<uint32_t, uint32_t> cases[] = {{0, 1000},  {1, 1000},  {2, 1000},  {3, 1002},  {4, 1003},
                                                 {5, 1003},  {6, 1004},  {17, 1005}, {18, 1006}, {19, 1006},
                                                 {20, 1007}, {21, 1008}, {22, 1009}, {24, 1009}, {23, 1010},
                                                 {7, 1001},  {42, 1001}};
  for (auto [fm, emx] : cases) EXPECT_EQ(EmxFileErrorOf(fm), emx) << fm;
  EXPECT_EQ(FmFormatError(23), "FM API error 23. The file is encrypted");
  EXPECT_EQ(FmFormatError(999), "FM API error 999. Unknown error");
}

std::vector<size_t> g_tries;
void* FailingAllocator(size_t n) {
  g_tries.push_back(n);
  return nullptr;
}
void* RecordingAllocator(size_t n) {
  g_tries.push_back(n);
  return std::malloc(n);
}

TEST(EngineFiles, BlockCacheRoundsUpAndHalvesOnFailure) {
  fmlcache_init();
  void* block = nullptr;
  uint32_t granted = 0;
  SetCacheAllocatorForTests(RecordingAllocator);
  struct Case {
    uint32_t wanted, first;
  } cases[] = {{1, 65536}, {200000, 262144}, {65536, 131072}};
  for (const Case& c : cases) {
    g_tries.clear();
    ASSERT_TRUE(FmQueryCacheDataBlock(&block, c.wanted, &granted));
    EXPECT_EQ(g_tries.front(), c.first);
    EXPECT_EQ(granted, c.first);
    EXPECT_TRUE(FmFreeCacheDataBlock(block, granted));
  }
  EXPECT_TRUE(FmQueryCacheDataBlock(&block, 0, &granted));
  EXPECT_EQ(block, nullptr);
  EXPECT_EQ(granted, 0u);
  EXPECT_FALSE(FmQueryCacheDataBlock(&block, 0xFFFF0000u, &granted));

  g_tries.clear();
  SetCacheAllocatorForTests(FailingAllocator);
  EXPECT_FALSE(FmQueryCacheDataBlock(&block, 100, &granted));
  EXPECT_EQ(block, nullptr);
  EXPECT_EQ(granted, 0u);
  ASSERT_FALSE(g_tries.empty());
  EXPECT_EQ(g_tries.front(), 65536u);
  EXPECT_EQ(g_tries.back(), 4096u);
  SetCacheAllocatorForTests(nullptr);
  fmlcache_term();
  EXPECT_FALSE(FmQueryCacheDataBlock(&block, 1, &granted));  // no cache
}

}  // namespace
}  // namespace nvavsd

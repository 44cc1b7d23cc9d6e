// Work-file names, the receive loop's limits and the checks of what a
// local-mode client may name.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "scan-server/transactions/transaction.h"
#include "tests/support/temp_root.h"

namespace nvavsd {
namespace {

TEST(ObjectNameExtension, LastComponentOnly) {
  struct Case {
    const char* name;
    const char* ext;
  } cases[] = {
      {"mail.eml", "eml"},
      {"C:\\in.box\\message", "tmp"},
      {"dir.d/file", "tmp"},
      {"a/b/c.tar.gz", "gz"},
      {"noext", "tmp"},
      {"", "tmp"},
      {"trailing.", "tmp"},
      {"odd.e:x", "tmp"},
      {"odd.e?x", "tmp"},
      {"odd.e*x", "tmp"},
      {"odd.e\"x", "tmp"},
      {"odd.e<x", "tmp"},
      {"odd.e|x", "tmp"},
  };
  for (const auto& c : cases) EXPECT_EQ(ObjectNameExtension(c.name), c.ext) << c.name;
}

TEST(MakeWorkFileName, UniqueNamesInTheFolder) {
  std::string a = MakeWorkFileName("/w", "m.eml");
  std::string b = MakeWorkFileName("/w/", "m.eml");
  EXPECT_EQ(a.rfind("/w/nvavs", 0), 0u) << a;
  EXPECT_EQ(b.rfind("/w/nvavs", 0), 0u) << b;
  EXPECT_NE(a.substr(3), b.substr(3));
  EXPECT_EQ(a.substr(a.size() - 4), ".eml");
  EXPECT_EQ(MakeWorkFileName("/w", "x/../..").substr(MakeWorkFileName("/w", "").size() - 4), ".tmp");
}

// Sends `data` on one end of a socket pair from a thread, then closes it.
struct Pair {
  explicit Pair(const std::string& data) {
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    writer = std::thread([this, data] {
      size_t off = 0;
      while (off < data.size()) {
        ssize_t w = ::send(fds[1], data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (w <= 0) break;
        off += static_cast<size_t>(w);
      }
      ::shutdown(fds[1], SHUT_WR);
    });
  }
  ~Pair() {
    ::shutdown(fds[0], SHUT_RDWR);
    writer.join();
    ::close(fds[0]);
    ::close(fds[1]);
  }
  int fds[2] = {-1, -1};
  std::thread writer;
};

TEST(ReceiveStream, LimitsAndCounts) {
  velmoran::test::TempRoot root;
  struct Case {
    size_t bytes;
    uint64_t limit;
    uint64_t freeLimit;
    ReceiveStatus want;
  } cases[] = {
      {0, 10, 0, ReceiveStatus::Complete},
      {100000, 100000, 0, ReceiveStatus::Complete},
      {100001, 100000, 0, ReceiveStatus::TooLarge},
      {10, UINT64_MAX, 0, ReceiveStatus::Complete},
      {10, 1000, UINT64_MAX / 2, ReceiveStatus::NoSpace},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    std::string file = (root / "out").string();
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    std::string data(c.bytes, 'z');
    Pair p(data);
    uint64_t got = 0;
    int err = 0;
    EXPECT_EQ(ReceiveStream(p.fds[0], fd, 20, std::chrono::steady_clock::now() + std::chrono::seconds(60), c.limit, c.freeLimit, got, err), c.want);
    ::close(fd);
    if (c.want == ReceiveStatus::Complete) {
      EXPECT_EQ(got, c.bytes);
      EXPECT_EQ(std::filesystem::file_size(file), c.bytes);
    }
    EXPECT_LE(got, c.limit);
  }
}

TEST(LocalNames, SectionNamesNeedThePrefix) {
  const std::string p = kSharedMemoryPrefix;
  EXPECT_TRUE(IsClientSectionName(p + "client_1-a.b"));
  for (const std::string& bad : std::vector<std::string>{"", p, "OTHER", "*123*.tmp", p + "a/b", p + "a\\b",
                          p + std::string(300, 'a')}) {
    EXPECT_FALSE(IsClientSectionName(bad)) << bad;
  }
}

TEST(LocalNames, SpoolFilesOwnedByTheCaller) {
  velmoran::test::TempRoot root;
  std::filesystem::create_directories(root / "spool");
  std::string spool = std::filesystem::canonical(root / "spool").string();
  std::ofstream(spool + "/mine") << "x";
  int fd = OpenSpoolFile(spool + "/mine", spool, getuid());
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);
  // Another owner, or a spool that is not set.
  EXPECT_EQ(OpenSpoolFile(spool + "/mine", spool, getuid() + 1), -1);
  EXPECT_EQ(OpenSpoolFile(spool + "/mine", "", getuid()), -1);
  // A spool folder given with a symlink still holds its own files.
  std::filesystem::create_directory_symlink(spool, root / "spool-link");
  fd = OpenSpoolFile(spool + "/mine", (root / "spool-link").string(), getuid());
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);
  // A file named through that symlink is not canonical.
  EXPECT_EQ(OpenSpoolFile((root / "spool-link" / "mine").string(), spool, getuid()), -1);
}

// A folder inside the spool swapped back and forth with a symlink to a
// folder outside it: no open ever reaches the outside file.
TEST(LocalNames, SpoolFolderSwappedForASymlinkNeverLeadsOutside) {
  velmoran::test::TempRoot root;
  std::filesystem::create_directories(root / "spool" / "sub");
  std::filesystem::create_directories(root / "outside");
  const std::string spool = std::filesystem::canonical(root / "spool").string();
  std::ofstream(spool + "/sub/f") << "inside";
  std::ofstream(root / "outside" / "f") << "outside";
  std::filesystem::create_directory_symlink(root / "outside", spool + "/swap");
  for (bool stepwise : {false, true}) {
    SCOPED_TRACE(stepwise ? "one component at a time" : "openat2");
    test::g_spoolWithoutOpenat2 = stepwise;
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
      while (!stop) renameat2(AT_FDCWD, (spool + "/sub").c_str(), AT_FDCWD, (spool + "/swap").c_str(), RENAME_EXCHANGE);
    });
    int opened = 0, outside = 0;
    for (int i = 0; i < 20000; ++i) {
      int fd = OpenSpoolFile(spool + "/sub/f", spool, getuid());
      if (fd < 0) continue;
      ++opened;
      char buf[16] = {};
      if (pread(fd, buf, sizeof(buf) - 1, 0) > 0 && std::string(buf) == "outside") ++outside;
      ::close(fd);
    }
    stop = true;
    swapper.join();
    test::g_spoolWithoutOpenat2 = false;
    EXPECT_GT(opened, 0);
    EXPECT_EQ(outside, 0);
  }
}

TEST(WorkFiles, LeftoversOfAnEarlierRunAreRemoved) {
  velmoran::test::TempRoot root;
  const std::filesystem::path work = root / "work";
  std::filesystem::create_directories(work);
  const std::string dead = MakeWorkFileName(work.string(), "mail.eml");
  std::ofstream(dead) << "partial content";
  std::ofstream(work / "keep.txt") << "not ours";
  std::ofstream(root / "outside") << "x";
  std::filesystem::create_symlink(root / "outside", work / "nvavs-link.tmp");
  std::ofstream(work / "nvavs-foreign.tmp") << "another account's";
  ASSERT_EQ(chown((work / "nvavs-foreign.tmp").c_str(), geteuid() + 1, getegid()), 0);
  EXPECT_EQ(RemoveLeftoverWorkFiles(work.string()), 1u);
  EXPECT_FALSE(std::filesystem::exists(dead));
  for (const char* stays : {"keep.txt", "nvavs-link.tmp", "nvavs-foreign.tmp"}) {
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(work / stays))) << stays;
  }
  EXPECT_TRUE(std::filesystem::exists(root / "outside"));
}

}  // namespace
}  // namespace nvavsd

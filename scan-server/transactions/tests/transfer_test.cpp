// Work-file names, the pace of a transfer, the receive loop's limits and the
// checks of what a local-mode client may name.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/open_below.h"
#include "platform/timers/clock.h"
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

// Content stays in memory up to the memory limit and moves to a work file
// past it (unnamed, or named where O_TMPFILE is not used); the size and
// free-space limits hold on both paths, and nothing is left in the folder.
TEST(ReceiveStream, LimitsAndCounts) {
  velmoran::test::TempRoot root;
  constexpr uint64_t kMem = 4096;
  struct Case {
    size_t bytes;
    uint64_t memoryLimit;
    uint64_t limit;
    uint64_t freeLimit;
    bool named;  // a named work file instead of O_TMPFILE
    ReceiveStatus want;
    bool inMemory;
  } cases[] = {
      {0, kMem, 10, 0, false, ReceiveStatus::Complete, true},
      {kMem, kMem, UINT64_MAX, 0, false, ReceiveStatus::Complete, true},
      {kMem + 1, kMem, UINT64_MAX, 0, false, ReceiveStatus::Complete, false},
      {100000, kMem, 100000, 0, false, ReceiveStatus::Complete, false},
      {100000, kMem, 100000, 0, true, ReceiveStatus::Complete, false},
      {100001, kMem, 100000, 0, false, ReceiveStatus::TooLarge, true},
      // Content in memory takes no disk space; content for the disk must
      // leave the free space.
      {10, kMem, 1000, UINT64_MAX / 2, false, ReceiveStatus::Complete, true},
      {10, 0, 1000, UINT64_MAX / 2, false, ReceiveStatus::NoSpace, true},
      {100000, kMem, UINT64_MAX, UINT64_MAX / 2, true, ReceiveStatus::NoSpace, true},
  };
  const std::filesystem::path dir = root / "work";
  std::filesystem::create_directories(dir);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.bytes) + (c.named ? " named" : ""));
    test::g_workFilesWithoutTmpfile = c.named;
    std::string data(c.bytes, 'z');
    for (size_t i = 0; i < data.size(); i += 7) data[i] = static_cast<char>('a' + i % 26);
    {
      FReceivedContent content(dir.string(), "m.eml", c.memoryLimit);
      Pair p(data);
      uint64_t got = 0;
      int err = 0;
      FTransferPace pace{TransferRateFloor{}};
      EXPECT_EQ(ReceiveStream(p.fds[0], content, 20, std::chrono::steady_clock::now() + std::chrono::seconds(60), pace,
                              c.limit, c.freeLimit, got, err),
                c.want);
      EXPECT_LE(got, c.limit);
      if (c.want == ReceiveStatus::Complete) {
        EXPECT_EQ(got, c.bytes);
        EXPECT_EQ(content.inMemory(), c.inMemory);
        ASSERT_EQ(content.size(), c.bytes);
        std::string back(c.bytes, '\0');
        EXPECT_EQ(content.readAt(0, back.data(), back.size()), static_cast<long>(c.bytes));
        EXPECT_EQ(back, data);
        // The engines see the same bytes.
        IScanDataSource& source = content.source();
        EXPECT_EQ(source.size(), static_cast<int64_t>(c.bytes));
        // Only a named work file has a name in the folder.
        EXPECT_EQ(std::filesystem::is_empty(dir), !(c.named && !c.inMemory));
      }
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir));
  }
  test::g_workFilesWithoutTmpfile = false;
}

// The pace of a transfer, second by second on a driven clock: nothing is
// asked during the grace period, then each window must carry the floor on
// average; a slow link that stalls for half a window passes.
TEST(TransferPace, JudgesEachWindowAfterTheGrace) {
  const TransferRateFloor floor;  // the defaults: 512 bytes/s, 10 s grace, 20 s windows
  ASSERT_EQ(floor.bytesPerSecond, 512u);
  struct Case {
    const char* what;
    uint32_t rate;                           // the floor; 0 switches it off
    std::function<uint64_t(int)> perSecond;  // bytes sent in second t
    int cutAt;                               // second keepsUp first fails; -1 never
  } cases[] = {
      {"fast sender", 512, [](int) { return 100000u; }, -1},
      {"one byte every 5 s", 512, [](int t) { return t % 5 == 0 ? 1u : 0u; }, 30},
      {"silent during the grace, fast after", 512, [](int t) { return t < 10 ? 0u : 100000u; }, -1},
      {"9.6 kbit/s link with a 10 s stall", 512, [](int t) { return t >= 15 && t < 25 ? 0u : 1200u; }, -1},
      {"slows down in the third window", 512, [](int t) { return t < 50 ? 1000u : 100u; }, 70},
      {"no floor", 0, [](int t) { return t % 5 == 0 ? 1u : 0u; }, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    plat::TestClock clock;
    TransferRateFloor f = floor;
    f.bytesPerSecond = c.rate;
    FTransferPace pace(f);
    EXPECT_EQ(pace.msToNextLook(), c.rate ? floor.graceMs : 0xFFFFFFFFu);
    uint64_t total = 0;
    int cut = -1;
    for (int t = 0; t < 90 && cut < 0; ++t) {
      total += c.perSecond(t);
      clock.Advance(1000);
      if (!pace.keepsUp(total)) cut = t + 1;
    }
    EXPECT_EQ(cut, c.cutAt);
    if (cut > 0) {
      EXPECT_EQ(pace.windowMs(), floor.windowMs);
      EXPECT_LT(pace.windowBytes() * 1000, uint64_t{c.rate} * pace.windowMs());
    }
  }
}

// A sender that goes silent, or trickles, is cut off when a window ends,
// long before the receive time-out.
TEST(ReceiveStream, SlowSendersAreCutAtTheEndOfAWindow) {
  velmoran::test::TempRoot root;
  for (bool trickle : {false, true}) {
    SCOPED_TRACE(trickle ? "trickle" : "silent");
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    std::atomic<bool> done{false};
    std::thread sender([&] {
      ::send(fds[1], "start", 5, MSG_NOSIGNAL);
      while (trickle && !done) {
        ::send(fds[1], "t", 1, MSG_NOSIGNAL);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    FReceivedContent content(root.path().string(), "m.eml", 4096);
    FTransferPace pace(TransferRateFloor{.bytesPerSecond = 512, .graceMs = 100, .windowMs = 200});
    uint64_t got = 0;
    int err = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ReceiveStream(fds[0], content, 20, start + std::chrono::seconds(60), pace, UINT64_MAX, 0, got, err),
              ReceiveStatus::TooSlow);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(err, WSAETIMEDOUT);
    EXPECT_GE(got, 5u);
    done = true;
    sender.join();
    ::close(fds[0]);
    ::close(fds[1]);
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
  for (bool canonical : {false, true}) {
    struct stat st {};
    int fd = OpenSpoolFile(spool + "/mine", {spool, canonical}, getuid(), &st);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(st.st_size, 1);
    if (fd >= 0) ::close(fd);
    // Another owner, or a spool that is not set.
    EXPECT_EQ(OpenSpoolFile(spool + "/mine", {spool, canonical}, getuid() + 1), -1);
    EXPECT_EQ(OpenSpoolFile(spool + "/mine", {"", canonical}, getuid()), -1);
  }
  // A spool folder given with a symlink still holds its own files.
  std::filesystem::create_directory_symlink(spool, root / "spool-link");
  int fd = OpenSpoolFile(spool + "/mine", {(root / "spool-link").string()}, getuid());
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);
  // A file named through that symlink is not canonical.
  EXPECT_EQ(OpenSpoolFile((root / "spool-link" / "mine").string(), {spool}, getuid()), -1);
  EXPECT_EQ(OpenSpoolFile((root / "spool-link" / "mine").string(), {spool, true}, getuid()), -1);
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
    plat::test::g_openBelowWithoutOpenat2 = stepwise;
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
      while (!stop) renameat2(AT_FDCWD, (spool + "/sub").c_str(), AT_FDCWD, (spool + "/swap").c_str(), RENAME_EXCHANGE);
    });
    int opened = 0, outside = 0;
    for (int i = 0; i < 20000; ++i) {
      int fd = OpenSpoolFile(spool + "/sub/f", {spool, true}, getuid());
      if (fd < 0) continue;
      ++opened;
      char buf[16] = {};
      if (pread(fd, buf, sizeof(buf) - 1, 0) > 0 && std::string(buf) == "outside") ++outside;
      ::close(fd);
    }
    stop = true;
    swapper.join();
    plat::test::g_openBelowWithoutOpenat2 = false;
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

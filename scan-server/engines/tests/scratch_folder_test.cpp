// The engines' scratch folder below the work directory: made for the server
// alone (what another account put at its name is replaced), held by one
// server, emptied and removed only by its holder, made again when removed,
// refused while its disk is full, and given back at the stop and when the
// work directory changes; its shares, one for each request that scans.
#include "scan-server/engines/scratch_folder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <iterator>
#include <memory>
#include <thread>
#include <vector>

#include "platform/timers/clock.h"
#include "scan-server/net/peer_shares.h"
#include "tests/support/temp_root.h"
#include "tests/support/wait.h"

namespace nvavsd {
namespace {

namespace fs = std::filesystem;

// Takes the folder away as root can: its memory file system unmounted, the
// folder removed.
void TakeAway(const fs::path& folder) {
  ::umount2(folder.c_str(), MNT_DETACH);
  fs::remove_all(folder);
}

bool OnMemory(const fs::path& folder) {
  struct statfs st {};
  return ::statfs(folder.c_str(), &st) == 0 && st.f_type == TMPFS_MAGIC;
}

bool OwnPrivateFolder(const fs::path& folder) {
  struct stat st {};
  return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 07777) == 0700 &&
         st.st_uid == geteuid();
}

TEST(ScratchFolder, MadeForTheServerAloneAndWhatOthersPutThereReplaced) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand folders to another account";
  struct Case {
    const char* what;
    std::function<void(const fs::path& work, const fs::path& folder)> before;
    bool taken;
  } cases[] = {
      {"made anew", [](const fs::path&, const fs::path&) {}, true},
      {"ours, 0700, from before", [](const fs::path&, const fs::path& f) { ::mkdir(f.c_str(), 0700); }, true},
      {"open to others",
       [](const fs::path&, const fs::path& f) {
         ::mkdir(f.c_str(), 0700);
         ::chmod(f.c_str(), 0755);
       },
       true},
      {"another account's",
       [](const fs::path&, const fs::path& f) {
         ::mkdir(f.c_str(), 0700);
         velmoran::test::WriteFileBytes(f / "planted", "x");
         ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0);
       },
       true},
      {"a link to a folder elsewhere",
       [](const fs::path& w, const fs::path& f) {
         fs::create_directories(w / "elsewhere");
         velmoran::test::WriteFileBytes(w / "elsewhere" / "keep", "x");
         fs::create_directory_symlink(w / "elsewhere", f);
       },
       true},
      {"a file", [](const fs::path&, const fs::path& f) { velmoran::test::WriteFileBytes(f, "x"); }, true},
      {"work directory writable by all", [](const fs::path& w, const fs::path&) { ::chmod(w.c_str(), 0777); }, false},
      {"work directory writable by all, sticky", [](const fs::path& w, const fs::path&) { ::chmod(w.c_str(), 01777); },
       true},
      {"work directory of another account",
       [](const fs::path& w, const fs::path&) { ASSERT_EQ(::chown(w.c_str(), 65534, 65534), 0); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    velmoran::test::TempRoot root;
    const fs::path work = root / "work";
    fs::create_directories(work);
    ::chmod(work.c_str(), 0755);
    const fs::path folder = EngineScratchFolderPath(work.string() + "/");
    EXPECT_EQ(folder.parent_path(), work);
    c.before(work, folder);
    const std::string got = TakeEngineScratchFolder(work.string() + "/");
    std::string why;
    if (!c.taken) {
      EXPECT_EQ(got, "");
      // Scans never fall back to a folder of the engine's own choosing.
      EXPECT_FALSE(EngineScratchFolderReady(0, &why));
      ReleaseEngineScratchFolder();
      continue;
    }
    EXPECT_EQ(got, folder.string() + "/");
    EXPECT_EQ(HeldEngineScratchFolder(), got);
    EXPECT_TRUE(OwnPrivateFolder(folder));
    EXPECT_TRUE(fs::is_empty(folder));
    EXPECT_TRUE(EngineScratchFolderReady(0, &why)) << why;
    EXPECT_FALSE(fs::exists(work / "elsewhere") && !fs::exists(work / "elsewhere" / "keep")) << "link followed";
    ReleaseEngineScratchFolder();
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(HeldEngineScratchFolder(), "");
  }
  EXPECT_EQ(TakeEngineScratchFolder(""), "");
  std::string why;
  EXPECT_TRUE(EngineScratchFolderReady(0, &why)) << "no work directory: nothing to hold";
}

// Only the holder empties or removes a folder: a take removes the folders
// of killed runs (nobody holds them) and empties its own, but leaves the one
// another server holds as it is; the stop removes the holder's own.
TEST(ScratchFolder, OnlyItsHolderEmptiesOrRemovesIt) {
  velmoran::test::TempRoot root;
  const fs::path work = root / "work";
  fs::create_directories(work);
  ::chmod(work.c_str(), 0755);
  const fs::path killed = work / "engine-scratch.4000001";
  const fs::path running = work / "engine-scratch.4000002";
  const fs::path earlier = work / kEngineScratchFolderName;
  const fs::path own = EngineScratchFolderPath(work.string());
  const fs::path outside = root / "outside";
  fs::create_directories(outside);
  velmoran::test::WriteFileBytes(outside / "keep", "x");
  for (const fs::path& f : {killed, running, earlier, own}) {
    fs::create_directories(f / "20261214_010706-scantemp.9db53aecce");
    ::chmod(f.c_str(), 0700);
    velmoran::test::WriteFileBytes(f / "20261214_010706-scantemp.9db53aecce" / "a.exe", "x");
    velmoran::test::WriteFileBytes(f / "clamav-1.tmp", "x");
  }
  fs::create_directory_symlink(outside, own / "link");
  // Another server's hold: an exclusive lock on its own open folder.
  const int other = ::open(running.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX), 0);

  size_t removed = 0;
  EXPECT_EQ(TakeEngineScratchFolder(work.string(), &removed), own.string() + "/");
  EXPECT_EQ(removed, 3u);
  EXPECT_TRUE(fs::is_empty(own));
  EXPECT_TRUE(fs::exists(outside / "keep"));
  EXPECT_FALSE(fs::exists(killed));
  EXPECT_FALSE(fs::exists(earlier));
  EXPECT_TRUE(fs::exists(running / "clamav-1.tmp")) << "another server's folder was touched";
  EXPECT_TRUE(fs::exists(running / "20261214_010706-scantemp.9db53aecce" / "a.exe"));
  // Taken again for the same work directory, nothing is emptied.
  velmoran::test::WriteFileBytes(own / "in-use.tmp", "x");
  EXPECT_EQ(TakeEngineScratchFolder(work.string() + "/"), own.string() + "/");
  EXPECT_TRUE(fs::exists(own / "in-use.tmp"));

  ReleaseEngineScratchFolder();
  EXPECT_FALSE(fs::exists(own));
  EXPECT_TRUE(fs::exists(running / "clamav-1.tmp"));
  ::close(other);
}

// The folder removed under a running server is made again before the next
// scan; one that cannot be made again, or a disk at its free-space limit,
// fails the scan. A new work directory gets a new folder and the old one
// goes.
TEST(ScratchFolder, MadeAgainWhenRemovedRefusedWhenFullMovedWithTheWorkDirectory) {
  velmoran::test::TempRoot root;
  const fs::path work[] = {root / "work1", root / "work2"};
  for (const fs::path& w : work) {
    fs::create_directories(w);
    ::chmod(w.c_str(), 0755);
  }
  const fs::path folder = EngineScratchFolderPath(work[0].string());
  ASSERT_EQ(TakeEngineScratchFolder(work[0].string()), folder.string() + "/");
  std::string why;
  TakeAway(folder);
  EXPECT_TRUE(EngineScratchFolderReady(0, &why)) << why;
  EXPECT_TRUE(OwnPrivateFolder(folder));
  // Swapped for a folder of the same name: not the one held, made again.
  TakeAway(folder);
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  velmoran::test::WriteFileBytes(folder / "swapped", "x");
  EXPECT_TRUE(EngineScratchFolderReady(0, &why)) << why;
  EXPECT_FALSE(fs::exists(folder / "swapped"));

  EXPECT_FALSE(EngineScratchFolderReady(UINT64_MAX, &why));
  EXPECT_NE(why.find("free"), std::string::npos) << why;

  EXPECT_EQ(TakeEngineScratchFolder(work[1].string()), EngineScratchFolderPath(work[1].string()) + "/");
  EXPECT_TRUE(OwnPrivateFolder(EngineScratchFolderPath(work[1].string())));
  EXPECT_TRUE(fs::exists(folder)) << "gone before the modules moved on";
  LetGoOfEarlierEngineScratchFolders();
  EXPECT_FALSE(fs::exists(folder)) << "the old work directory's folder stays";

  TakeAway(EngineScratchFolderPath(work[1].string()));
  fs::remove_all(work[1]);
  EXPECT_FALSE(EngineScratchFolderReady(0, &why));
  EXPECT_NE(why.find("cannot be made"), std::string::npos) << why;
  ReleaseEngineScratchFolder();
}

// In a mount namespace of the process's own, the folder is a memory file
// system of its own, no larger than one request may unpack, on a folder of
// the disk that stays locked for other servers; asked not to, or where the
// process may not mount, it lies on the disk. Either goes at the release,
// and the mount never outlives the process. Run in a child that is still
// single-threaded, as a server's main is.
TEST(ScratchFolder, OnAMemoryFileSystemOfItsOwnWherePossible) {
  velmoran::test::TempRoot root;
  const fs::path work = root / "work";
  fs::create_directories(work);
  ::chmod(work.c_str(), 0755);
  ASSERT_FALSE(OnMemory(work)) << "the test needs its root on a disk";
  // 0: as expected, 1: no mount allowed here, above: the failed step.
  const pid_t child = ::fork();
  if (child == 0) {
    const bool memory = PrivateMountsForEngineScratch();
    const fs::path folder = EngineScratchFolderPath(work.string());
    int step = 2;
    for (bool wanted : {true, false}) {
      if (TakeEngineScratchFolder(work.string(), nullptr, wanted) != folder.string() + "/") _exit(step);
      ++step;
      struct statvfs st {};
      if (!OwnPrivateFolder(folder) || ::statvfs(folder.c_str(), &st) != 0) _exit(step);
      ++step;
      const bool mounted = OnMemory(folder);
      if (mounted != (wanted && memory)) _exit(step);
      ++step;
      if (mounted && static_cast<uint64_t>(st.f_blocks) * st.f_frsize != kScratchMemoryBytes) _exit(step);
      ++step;
      // Another server sees the folder on the disk, and finds it held.
      const int other = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (other < 0 || ::flock(other, LOCK_EX | LOCK_NB) == 0) _exit(step);
      ::close(other);
      ++step;
      ReleaseEngineScratchFolder();
      if (fs::exists(folder)) _exit(step);
      ++step;
    }
    _exit(memory ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 1) std::cout << "no mount namespace allowed here: the folder stays on the disk\n";
  EXPECT_LE(WEXITSTATUS(status), 1) << "failed at step " << WEXITSTATUS(status);
  std::ifstream mounts("/proc/self/mounts");
  const std::string table((std::istreambuf_iterator<char>(mounts)), std::istreambuf_iterator<char>());
  EXPECT_EQ(table.find(work.string()), std::string::npos);
}

// A disk whose inodes are used up refuses scans like one without space
// (libclamav makes a folder and files for each scan): a small tmpfs as the
// work directory, filled with empty files, in a child with mounts of its
// own so that nothing outlives it.
TEST(ScratchFolder, RefusedWithoutFreeInodes) {
  velmoran::test::TempRoot root;
  const fs::path work = root / "work";
  fs::create_directories(work);
  // 0: as expected, 1: no mount allowed here, above: the failed step.
  const pid_t child = ::fork();
  if (child == 0) {
    if (!PrivateMountsForEngineScratch() ||
        ::mount("tmpfs", work.c_str(), "tmpfs", 0, "size=4m,nr_inodes=2048,mode=0755") != 0)
      _exit(1);
    std::string why;
    if (TakeEngineScratchFolder(work.string(), nullptr, false).empty() || !EngineScratchFolderReady(0, &why)) _exit(2);
    for (int i = 0;; ++i) {
      const int fd = ::open((work / ("f" + std::to_string(i))).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
      if (fd < 0) break;
      ::close(fd);
    }
    if (EngineScratchFolderReady(0, &why) || why.find("inodes") == std::string::npos) _exit(3);
    ReleaseEngineScratchFolder();
    _exit(0);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 1) GTEST_SKIP() << "no mounts of its own allowed here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed at step " << WEXITSTATUS(status);
}

// No more requests than the folder has shares scan at once: the next one
// waits until a share is let go, or gives up when its request ends; a scan
// inside a scan on the same thread needs none of its own.
TEST(ScratchFolder, SharesHeldByNoMoreRequestsThanFit) {
  plat::TestClock clock;
  using velmoran::containers::kEngineScanShares;
  std::promise<void> letGoFirst, letGoRest;
  std::shared_future<void> first = letGoFirst.get_future().share(), rest = letGoRest.get_future().share();
  std::atomic<uint32_t> holding{0};
  std::vector<std::thread> holders;
  for (uint32_t i = 0; i < kEngineScanShares; ++i) {
    holders.emplace_back([&, i] {
      EngineScratchShare share(0, {});
      EngineScratchShare inner(0, {});  // nested: no share of its own
      if (share.held() && inner.held()) ++holding;
      (i == 0 ? first : rest).wait();
    });
  }
  EXPECT_TRUE(velmoran::test::Eventually([&] { return holding == kEngineScanShares; }));

  // A request that ends while it waits gets none.
  std::atomic<bool> ends{false};
  auto gaveUp = std::async(std::launch::async, [&] {
    EngineScratchShare share(0, [&] { return ends.load(); });
    return share.held();
  });
  EXPECT_TRUE(clock.WaitForWaiters(1));
  ends = true;
  clock.Advance(kScratchShareWaitStepMs);
  EXPECT_FALSE(gaveUp.get());

  // One that waits takes the share let go.
  std::atomic<bool> took{false};
  std::thread waiter([&] {
    EngineScratchShare share(0, {});
    took = share.held();
  });
  EXPECT_TRUE(clock.WaitForWaiters(1));
  EXPECT_FALSE(took);
  letGoFirst.set_value();
  holders[0].join();
  waiter.join();
  EXPECT_TRUE(took);
  letGoRest.set_value();
  for (size_t i = 1; i < holders.size(); ++i) holders[i].join();
}

// One request holding a share for `peer` on a thread of its own until it
// is let go.
struct ShareHolder {
  explicit ShareHolder(uint64_t peer)
      : thread([this, peer, until = letGo.get_future()] {
          EngineScratchShare share(peer, {});
          held = share.held();
          until.wait();
        }) {}
  ~ShareHolder() {
    if (thread.joinable()) release();
  }
  void release() {
    letGo.set_value();
    thread.join();
  }
  std::atomic<bool> held{false};
  std::promise<void> letGo;
  std::thread thread;
};

// One account (or remote host) holds no more than its share; the others
// together leave the mail path its room; a share let go serves the waiting
// peer that holds the fewest before another request of a peer that holds
// more, whatever came first.
TEST(ScratchFolder, SharesAreCappedPerPeerWithRoomForTheMailPath) {
  using velmoran::containers::kEngineScanShares;
  static_assert(2 * kEngineScanSharesPerPeer + kEngineScanSharesForMailPath == kEngineScanShares);
  plat::TestClock clock;
  const uint64_t a = PoolPeerOfAccount(1001), b = PoolPeerOfAccount(1002), c = PoolPeerOfAddress(0xC0000201);
  std::vector<std::unique_ptr<ShareHolder>> as, bs, mail;
  for (uint32_t i = 0; i < kEngineScanSharesPerPeer; ++i) {
    as.push_back(std::make_unique<ShareHolder>(a));
    bs.push_back(std::make_unique<ShareHolder>(b));
  }
  auto allHeld = [](const std::vector<std::unique_ptr<ShareHolder>>& v) {
    return std::all_of(v.begin(), v.end(), [](const auto& h) { return h->held.load(); });
  };
  ASSERT_TRUE(velmoran::test::Eventually([&] { return allHeld(as) && allHeld(bs); }));
  // One more of a, past its share, and a first one of c, past what the
  // others may hold, wait; the mail path takes the rest.
  auto moreOfA = std::make_unique<ShareHolder>(a);
  ASSERT_TRUE(clock.WaitForWaiters(1));
  auto firstOfC = std::make_unique<ShareHolder>(c);
  ASSERT_TRUE(clock.WaitForWaiters(2));
  for (uint32_t i = 0; i < kEngineScanSharesForMailPath; ++i) mail.push_back(std::make_unique<ShareHolder>(0));
  ASSERT_TRUE(velmoran::test::Eventually([&] { return allHeld(mail); }));
  EXPECT_FALSE(moreOfA->held || firstOfC->held);
  // A share of a let go: c, which holds none, goes first.
  as[0]->release();
  ASSERT_TRUE(velmoran::test::Eventually([&] { return firstOfC->held.load(); }));
  EXPECT_FALSE(moreOfA->held);
  // One of b let go: a's next one, below its share again.
  bs[0]->release();
  EXPECT_TRUE(velmoran::test::Eventually([&] { return moreOfA->held.load(); }));
}

}  // namespace
}  // namespace nvavsd

#include "platform/named/named.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/kobj/kobj.h"
#include "platform/kobj/object.h"
#include "platform/named/segment.h"
#include "platform/paths.h"
#include "platform/timers/clock.h"
#include "tests/support/other_account.h"
#include "tests/support/small_tmpfs.h"
#include "tests/support/temp_root.h"

extern char** environ;

namespace {

using plat::Handle;
constexpr DWORD kLimit = 30000;  // guards against a hang only

// The child side of the cross-process tests runs inside this same binary:
// the parent starts it with a test filter and VELMORAN_NAMED_CHILD set.
bool IsChild() { return std::getenv("VELMORAN_NAMED_CHILD") != nullptr; }

pid_t SpawnChild(const char* test) {
  std::string exe = velmoran::test::SelfExecutable();
  std::string filter = std::string("--gtest_filter=NamedChild.") + test;
  char* argv[] = {exe.data(), filter.data(), nullptr};
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.emplace_back("VELMORAN_NAMED_CHILD=1");
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  return pid;
}

int WaitChild(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// ---- children -------------------------------------------------------------

TEST(NamedChild, SetEventWhenParentWaits) {
  if (!IsChild()) GTEST_SKIP();
  Handle map = plat::OpenFileMapping("sync-flags");
  ASSERT_NE(map, nullptr);
  auto* flags = static_cast<std::atomic<uint32_t>*>(plat::MapViewOfFile(map));
  while (flags->load() == 0) usleep(1000);
  usleep(50000);  // let the parent block in its wait
  Handle e = plat::OpenNamedEvent("Global\\child-done");
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(plat::SetEvent(e));
  std::strcpy(reinterpret_cast<char*>(flags + 1), "written by the child");
}

TEST(NamedChild, DieOwningMutex) {
  if (!IsChild()) GTEST_SKIP();
  Handle m = plat::OpenNamedMutex("owned-by-child");
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(plat::WaitForSingle(m, kLimit), WAIT_OBJECT_0);
  plat::LockFile lock;
  ASSERT_TRUE(lock.TryHold("child-lock"));
  Handle e = plat::OpenNamedEvent("child-owns");
  plat::SetEvent(e);
  Handle leave = plat::OpenNamedEvent("child-may-die");
  plat::WaitForSingle(leave, kLimit);
  _exit(0);  // no release, no close
}

TEST(NamedChild, DieHoldingEvent) {
  if (!IsChild()) GTEST_SKIP();
  ASSERT_NE(plat::CreateNamedEvent("left-behind", true, true), nullptr);
  _exit(0);
}

TEST(NamedChild, OpenCutMapping) {
  if (!IsChild()) GTEST_SKIP();
  EXPECT_EQ(plat::OpenFileMapping("cut"), nullptr);
  EXPECT_EQ(plat::GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA));
}

TEST(NamedChild, SetServiceStop) {
  if (!IsChild()) GTEST_SKIP();
  Handle stop = plat::OpenNamedEvent("service-stop");
  ASSERT_NE(stop, nullptr) << plat::GetLastError();
  EXPECT_TRUE(plat::SetEvent(stop));
  plat::CloseHandle(stop);
}

// ---- parent side ------------------------------------------------------------

TEST(NamedObjects, EventSetByChildProcessWakesWaiter) {
  if (IsChild()) GTEST_SKIP();
  velmoran::test::TempRoot root;
  Handle e = plat::CreateNamedEvent("child-done", false, false);
  ASSERT_NE(e, nullptr);
  Handle map = plat::CreateFileMapping("sync-flags", 4096);
  ASSERT_NE(map, nullptr);
  auto* flags = static_cast<std::atomic<uint32_t>*>(plat::MapViewOfFile(map));
  pid_t child = SpawnChild("SetEventWhenParentWaits");
  flags->store(1);
  EXPECT_EQ(plat::WaitForSingle(e, kLimit), WAIT_OBJECT_0);
  EXPECT_EQ(WaitChild(child), 0);
  EXPECT_STREQ(reinterpret_cast<char*>(flags + 1), "written by the child");
  EXPECT_EQ(plat::WaitForSingle(e, 0), WAIT_TIMEOUT);  // auto-reset
  EXPECT_TRUE(plat::UnmapViewOfFile(flags));
  EXPECT_FALSE(plat::UnmapViewOfFile(flags));
  plat::CloseHandle(map);
  plat::CloseHandle(e);
}

TEST(NamedObjects, MutexOfDeadProcessIsAbandonedAndLockFileFreed) {
  if (IsChild()) GTEST_SKIP();
  velmoran::test::TempRoot root;
  Handle m = plat::CreateNamedMutex("owned-by-child", false);
  Handle owns = plat::CreateNamedEvent("child-owns", true, false);
  Handle mayDie = plat::CreateNamedEvent("child-may-die", true, false);
  pid_t child = SpawnChild("DieOwningMutex");
  ASSERT_EQ(plat::WaitForSingle(owns, kLimit), WAIT_OBJECT_0);
  EXPECT_EQ(plat::WaitForSingle(m, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(plat::LockFile::IsHeld("child-lock"));
  plat::SetEvent(mayDie);
  EXPECT_EQ(WaitChild(child), 0);

  EXPECT_FALSE(plat::LockFile::IsHeld("child-lock"));
  EXPECT_EQ(plat::WaitForSingle(m, kLimit), WAIT_ABANDONED_0);
  EXPECT_TRUE(plat::ReleaseMutex(m));
  EXPECT_EQ(plat::WaitForSingle(m, 0), WAIT_OBJECT_0);  // reported once
  EXPECT_TRUE(plat::ReleaseMutex(m));
  for (Handle h : {m, owns, mayDie}) plat::CloseHandle(h);
}

TEST(NamedObjects, ObjectOfDeadHoldersIsGone) {
  if (IsChild()) GTEST_SKIP();
  velmoran::test::TempRoot root;
  EXPECT_EQ(WaitChild(SpawnChild("DieHoldingEvent")), 0);
  EXPECT_EQ(plat::OpenNamedEvent("left-behind"), nullptr);
  EXPECT_EQ(plat::GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // Created anew, with the new initial state.
  Handle e = plat::CreateNamedEvent("left-behind", true, false);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(plat::GetLastError(), 0u);
  EXPECT_EQ(plat::WaitForSingle(e, 0), WAIT_TIMEOUT);
  plat::CloseHandle(e);
}

// Whatever a killed process held goes at a sweep even when nobody opens its
// name again; objects a living process holds stay.
TEST(NamedObjects, ObjectsOfDeadHoldersAreSweptWithoutTheirNames) {
  if (IsChild()) GTEST_SKIP();
  velmoran::test::TempRoot root;
  Handle held = plat::CreateNamedEvent("still-held", true, false);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(WaitChild(SpawnChild("DieHoldingEvent")), 0);
  struct stat st {};
  const std::string left = plat::named::ObjectPath("left-behind", geteuid()).string();
  ASSERT_EQ(stat(left.c_str(), &st), 0);
  // A sweep takes every dead segment of the account's place, so in /dev/shm
  // another test process's sweep may take it first: what counts is that it
  // is gone after this one.
  plat::named::SweepDeadSegments();
  EXPECT_NE(stat(left.c_str(), &st), 0);
  EXPECT_EQ(stat(plat::named::ObjectPath("still-held", geteuid()).c_str(), &st), 0);
  EXPECT_EQ(plat::WaitForSingle(held, 0), WAIT_TIMEOUT);
  plat::CloseHandle(held);
}

TEST(NamedObjects, NamesAndLifetime) {
  if (IsChild()) GTEST_SKIP();
  velmoran::test::TempRoot root;
  Handle a = plat::CreateNamedEvent("Global\\name-1", true, false);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(plat::GetLastError(), 0u);
  Handle b = plat::CreateNamedEvent("name-1", false, true);  // same object, arguments ignored
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(plat::GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(plat::WaitForSingle(b, 0), WAIT_TIMEOUT);
  plat::SetEvent(b);
  EXPECT_EQ(plat::WaitForSingle(a, 0), WAIT_OBJECT_0);
  EXPECT_EQ(plat::WaitForSingle(a, 0), WAIT_OBJECT_0);  // manual reset, as first made

  struct Case {
    const char* what;
    std::function<Handle()> call;
    DWORD error;
  } cases[] = {
      {"mutex over an event's name", [] { return plat::CreateNamedMutex("name-1", false); }, ERROR_INVALID_HANDLE},
      {"mapping over an event's name", [] { return plat::CreateFileMapping("name-1", 16); }, ERROR_INVALID_HANDLE},
      {"open a missing mutex", [] { return plat::OpenNamedMutex("nothing"); }, ERROR_FILE_NOT_FOUND},
      {"open a missing mapping", [] { return plat::OpenFileMapping("nothing"); }, ERROR_FILE_NOT_FOUND},
      {"empty name", [] { return plat::CreateNamedEvent("", true, true); }, ERROR_INVALID_PARAMETER},
      {"mapping of 0 bytes", [] { return plat::CreateFileMapping("zero", 0); }, ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.call(), nullptr) << c.what;
    EXPECT_EQ(plat::GetLastError(), c.error) << c.what;
  }

  std::string here = plat::named::ObjectFileName("name-1");
  {
    velmoran::test::TempRoot other;
    EXPECT_NE(plat::named::ObjectFileName("name-1"), here);
    EXPECT_EQ(plat::OpenNamedEvent("name-1"), nullptr);
  }

  plat::CloseHandle(a);
  Handle c = plat::OpenNamedEvent("name-1");  // b still holds it
  ASSERT_NE(c, nullptr);
  plat::CloseHandle(b);
  plat::CloseHandle(c);
  EXPECT_EQ(plat::OpenNamedEvent("name-1"), nullptr);  // the last handle removed it
}

TEST(NamedObjects, MappingIsSharedBetweenHandlesAndOutlivesThem) {
  if (IsChild()) GTEST_SKIP();
  velmoran::test::TempRoot root;
  Handle a = plat::CreateFileMapping("task-queue", 256);
  ASSERT_NE(a, nullptr);
  Handle b = plat::CreateFileMapping("task-queue", 9999);
  EXPECT_EQ(plat::GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  uint64_t size = 0;
  auto* va = static_cast<char*>(plat::MapViewOfFile(a, &size));
  EXPECT_EQ(size, 256u);
  EXPECT_EQ(va[0], 0);
  std::strcpy(va, "task 7");
  plat::CloseHandle(a);
  plat::CloseHandle(b);
  EXPECT_STREQ(va, "task 7");  // the view keeps the mapping
  Handle c = plat::OpenFileMapping("task-queue");
  ASSERT_NE(c, nullptr);
  EXPECT_STREQ(static_cast<char*>(plat::MapViewOfFile(c)), "task 7");
  EXPECT_EQ(plat::WaitForSingle(c, 0), WAIT_FAILED);  // not waitable
  plat::CloseHandle(c);
  plat::UnmapViewOfFile(va);
  plat::UnmapViewOfFile(va);

  Handle anon = plat::CreateFileMapping("", 100);
  ASSERT_NE(anon, nullptr);
  void* v = plat::MapViewOfFile(anon, &size);
  EXPECT_EQ(size, 100u);
  plat::UnmapViewOfFile(v);
  plat::CloseHandle(anon);
}

// Content copied in and out without a view reaches every view and handle
// of the mapping; copies past its end, or past an end another opener cut
// short, fail instead of faulting.
TEST(NamedObjects, MappingsAreReadAndWrittenWithoutAView) {
  if (IsChild()) GTEST_SKIP();
  velmoran::test::TempRoot root;
  Handle a = plat::CreateFileMapping("hand-over", 10000);
  ASSERT_NE(a, nullptr);
  const std::string text = "content handed over";
  ASSERT_TRUE(plat::WriteFileMapping(a, 5000, text.data(), text.size()));
  Handle b = plat::OpenFileMapping("hand-over");
  ASSERT_NE(b, nullptr);
  auto* view = static_cast<const char*>(plat::MapViewOfFile(b));
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(std::string(view + 5000, text.size()), text);
  std::string back(text.size(), '\0');
  ASSERT_TRUE(plat::ReadFileMapping(b, 5000, back.data(), back.size()));
  EXPECT_EQ(back, text);

  char byte = 0;
  struct Case {
    const char* what;
    uint64_t offset;
    size_t size;
  } past[] = {{"beyond the end", 20000, 1}, {"across the end", 12000, 1000}, {"an offset that wraps", ~0ull, 2}};
  for (const Case& c : past) {
    std::string big(c.size, 'x');
    EXPECT_FALSE(plat::WriteFileMapping(a, c.offset, big.data(), big.size())) << c.what;
    EXPECT_EQ(plat::GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << c.what;
    EXPECT_FALSE(plat::ReadFileMapping(a, c.offset, big.data(), big.size())) << c.what;
  }
  const int fd = open(plat::named::ObjectPath("hand-over", geteuid()).c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(plat::named::kHeaderBytes + 100)), 0);
  ::close(fd);
  EXPECT_TRUE(plat::ReadFileMapping(a, 0, &byte, 1));
  EXPECT_FALSE(plat::ReadFileMapping(a, 5000, back.data(), back.size()));
  EXPECT_FALSE(plat::WriteFileMapping(nullptr, 0, &byte, 1));
  EXPECT_EQ(plat::GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  plat::UnmapViewOfFile(const_cast<char*>(view));
  plat::CloseHandle(a);
  plat::CloseHandle(b);

  Handle anon = plat::CreateFileMapping("", 100);  // unnamed: copied in memory
  ASSERT_NE(anon, nullptr);
  ASSERT_TRUE(plat::WriteFileMapping(anon, 90, "0123456789", 10));
  EXPECT_FALSE(plat::WriteFileMapping(anon, 4090, "x", 8));
  auto* anonView = static_cast<const char*>(plat::MapViewOfFile(anon));
  ASSERT_NE(anonView, nullptr);
  EXPECT_EQ(std::string(anonView + 90, 10), "0123456789");
  plat::UnmapViewOfFile(const_cast<char*>(anonView));
  std::string tail(10, '\0');
  ASSERT_TRUE(plat::ReadFileMapping(anon, 90, tail.data(), tail.size()));
  EXPECT_EQ(tail, "0123456789");
  plat::CloseHandle(anon);
}

TEST(NamedObjects, MixedWaitsWithLocalObjects) {
  if (IsChild()) GTEST_SKIP();
  velmoran::test::TempRoot root;
  Handle named = plat::CreateNamedEvent("mixed", false, false);
  Handle local = plat::CreateEvent(true, false);
  Handle nm = plat::CreateNamedMutex("mixed-mutex", false);
  Handle set[] = {local, named};
  std::thread setter([&] { plat::SetEvent(named); });
  EXPECT_EQ(plat::WaitForMultiple(2, set, false, kLimit), WAIT_OBJECT_0 + 1);
  setter.join();

  Handle all[] = {named, local, nm};
  std::thread setter2([&] {
    plat::SetEvent(local);
    plat::SetEvent(named);
  });
  EXPECT_EQ(plat::WaitForMultiple(3, all, true, kLimit), WAIT_OBJECT_0);
  setter2.join();
  EXPECT_EQ(plat::WaitForSingle(named, 0), WAIT_TIMEOUT);  // taken by the wait-all
  // The wait-all owns the named mutex; another thread cannot have it.
  std::thread([&] { EXPECT_EQ(plat::WaitForSingle(nm, 0), WAIT_TIMEOUT); }).join();
  EXPECT_TRUE(plat::ReleaseMutex(nm));
  EXPECT_FALSE(plat::ReleaseMutex(nm));

  // A failed wait-all leaves the named mutex free and the event set.
  plat::SetEvent(named);
  plat::ResetEvent(local);
  EXPECT_EQ(plat::WaitForMultiple(3, all, true, 0), WAIT_TIMEOUT);
  std::thread([&] {
    EXPECT_EQ(plat::WaitForSingle(nm, 0), WAIT_OBJECT_0);
    // The thread ends owning it.
  }).join();
  Handle both[] = {named, nm};
  EXPECT_EQ(plat::WaitForMultiple(2, both, true, 0), WAIT_ABANDONED_0 + 1);
  EXPECT_TRUE(plat::ReleaseMutex(nm));
  for (Handle h : {named, local, nm}) plat::CloseHandle(h);
}

TEST(NamedObjects, TestClockDrivesNamedWaits) {
  if (IsChild()) GTEST_SKIP();
  velmoran::test::TempRoot root;
  plat::TestClock clock;
  Handle e = plat::CreateNamedEvent("clocked", true, false);
  Handle m = plat::CreateNamedMutex("clocked-mutex", true);
  std::atomic<DWORD> single{12345}, mutexWait{12345};
  std::thread t1([&] { single = plat::WaitForSingle(e, 30000); });
  std::thread t2([&] { mutexWait = plat::WaitForSingle(m, 30000); });
  ASSERT_TRUE(clock.WaitForWaiters(2));
  clock.Advance(29999);
  EXPECT_EQ(single.load(), 12345u);
  clock.Advance(1);
  t1.join();
  t2.join();
  EXPECT_EQ(single.load(), WAIT_TIMEOUT);
  EXPECT_EQ(mutexWait.load(), WAIT_TIMEOUT);
  plat::ReleaseMutex(m);
  plat::CloseHandle(e);
  plat::CloseHandle(m);
}

// An object that another account made, or that anyone may open, is refused
// by name: whoever made it could set or hold it (a service's stop event). A
// create by root puts an object of its own in its place.
// Threads making one name at once get one object; an open that waits for
// another process's half-made object holds up no other name meanwhile.
TEST(NamedObjects, ConcurrentOpensShareOneObjectAndWaitOnlyForTheirName) {
  if (IsChild()) GTEST_SKIP();
  velmoran::test::TempRoot root;
  constexpr int kThreads = 12;
  std::atomic<int> ready{0};
  std::vector<Handle> handles(kThreads);
  std::vector<DWORD> errors(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();
      handles[i] = plat::CreateNamedEvent("race", true, false);
      errors[i] = plat::GetLastError();
    });
  for (auto& t : threads) t.join();
  int made = 0;
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_NE(handles[i], nullptr);
    EXPECT_EQ(plat::kobj::LookupHandle(handles[i]), plat::kobj::LookupHandle(handles[0]));
    made += errors[i] == 0 ? 1 : 0;
  }
  EXPECT_EQ(made, 1);
  for (Handle h : handles) plat::CloseHandle(h);

  // A segment whose creator never finished: opening it waits for the
  // creator (about 2 s) before giving up.
  const int fd =
      open(plat::named::ObjectPath("half-made", geteuid()).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(plat::named::kHeaderBytes)), 0);
  ::close(fd);
  std::atomic<bool> gaveUp{false};
  std::thread slow([&] {
    EXPECT_EQ(plat::OpenNamedEvent("half-made"), nullptr);
    gaveUp = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Handle other = plat::CreateNamedEvent("other", true, false);
  EXPECT_NE(other, nullptr);
  EXPECT_FALSE(gaveUp.load()) << "an open of another name waited for the half-made one";
  slow.join();
  plat::CloseHandle(other);
}

// An object that another account made, or that anyone may open, is refused
// by name, to a create as well: whoever made it could set or hold it (a
// service's stop event). In root's place only root could have left one.
TEST(NamedObjects, ObjectsMadeByOtherAccountsOrOpenToAllAreRefused) {
  if (IsChild()) GTEST_SKIP();
  velmoran::test::TempRoot root;
  ASSERT_TRUE(plat::named::Place(geteuid(), true).open());
  struct Squat {
    const char* name;
    uid_t owner;
    mode_t mode;
  };
  const uid_t other = geteuid() == 0 ? velmoran::test::kOtherAccount : 0;
  const Squat squats[] = {{"squat-other-owner", other, 0600}, {"squat-open-to-all", geteuid(), 0666}};
  for (const Squat& q : squats) {
    SCOPED_TRACE(q.name);
    const std::string path = plat::named::ObjectPath(q.name, geteuid()).string();
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 4096), 0);
    ASSERT_EQ(fchmod(fd, q.mode), 0);
    if (q.owner != geteuid() && fchown(fd, q.owner, static_cast<gid_t>(-1)) != 0) {
      close(fd);
      unlink(path.c_str());
      GTEST_SKIP() << "cannot hand a file to another account here";
    }
    close(fd);
    EXPECT_EQ(plat::OpenNamedEvent(q.name), nullptr);
    EXPECT_EQ(plat::GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(plat::CreateNamedEvent(q.name, true, false), nullptr);
    EXPECT_EQ(plat::GetLastError(), ERROR_ACCESS_DENIED);
    unlink(path.c_str());
  }
  // Once the name is free the object is made, and opened.
  Handle own = plat::CreateNamedEvent("squat-other-owner", true, false);
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(plat::GetLastError(), 0u);
  Handle again = plat::OpenNamedEvent("squat-other-owner");
  EXPECT_NE(again, nullptr);
  plat::CloseHandle(again);
  plat::CloseHandle(own);
}

// Root's objects live in a folder of root's below the run-time folder that
// no other account may write: another account can put nothing at their
// names there. What it leaves at those names in /dev/shm (a link, a folder,
// a FIFO, a file) is not looked at: root's objects come up beside it, and
// root touches none of it.
TEST(NamedObjects, AnotherAccountCanTakeNoNameOfRootsObjects) {
  if (IsChild()) GTEST_SKIP();
  if (!velmoran::test::CanSwitchAccounts()) GTEST_SKIP() << "needs root to act as another account";
  velmoran::test::TempRoot root;
  // As an installation makes the machine root: others may pass through it.
  ASSERT_EQ(chmod(root.path().c_str(), plat::kMachineRootMode), 0);
  ASSERT_TRUE(plat::named::Place(0, true).open());
  const std::string target = (root.path() / "root-file").string();
  enum class Kind { Link, Folder, Fifo, File };
  const std::pair<const char*, Kind> squats[] = {{"squat-link", Kind::Link},
                                                 {"squat-folder", Kind::Folder},
                                                 {"squat-fifo", Kind::Fifo},
                                                 {"squat-file", Kind::File}};
  for (const auto& [name, kind] : squats) {
    SCOPED_TRACE(name);
    const std::string inPlace = plat::named::ObjectPath(name, 0).string(),
                      inShm = "/dev/shm/" + plat::named::ObjectFileName(name);
    // The child makes only system calls: 0 when the name in root's place
    // was refused and the one in /dev/shm taken.
    const int made = velmoran::test::RunAsAccount(velmoran::test::kOtherAccount, [&, kind = kind] {
      const auto make = [&](const std::string& path) {
        switch (kind) {
          case Kind::Link: return symlink(target.c_str(), path.c_str());
          case Kind::Folder: return mkdir(path.c_str(), 0777);
          case Kind::Fifo: return mkfifo(path.c_str(), 0666);
          case Kind::File: {
            const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
            return fd < 0 ? -1 : close(fd);
          }
        }
        return -1;
      };
      const bool refused = make(inPlace) != 0 && errno == EACCES;
      return refused && make(inShm) == 0 ? 0 : 1;
    });
    ASSERT_EQ(made, 0);

    Handle created = plat::CreateNamedEvent(name, true, false);
    ASSERT_NE(created, nullptr) << plat::GetLastError();
    EXPECT_EQ(plat::GetLastError(), 0u);  // made anew
    struct stat st {};
    ASSERT_EQ(lstat(inPlace.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    Handle opened = plat::OpenNamedEvent(name);
    ASSERT_NE(opened, nullptr);
    EXPECT_TRUE(plat::SetEvent(opened));
    EXPECT_EQ(plat::WaitForSingle(created, 0), WAIT_OBJECT_0);
    plat::CloseHandle(opened);
    plat::CloseHandle(created);
    // What the other account left is as it left it.
    ASSERT_EQ(lstat(inShm.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, velmoran::test::kOtherAccount);
    if (kind == Kind::Folder) {
      rmdir(inShm.c_str());
    } else {
      unlink(inShm.c_str());
    }
  }
}

// A mapping whose object holds less than its header says (cut short, or
// cut and grown again without its pages) is refused by an open and gets no
// view: touching pages that are not there faults on a full file system.
TEST(NamedObjects, AMappingCutShortIsRefusedNotMapped) {
  if (IsChild()) GTEST_SKIP();
  constexpr uint64_t kSize = 64 * 1024;
  struct Case {
    const char* what;
    bool regrown;
  } cases[] = {{"cut short", false}, {"cut and grown again", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    velmoran::test::TempRoot root;
    Handle made = plat::CreateFileMapping("cut", kSize);
    ASSERT_NE(made, nullptr);
    const std::string path = plat::named::ObjectPath("cut", geteuid()).string();
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(plat::named::kHeaderBytes + 4096)), 0);
    if (c.regrown) {
      ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(plat::named::kHeaderBytes + kSize)), 0);
    }
    EXPECT_EQ(plat::MapViewOfFile(made), nullptr);
    EXPECT_EQ(WaitChild(SpawnChild("OpenCutMapping")), 0);
    plat::CloseHandle(made);
  }
}

TEST(LockFiles, HeldWhileHolderHoldsIt) {
  if (IsChild()) GTEST_SKIP();
  velmoran::test::TempRoot root;
  plat::LockFile a, b;
  EXPECT_FALSE(plat::LockFile::IsHeld("Global\\resident"));
  EXPECT_TRUE(a.TryHold("Global\\resident"));
  EXPECT_TRUE(plat::LockFile::IsHeld("Global\\resident"));
  EXPECT_FALSE(b.TryHold("Global\\resident"));
  EXPECT_FALSE(plat::LockFile::IsHeld("Global/resident"));  // another name
  EXPECT_FALSE(b.Hold("Global\\resident", 0));
  a.Release();
  EXPECT_FALSE(plat::LockFile::IsHeld("Global\\resident"));
  EXPECT_TRUE(b.Hold("Global\\resident", 1000));
  EXPECT_TRUE(b.Held());
}

// ---- full places -------------------------------------------------------------
// These tests mount small memory file systems in a mount namespace of the
// test process's own.

using velmoran::test::Fill;

// Another account fills /dev/shm (every byte, or every name) while root's
// processes are down: root's objects still come up, and another process
// opens and sets them, since none of them lives there; nothing faults.
TEST(FullPlaces, RootsObjectsComeUpWhileAnotherAccountHoldsAllOfSharedMemory) {
  if (IsChild()) GTEST_SKIP();
  if (!velmoran::test::CanSwitchAccounts()) GTEST_SKIP() << "needs root to act as another account";
  for (Fill fill : {Fill::Bytes, Fill::Names}) {
    SCOPED_TRACE(fill == Fill::Bytes ? "every byte" : "every name");
    velmoran::test::TempRoot root;
    velmoran::test::SmallTmpfs shm("/dev/shm", 256 * 1024, 64, 01777);
    if (!shm.ok()) GTEST_SKIP() << shm.why();
    ASSERT_EQ(velmoran::test::RunAsAccount(velmoran::test::kOtherAccount,
                                           [fill] { return velmoran::test::FillFolder("/dev/shm", fill); }),
              0);
    Handle stop = plat::CreateNamedEvent("service-stop", true, false);
    ASSERT_NE(stop, nullptr) << plat::GetLastError();
    EXPECT_EQ(WaitChild(SpawnChild("SetServiceStop")), 0);
    EXPECT_EQ(plat::WaitForSingle(stop, 0), WAIT_OBJECT_0);
    Handle section = plat::CreateFileMapping("section", 64 * 1024);
    ASSERT_NE(section, nullptr) << plat::GetLastError();
    auto* view = static_cast<char*>(plat::MapViewOfFile(section));
    ASSERT_NE(view, nullptr);
    view[64 * 1024 - 1] = 'x';
    plat::LockFile lock;
    EXPECT_TRUE(lock.TryHold("service-lock"));
    plat::UnmapViewOfFile(view);
    plat::CloseHandle(section);
    plat::CloseHandle(stop);
  }
}

// Root's own place full (every byte, or every name): a create fails with
// ERROR_DISK_FULL and leaves nothing at its name, an open of an object that
// was never filled in gives up, and nothing faults; once there is room
// again, objects are made as before.
TEST(FullPlaces, AFullPlaceFailsCreatesAndNothingFaults) {
  if (IsChild()) GTEST_SKIP();
  for (Fill fill : {Fill::Bytes, Fill::Names}) {
    SCOPED_TRACE(fill == Fill::Bytes ? "every byte" : "every name");
    velmoran::test::TempRoot root;
    const plat::named::Place made(geteuid(), true);
    ASSERT_TRUE(made.open());
    const std::string place = made.path().string();
    velmoran::test::SmallTmpfs small(place, 64 * 1024, 16, plat::named::kObjectFolderMode);
    if (!small.ok()) GTEST_SKIP() << small.why();
    // An object whose creator died before it was filled in: its size is
    // set, its pages are not there.
    const std::string halfMade = plat::named::ObjectPath("half-made", geteuid()).string();
    const int fd = open(halfMade.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(plat::named::kHeaderBytes)), 0);
    close(fd);
    ASSERT_EQ(velmoran::test::FillFolder(place.c_str(), fill), 0);

    EXPECT_EQ(plat::CreateNamedEvent("service-stop", true, false), nullptr);
    EXPECT_EQ(plat::GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL));
    EXPECT_EQ(plat::CreateFileMapping("section", 16 * 1024), nullptr);
    EXPECT_EQ(plat::GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL));
    struct stat st {};
    EXPECT_NE(lstat(plat::named::ObjectPath("service-stop", geteuid()).c_str(), &st), 0);
    EXPECT_NE(lstat(plat::named::ObjectPath("section", geteuid()).c_str(), &st), 0);
    plat::LockFile lock;
    EXPECT_EQ(lock.TryHold("service-lock"), fill == Fill::Bytes);  // a lock file needs a name only
    lock.Release();
    // (Giving up on it removes it: the last name is free from here on.)
    EXPECT_EQ(plat::OpenNamedEvent("half-made"), nullptr);

    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(place, ec))
      if (entry.path().filename().string().starts_with("fill-")) std::filesystem::remove(entry.path(), ec);
    Handle stop = plat::CreateNamedEvent("service-stop", true, false);
    EXPECT_NE(stop, nullptr) << plat::GetLastError();
    plat::CloseHandle(stop);
  }
}

}  // namespace

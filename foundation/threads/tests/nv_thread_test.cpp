#include "foundation/threads/nv_thread.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/timers/clock.h"

namespace {

struct Probe {
  std::atomic<int> runs{0};
  HANDLE seenSelf = nullptr;
  HANDLE event = nullptr;
};

void Body(void* arg) {
  auto* p = static_cast<Probe*>(arg);
  p->seenSelf = nv_thread_self();
  p->runs++;
  if (p->event != nullptr) plat::SetEvent(p->event);
}

TEST(NvThread, CreateNeedsInitialisation) {
  nv_thread_term();
  Probe p;
  EXPECT_EQ(nv_thread_create(&Body, &p, false), nullptr);
  EXPECT_EQ(nv_thread_join(nullptr), -1);
}

TEST(NvThread, JoinedThreadSeesItsOwnHandle) {
  ASSERT_EQ(nv_thread_initialize(), 1);
  EXPECT_EQ(nv_thread_initialize(), 1);
  EXPECT_EQ(nv_thread_self(), nullptr);  // not started by the library
  Probe p;
  HANDLE h = nv_thread_create(&Body, &p, false);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(nv_thread_join(h), 0);
  EXPECT_EQ(p.runs.load(), 1);
  EXPECT_EQ(p.seenSelf, h);
  nv_thread_term();
}

TEST(NvThread, OwnedThreadsEndOnTheirOwn) {
  ASSERT_EQ(nv_thread_initialize(), 1);
  Probe probes[8];
  for (auto& p : probes) {
    p.event = plat::CreateEvent(true, false);
    ASSERT_NE(nv_thread_create(&Body, &p, true), nullptr);
  }
  for (auto& p : probes) {
    EXPECT_EQ(plat::WaitForSingle(p.event, INFINITE), WAIT_OBJECT_0);
    EXPECT_NE(p.seenSelf, nullptr);
    plat::CloseHandle(p.event);
  }
  nv_thread_term();
}

void ExitEarly(void* arg) {
  auto* p = static_cast<Probe*>(arg);
  p->runs++;
  nv_thread_exit();
  p->runs += 100;  // never reached
}

TEST(NvThread, ExitEndsTheThreadWithCodeZeroAndKillMarksIt) {
  ASSERT_EQ(nv_thread_initialize(), 1);
  Probe p;
  HANDLE h = nv_thread_create(&ExitEarly, &p, false);
  ASSERT_NE(h, nullptr);
  HANDLE keep = plat::DuplicateHandle(h);
  EXPECT_EQ(nv_thread_join(h), 0);
  DWORD code = 1;
  EXPECT_TRUE(plat::GetExitCodeThread(keep, &code));
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(p.runs.load(), 1);
  plat::CloseHandle(keep);
  nv_thread_exit();  // not a library thread: returns

  Probe blocked;
  blocked.event = plat::CreateEvent(true, false);
  HANDLE waiting =
      nv_thread_create([](void* a) { plat::WaitForSingle(static_cast<Probe*>(a)->event, INFINITE); }, &blocked, false);
  ASSERT_NE(waiting, nullptr);
  nv_thread_kill(waiting, 7);
  EXPECT_TRUE(plat::IsThreadTerminated(waiting));
  plat::SetEvent(blocked.event);  // let it run out before its probe goes
  plat::SleepMs(50);
  EXPECT_EQ(nv_thread_join(waiting), 0);
  plat::CloseHandle(blocked.event);
  nv_thread_term();
}

}  // namespace

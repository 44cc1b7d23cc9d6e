#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "foundation/sync/memory_mapped_file.h"
#include "foundation/sync/safe_thread.h"
#include "foundation/sync/sync.h"
#include "foundation/trace/trace.h"
#include "platform/timers/clock.h"
#include "tests/support/temp_root.h"

namespace {

// Traces into a log file under a fresh root for the life of the fixture.
class TracedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DebugSetModuleDirectory(m_root.path().string() + "/");
    DebugSetLogFile("sync.log", "w");
    DebugSetOptions(0xFFFFFFFFu, 255, false, false);
    g_debugOutput = true;
  }
  void TearDown() override {
    g_debugOutput = false;
    DebugClose();
    DebugRestoreDefaults();
  }
  std::string Log() {
    std::ifstream in(m_root / "sync.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool Logged(const std::string& text) { return Log().find(text) != std::string::npos; }

  velmoran::test::TempRoot m_root;
};

// Thread bodies. The parameter is an event the body waits on, where needed.
DWORD ReturnFive(SafeThreadStartInfo*) { return 5; }

DWORD WaitForStop(SafeThreadStartInfo* info) {
  NvWaitForObject(info->hStopEvent, INFINITE);
  return 0;
}

DWORD IgnoreStop(SafeThreadStartInfo* info) {
  NvWaitForObject(static_cast<HANDLE>(info->lpParam), INFINITE);  // not the stop event
  return 0;
}

DWORD Throw(SafeThreadStartInfo*) { throw std::runtime_error("boom"); }

// Set once CheckRecord has looked at its record, so a test stops the thread
// only after that (a stop before it would signal the event it checks).
std::atomic<bool> g_recordChecked{false};

DWORD CheckRecord(SafeThreadStartInfo* info) {
  const DWORD result = info->pfnThread == &CheckRecord && info->pSafeThread != nullptr &&
                               info->lpParam == &CheckRecord && NvWaitForObject(info->hStopEvent, 0) == WAIT_TIMEOUT
                           ? 1
                           : 2;
  g_recordChecked = true;
  return result;
}

TEST_F(TracedTest, ReturnCodeReachesStopAndTheLine) {
  SafeThread t;
  EXPECT_STREQ(t.GetName(), "");
  EXPECT_TRUE(t.IsFinished());  // never ran
  ASSERT_TRUE(t.Start("five", &ReturnFive, nullptr));
  EXPECT_STREQ(t.GetName(), "five");
  EXPECT_NE(t.GetHandle(), nullptr);
  EXPECT_EQ(t.Stop(5000), 5u);
  EXPECT_EQ(t.GetHandle(), nullptr);
  EXPECT_TRUE(Logged("SafeThread 'five' started\n"));
  EXPECT_TRUE(Logged("SafeThread 'five' stopped, rc=00000005\n"));
}

TEST_F(TracedTest, StartRules) {
  SafeThread t;
  EXPECT_FALSE(t.Start(nullptr, &WaitForStop, nullptr));
  EXPECT_FALSE(t.Start("x", nullptr, nullptr));
  ASSERT_TRUE(t.Start("runner", &WaitForStop, nullptr));
  EXPECT_FALSE(t.IsFinished());
  HANDLE running = t.GetHandle();
  // A second start while running fails and leaves the thread alone.
  EXPECT_FALSE(t.Start("second", &ReturnFive, nullptr));
  EXPECT_EQ(t.GetHandle(), running);
  EXPECT_STREQ(t.GetName(), "runner");
  EXPECT_EQ(NvWaitForObject(running, 0), WAIT_TIMEOUT);
  t.SignalStop();
  EXPECT_EQ(NvWaitForObject(running, INFINITE), WAIT_OBJECT_0);
  EXPECT_TRUE(t.IsFinished());
  // Finished but not stopped: a new start closes the old handle and runs.
  g_recordChecked = false;
  ASSERT_TRUE(t.Start("again", &CheckRecord, reinterpret_cast<void*>(&CheckRecord)));
  while (!g_recordChecked) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(t.Stop(5000), 1u);
  EXPECT_EQ(t.Stop(5000), 1u);  // nothing running: the last exit code
}

TEST_F(TracedTest, IgnoredStopIsTerminatedAfterTimeout) {
  HANDLE release = NvCreateEvent(true, false);
  {
    SafeThread t;
    ASSERT_TRUE(t.Start("deaf", &IgnoreStop, release));
    EXPECT_EQ(t.Stop(50), SafeThread::kExitFailed);
    EXPECT_TRUE(Logged("SafeThread 'deaf' was terminated by stop timeout!\n"));
    // The object can start again while the given-up thread runs on.
    ASSERT_TRUE(t.Start("after", &ReturnFive, nullptr));
    EXPECT_EQ(t.Stop(5000), 5u);
  }
  NvSetEvent(release);  // let the detached thread end; it touches nothing of the object
  NvCloseHandle(release);
}

TEST_F(TracedTest, ThrowingBodyLeavesMinusOneAndFinished) {
  SafeThread t;
  ASSERT_TRUE(t.Start("thrower", &Throw, nullptr));
  while (!t.IsFinished()) plat::SleepMs(1);
  EXPECT_EQ(t.GetExitCode(), SafeThread::kExitFailed);
  EXPECT_EQ(t.GetHandle(), nullptr);  // the thread closed its own handle
  EXPECT_TRUE(Logged("SafeThread 'thrower' FAILED DOWN!\n"));
  EXPECT_EQ(t.Stop(100), SafeThread::kExitFailed);
  EXPECT_FALSE(Logged("terminated by stop timeout"));
}

TEST_F(TracedTest, TestClockDrivesThirtySecondStop) {
  plat::TestClock clock;
  HANDLE release = NvCreateEvent(true, false);
  SafeThread t;
  ASSERT_TRUE(t.Start("slow", &IgnoreStop, release));
  DWORD rc = 0;
  std::thread stopper([&] { rc = t.Stop(30000); });
  ASSERT_TRUE(clock.WaitForWaiters(1));
  clock.Advance(29999);
  EXPECT_FALSE(Logged("terminated"));
  clock.Advance(1);
  stopper.join();
  EXPECT_EQ(rc, SafeThread::kExitFailed);
  EXPECT_TRUE(Logged("SafeThread 'slow' was terminated by stop timeout!\n"));
  NvSetEvent(release);
  NvCloseHandle(release);
}

// The body destroys its own thread object (as when the last reference to
// the thread's owner is dropped on the thread), then reports back.
struct SelfOwned {
  SafeThread* thread = nullptr;
  HANDLE started = nullptr;  // set once Start has returned
  HANDLE destroyed = nullptr;
};
DWORD DestroyOwnThread(SafeThreadStartInfo* info) {
  auto* self = static_cast<SelfOwned*>(info->lpParam);
  plat::WaitForSingle(self->started, INFINITE);
  delete self->thread;
  NvSetEvent(self->destroyed);
  return plat::WaitForSingle(info->hStopEvent, 0) == WAIT_OBJECT_0 ? 7 : 8;
}

TEST_F(TracedTest, StopFromTheThreadItselfDoesNotWaitForItself) {
  plat::TestClock clock;  // never advanced: a wait for itself would not end
  SelfOwned self{new SafeThread(), NvCreateEvent(true, false), NvCreateEvent(true, false)};
  ASSERT_TRUE(self.thread->Start("self", &DestroyOwnThread, &self));
  NvSetEvent(self.started);
  // Bounded in real time: a thread waiting for itself never gets this far.
  for (int i = 0; i < 10000 && !Logged("SafeThread 'self' stopped, rc=00000007\n"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(plat::WaitForSingle(self.destroyed, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(Logged("SafeThread 'self' stopped, rc=00000007\n"));
  EXPECT_FALSE(Logged("terminated by stop timeout"));
  NvCloseHandle(self.started);
  NvCloseHandle(self.destroyed);
}

TEST_F(TracedTest, StopOfNeverStartedObjectOnlySetsStop) {
  SafeThread t;
  EXPECT_EQ(t.Stop(0), SafeThread::kExitFailed);
  EXPECT_TRUE(t.IsFinished());
  EXPECT_FALSE(Logged("SafeThread"));
}

}  // namespace

namespace {

TEST_F(TracedTest, MemoryMappedFileTracesItsLife) {
  { MemoryMappedFile f; }
  std::string log = Log();
  EXPECT_NE(log.find("MemoryMappedFile::MemoryMappedFile\n"), std::string::npos);
  EXPECT_NE(log.find("MemoryMappedFile::~MemoryMappedFile\n"), std::string::npos);
}

}  // namespace

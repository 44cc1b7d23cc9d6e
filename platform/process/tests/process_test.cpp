#include "platform/process/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>

#include "platform/timers/clock.h"
#include "tests/support/temp_root.h"

using namespace plat::proc;

namespace {

// The test executable doubles as the child program: with VELMORAN_PROC_CHILD
// set it acts before main and ends.
//   exit:<n>   exits with n
//   sleep      sleeps until killed
//   args       prints its arguments, one a line
//   env:<name> prints the variable or "(unset)"
//   session    prints 1 when it leads its own session
struct ChildMode {
  ChildMode() {
    const char* mode = std::getenv("VELMORAN_PROC_CHILD");
    if (mode == nullptr) return;
    std::string m(mode);
    if (m.rfind("exit:", 0) == 0) _exit(std::atoi(m.c_str() + 5));
    if (m == "sleep") {
      for (;;) pause();
    }
    if (m == "args") {
      std::string text;
      for (const auto& a : Args()) text += a + "\n";
      Write(text);
    }
    if (m.rfind("env:", 0) == 0) {
      const char* v = std::getenv(m.c_str() + 4);
      Write(v != nullptr ? std::string(v) : std::string("(unset)"));
    }
    if (m == "session") Write(getsid(0) == getpid() ? "1" : "0");
    _exit(0);
  }
  static std::vector<std::string> Args() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> out;
    std::string a;
    while (std::getline(in, a, '\0')) out.push_back(a);
    return out;
  }
  static void Write(const std::string& s) {
    ssize_t rc = write(1, s.data(), s.size());
    (void)rc;
  }
} g_childMode;

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

SpawnOptions Child(const std::string& mode, const std::string& out = std::string()) {
  SpawnOptions o;
  o.argv = {velmoran::test::SelfExecutable()};
  o.setEnv["VELMORAN_PROC_CHILD"] = mode;
  o.stdoutPath = out;
  return o;
}

}  // namespace

TEST(ProcessTest, ExitCodesAndSignals) {
  struct Case {
    const char* mode;
    DWORD code;
  } cases[] = {{"exit:0", 0}, {"exit:3", 3}, {"exit:255", 255}};
  for (const auto& c : cases) {
    Process p;
    ASSERT_EQ(Process::Spawn(Child(c.mode), p), ERROR_SUCCESS);
    EXPECT_EQ(p.Wait(INFINITE), WAIT_OBJECT_0) << c.mode;
    EXPECT_EQ(p.ExitCode(), c.code) << c.mode;
    EXPECT_FALSE(p.IsAlive());
    EXPECT_FALSE(p.Kill());
  }

  Process sleeper;
  ASSERT_EQ(Process::Spawn(Child("sleep"), sleeper), ERROR_SUCCESS);
  EXPECT_TRUE(sleeper.IsAlive());
  EXPECT_TRUE(IsPidAlive(sleeper.Pid()));
  EXPECT_NE(ProcessStartTime(sleeper.Pid()), 0u);
  EXPECT_EQ(sleeper.Wait(0), WAIT_TIMEOUT);
  EXPECT_EQ(sleeper.Wait(50), WAIT_TIMEOUT);
  EXPECT_EQ(sleeper.ExitCode(), STILL_ACTIVE);
  EXPECT_TRUE(sleeper.Kill(SIGTERM));
  EXPECT_EQ(sleeper.Wait(INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(sleeper.ExitCode(), kSignalExitBase + SIGTERM);
  EXPECT_FALSE(IsPidAlive(sleeper.Pid()));
}

TEST(ProcessTest, ArgumentsReachTheChildVerbatimWithoutAShell) {
  velmoran::test::TempRoot root;
  auto out = root / "args.txt";
  SpawnOptions o = Child("args", out.string());
  o.argv.insert(o.argv.end(), {"two words", "$(touch x)", "a;b|c", "\"q\"", "*", ""});
  Process p;
  ASSERT_EQ(Process::Spawn(o, p), ERROR_SUCCESS);
  ASSERT_EQ(p.Wait(INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(ReadFile(out), o.argv[0] + "\ntwo words\n$(touch x)\na;b|c\n\"q\"\n*\n\n");
  EXPECT_FALSE(std::filesystem::exists("x"));
}

TEST(ProcessTest, EnvironmentIsInheritedSetAndUnset) {
  velmoran::test::TempRoot root;
  setenv("VELMORAN_PROC_INHERITED", "from-parent", 1);
  struct Case {
    const char* name;
    std::map<std::string, std::string> set;
    std::vector<std::string> unset;
    bool clear;
    const char* want;
  } cases[] = {
      {"VELMORAN_PROC_INHERITED", {}, {}, false, "from-parent"},
      {"VELMORAN_PROC_INHERITED", {{"VELMORAN_PROC_INHERITED", "replaced"}}, {}, false, "replaced"},
      {"VELMORAN_PROC_INHERITED", {}, {"VELMORAN_PROC_INHERITED"}, false, "(unset)"},
      {"VELMORAN_PROC_INHERITED", {}, {}, true, "(unset)"},
      {"VELMORAN_PROC_NEW", {{"VELMORAN_PROC_NEW", "a=b c"}}, {}, true, "a=b c"},
  };
  int i = 0;
  for (const auto& c : cases) {
    auto out = root / ("env" + std::to_string(i++));
    SpawnOptions o = Child(std::string("env:") + c.name, out.string());
    o.setEnv.insert(c.set.begin(), c.set.end());
    o.unsetEnv = c.unset;
    o.clearEnvironment = c.clear;
    Process p;
    ASSERT_EQ(Process::Spawn(o, p), ERROR_SUCCESS);
    ASSERT_EQ(p.Wait(INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(ReadFile(out), c.want) << c.name;
  }
  unsetenv("VELMORAN_PROC_INHERITED");

  SpawnOptions bad = Child("exit:0");
  bad.setEnv["A=B"] = "x";
  Process p;
  EXPECT_EQ(Process::Spawn(bad, p), ERROR_INVALID_PARAMETER);
}

TEST(ProcessTest, StartFailuresAreReported) {
  velmoran::test::TempRoot root;
  auto notExec = root / "plain.txt";
  std::ofstream(notExec) << "data";
  struct Case {
    std::vector<std::string> argv;
    LONG want;
  } cases[] = {
      {{}, ERROR_INVALID_PARAMETER},
      {{(root / "missing").string()}, ERROR_FILE_NOT_FOUND},
      {{"velmoran-no-such-program-anywhere"}, ERROR_FILE_NOT_FOUND},
      {{notExec.string()}, ERROR_ACCESS_DENIED},
  };
  for (const auto& c : cases) {
    SpawnOptions o;
    o.argv = c.argv;
    Process p;
    EXPECT_EQ(Process::Spawn(o, p), c.want) << (c.argv.empty() ? "(empty)" : c.argv[0]);
    EXPECT_FALSE(p.IsValid());
  }
}

TEST(ProcessTest, DetachedChildLeadsItsOwnSessionAndLeavesNoZombie) {
  velmoran::test::TempRoot root;
  auto out = root / "session.txt";
  SpawnOptions o = Child("session", out.string());
  o.detached = true;
  Process p;
  ASSERT_EQ(Process::Spawn(o, p), ERROR_SUCCESS);
  ASSERT_EQ(p.Wait(INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(ReadFile(out), "1");

  // A handle given up while the child runs: the child is reaped once it ends.
  Process s;
  ASSERT_EQ(Process::Spawn(Child("sleep"), s), ERROR_SUCCESS);
  pid_t pid = s.Pid();
  s.Detach();
  EXPECT_FALSE(s.IsValid());
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  while (IsPidAlive(pid)) usleep(1000);
  // An exited child that nobody waited for yet counts as dead too.
  Process z;
  ASSERT_EQ(Process::Spawn(Child("exit:0"), z), ERROR_SUCCESS);
  while (kill(z.Pid(), 0) == 0 && IsPidAlive(z.Pid())) usleep(1000);
  EXPECT_FALSE(IsPidAlive(z.Pid()));
  EXPECT_TRUE(IsPidAlive(getpid()));
}

TEST(ProcessTest, SplitsCommandLinesTheWindowsWay) {
  struct Case {
    const char* line;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"   ", {}},
      {"prog", {"prog"}},
      {"\"C:\\Program Files\\Quillet\\nvavsd.exe\" -a", {"C:\\Program Files\\Quillet\\nvavsd.exe", "-a"}},
      {"C:\\dir\\prog.exe  a\tb ", {"C:\\dir\\prog.exe", "a", "b"}},
      {"p \"a b\" c", {"p", "a b", "c"}},
      {"p a\\\\b \\\\\\\"x", {"p", "a\\\\b", "\\\"x"}},
      {"p \"a\\\\\" b", {"p", "a\\", "b"}},
      {"p \"\"", {"p", ""}},
      {"p \"x\"\"y\"", {"p", "x\"y"}},
      {"p ab\"c d\"e", {"p", "abc de"}},
      {"\"C:\\a b\\\" c", {"C:\\a b\\", "c"}},
      {"p \"unterminated arg", {"p", "unterminated arg"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitCommandLine(c.line), c.want) << c.line;
}

TEST(ProcessTest, WaitTimeOutsRunOnThePlatformClock) {
  Process p;
  ASSERT_EQ(Process::Spawn(Child("sleep"), p), ERROR_SUCCESS);
  plat::TestClock clock;
  auto timedOut = std::async(std::launch::async, [&] { return p.Wait(60000); });
  ASSERT_TRUE(clock.WaitForWaiters(1));
  clock.Advance(60000);
  EXPECT_EQ(timedOut.get(), WAIT_TIMEOUT);

  // The end of the process ends the wait while the clock stands still.
  auto ended = std::async(std::launch::async, [&] { return p.Wait(60000); });
  ASSERT_TRUE(clock.WaitForWaiters(1));
  ASSERT_EQ(kill(p.Pid(), SIGKILL), 0);
  EXPECT_EQ(ended.get(), WAIT_OBJECT_0);
  EXPECT_EQ(p.ExitCode(), kSignalExitBase + SIGKILL);
}

TEST(ProcessTest, OutputCanBeReadThroughAPipe) {
  SpawnOptions o = Child("args");
  o.argv.push_back("hello");
  o.captureOutput = true;
  Process p;
  ASSERT_EQ(Process::Spawn(o, p), ERROR_SUCCESS);
  std::string out;
  ASSERT_EQ(p.ReadOutput(out, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(out, o.argv[0] + "\nhello\n");
  EXPECT_EQ(p.Wait(INFINITE), WAIT_OBJECT_0);

  // Bounded, and a silent child times out.
  Process q;
  ASSERT_EQ(Process::Spawn(o, q), ERROR_SUCCESS);
  std::string cut;
  ASSERT_EQ(q.ReadOutput(cut, INFINITE, 3), WAIT_OBJECT_0);
  EXPECT_EQ(cut, o.argv[0].substr(0, 3));
  SpawnOptions quiet = Child("sleep");
  quiet.captureOutput = true;
  Process s;
  ASSERT_EQ(Process::Spawn(quiet, s), ERROR_SUCCESS);
  std::string none;
  EXPECT_EQ(s.ReadOutput(none, 20), WAIT_TIMEOUT);
  EXPECT_TRUE(s.Kill());
  EXPECT_EQ(s.ReadOutput(none, INFINITE), WAIT_OBJECT_0);
  EXPECT_TRUE(none.empty());
  Process plain;
  ASSERT_EQ(Process::Spawn(Child("exit:0"), plain), ERROR_SUCCESS);
  EXPECT_EQ(plain.ReadOutput(none, 0), WAIT_FAILED);

  // Standard error alone: standard output goes where it is told.
  SpawnOptions errors;
  errors.argv = {"/bin/sh", "-c", "echo out; echo err >&2"};
  errors.captureOutput = errors.captureErrorOnly = true;
  errors.stdoutPath = "/dev/null";
  Process e;
  ASSERT_EQ(Process::Spawn(errors, e), ERROR_SUCCESS);
  std::string err;
  ASSERT_EQ(e.ReadOutput(err, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(err, "err\n");
  EXPECT_EQ(e.Wait(INFINITE), WAIT_OBJECT_0);
}

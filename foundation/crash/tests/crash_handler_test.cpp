#include "foundation/crash/crash_handler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "foundation/trace/trace.h"
#include "platform/paths.h"
#include "platform/registry/registry.h"
#include "platform/timers/clock.h"
#include "tests/support/temp_root.h"

extern char** environ;

namespace fs = std::filesystem;
using plat::reg::Hive;
using plat::reg::Key;

namespace {

constexpr const char* kDebugKey = "SOFTWARE\\Wow6432Node\\Quillet\\Norvane\\Velmoran\\Debug\\NVAVMSED";

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Report files in a folder.
std::vector<fs::path> Dumps(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().extension() == ".DMP") out.push_back(e.path());
  }
  return out;
}

// The local dates around now, as the report file names carry them.
std::vector<std::string> LocalDates() {
  std::vector<std::string> out;
  for (int delta : {-1, 0, 1}) {
    time_t t = time(nullptr) + delta * 3600;
    struct tm tm {};
    localtime_r(&t, &tm);
    char buf[16];
    strftime(buf, sizeof buf, "%Y%m%d", &tm);
    out.push_back(buf);
  }
  return out;
}

bool AllDigits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}
bool AllHex(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// "Mini<yyyymmdd><tick>.DMP" of today's local date.
void ExpectDumpName(const fs::path& p) {
  std::string name = p.filename().string();
  ASSERT_TRUE(name.size() > 4 + 8 + 4 && name.rfind("Mini", 0) == 0 && name.substr(name.size() - 4) == ".DMP") << name;
  std::string date = name.substr(4, 8);
  std::string tick = name.substr(12, name.size() - 16);
  ASSERT_TRUE(AllDigits(date) && AllDigits(tick)) << name;
  auto dates = LocalDates();
  EXPECT_NE(std::find(dates.begin(), dates.end(), date), dates.end()) << name;
  EXPECT_LE(std::stoull(tick), 0x0FFFFFFFull);
}

// "<address> <sss>:<offset>(rva:<rva>) <module>" with a segment found.
bool IsLocatedIn(const std::string& line, const std::string& module) {
  std::istringstream in(line);
  std::string address, where, name;
  in >> address >> where >> name;
  size_t colon = where.find(':');
  size_t rva = where.find("(rva:");
  return AllHex(address) && colon == 3 && where.substr(0, 3) != "000" && AllHex(where.substr(0, 3)) &&
         rva != std::string::npos && AllHex(where.substr(4, rva - 4)) && where.back() == ')' && name == module;
}

// The text after `label` up to the end of its line.
std::string LineAfter(const std::string& text, const std::string& label) {
  size_t at = text.find(label);
  if (at == std::string::npos) return std::string();
  at += label.size();
  return text.substr(at, text.find('\n', at) - at);
}

// The machine of one test: a registry with the settings key, a module copied
// into <root>/bin and a dump folder <root>/dumps.
class CrashMachine {
 public:
  CrashMachine() {
    plat::reg::ResetForTests();
    fs::create_directories(m_root / "bin");
    fs::create_directories(m_root / "dumps");
    fs::copy_file(VM_CRASH_MODULE, Module());
  }
  ~CrashMachine() { plat::reg::ResetForTests(); }

  fs::path Root() const { return m_root.path(); }
  fs::path Module() const { return m_root / "bin/libvm_crashtest_module.so"; }
  fs::path DumpDir() const { return m_root / "dumps"; }
  fs::path ModuleDir() const { return m_root / "bin"; }

  Key DebugKey() {
    Key k;
    EXPECT_EQ(Key::Create(Hive::LocalMachine, kDebugKey, k), ERROR_SUCCESS);
    return k;
  }

 private:
  velmoran::test::TempRoot m_root;
};

// ---------------------------------------------------------------------------
// In-process: exceptions inside guarded calls.

std::vector<SE_Exception> g_reported;
volatile int g_neverReached = -1;
void Capture(const SE_Exception& e) { g_reported.push_back(e); }

class GuardedCall : public ::testing::Test {
 protected:
  void SetUp() override {
    g_reported.clear();
    SetSeExceptionReporter(Capture);
    m_module = plat::mod::LoadLibraryPath(m_machine.Module().string());
    ASSERT_NE(m_module, nullptr);
  }
  void TearDown() override {
    CrashHandlerCleanup();
    struct rlimit noCore {0, 0};
    setrlimit(RLIMIT_CORE, &noCore);  // no core file from this fault
    SetSeExceptionReporter(nullptr);
    plat::mod::FreeLibrary(m_module);
  }
  static HRESULT Fault() {
    SeExceptionPointers p;
    p.address = reinterpret_cast<const void*>(&Fault);
    SeTranslator(0xC0000005u, &p);
  }

  CrashMachine m_machine;
  plat::mod::HMODULE m_module = nullptr;
};

TEST_F(GuardedCall, WithoutDumpSettingTheReportNamesTheException) {
  CrashHandlerInit(m_module, kDebugKey);
  EXPECT_EQ(NvGuardedCall(Fault), E_FAIL);
  ASSERT_EQ(g_reported.size(), 1u);
  const SE_Exception& e = g_reported[0];
  EXPECT_EQ(e.getSeNumber(), 0xC0000005u);
  EXPECT_EQ(e.getMiniDumpPath(), "");
  const std::string& d = e.getDescription();
  EXPECT_EQ(d.rfind("\nModule: libvm_crashtest_module.so\nException Code:  ACCESS_VIOLATION (C0000005)\n"
                    "Exception Flags: 00000000\nFault address:   ", 0), 0u)
      << d;
  // The fault lies in the test program: a segment, offsets and its name.
  EXPECT_TRUE(IsLocatedIn(LineAfter(d, "Fault address:   "), "foundation_crash_tests")) << d;
  EXPECT_EQ(d.back(), '\n');
  EXPECT_TRUE(Dumps(m_machine.DumpDir()).empty());
  EXPECT_TRUE(Dumps(m_machine.ModuleDir()).empty());
  EXPECT_EQ(SeTranslatorCurrent(), nullptr);
}

TEST_F(GuardedCall, WithDumpSettingTheReportNamesTheFileOnly) {
  Key k = m_machine.DebugKey();
  k.SetDword("MiniDumpType", 3);
  k.SetString("MiniDumpDirectory", m_machine.DumpDir().string() + "/");
  CrashHandlerInit(m_module, kDebugKey);
  EXPECT_EQ(NvGuardedCall(Fault), E_FAIL);
  ASSERT_EQ(g_reported.size(), 1u);
  auto dumps = Dumps(m_machine.DumpDir());
  ASSERT_EQ(dumps.size(), 1u);
  ExpectDumpName(dumps[0]);
  EXPECT_EQ(g_reported[0].getMiniDumpPath(), dumps[0].string());
  EXPECT_EQ(g_reported[0].getDescription(),
            "\nModule: libvm_crashtest_module.so\nMiniDump File: " + dumps[0].string() + "\n");
  std::string report = ReadFile(dumps[0]);
  EXPECT_NE(report.find("Exception Code:  ACCESS_VIOLATION (C0000005)\n"), std::string::npos) << report;
  EXPECT_NE(report.find("Call stack:\n"), std::string::npos);
}

// The directory's length limit is the configured value's: a short setting
// is taken even when the machine root makes the mapped path long.
TEST_F(GuardedCall, DumpDirectoryLengthRuleIsTheSettingsNotTheMappedPaths) {
  fs::path deep = m_machine.Root() / std::string(120, 'r') / std::string(120, 's');
  const std::string tooLong(235, 'x');  // 235 + 3 + 28 characters pass 259
  fs::create_directories(deep / "c/Dumps");
  fs::create_directories(deep / "c" / tooLong);
  struct RootSwitch {
    std::string saved;
    explicit RootSwitch(const fs::path& to) : saved(std::getenv("VELMORAN_ROOT")) {
      setenv("VELMORAN_ROOT", to.c_str(), 1);
    }
    ~RootSwitch() { setenv("VELMORAN_ROOT", saved.c_str(), 1); }
  } root(deep);
  ASSERT_GT((deep / "c/Dumps").string().size() + 28, 260u);
  Key k = m_machine.DebugKey();
  k.SetDword("MiniDumpType", 1);
  k.SetString("MiniDumpDirectory", "C:\\Dumps\\");
  CrashHandlerInit(m_module, kDebugKey);
  EXPECT_EQ(NvGuardedCall(Fault), E_FAIL);
  EXPECT_EQ(Dumps(deep / "c/Dumps").size(), 1u);
  EXPECT_TRUE(Dumps(m_machine.ModuleDir()).empty());
  // A value that leaves no room for the file name goes to the module's folder.
  k.SetString("MiniDumpDirectory", "C:\\" + tooLong);
  CrashHandlerRefreshSettings();
  EXPECT_EQ(NvGuardedCall(Fault), E_FAIL);
  EXPECT_TRUE(Dumps(deep / "c" / tooLong).empty());
  EXPECT_EQ(Dumps(m_machine.ModuleDir()).size(), 1u);
}

// A report that cannot be written whole (here: the file size limit of a full
// disk) is removed, and the description names the exception instead.
TEST_F(GuardedCall, FailedReportWriteLeavesNoFileAndNoPath) {
  Key k = m_machine.DebugKey();
  k.SetDword("MiniDumpType", 1);
  k.SetString("MiniDumpDirectory", m_machine.DumpDir().string());
  CrashHandlerInit(m_module, kDebugKey);
  struct rlimit before {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  struct rlimit tiny = before;
  tiny.rlim_cur = 20;
  void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tiny), 0);
  HRESULT hr = NvGuardedCall(Fault);
  setrlimit(RLIMIT_FSIZE, &before);
  signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(hr, E_FAIL);
  ASSERT_EQ(g_reported.size(), 1u);
  EXPECT_EQ(g_reported[0].getMiniDumpPath(), "");
  EXPECT_NE(g_reported[0].getDescription().find("Exception Code:  ACCESS_VIOLATION (C0000005)\n"), std::string::npos)
      << g_reported[0].getDescription();
  EXPECT_TRUE(Dumps(m_machine.DumpDir()).empty());
}

TEST_F(GuardedCall, NoMiniDumpSwitchLeavesDescriptionAndPathEmpty) {
  Key k = m_machine.DebugKey();
  k.SetDword("MiniDumpType", 1);
  CrashHandlerInit(m_module, kDebugKey);
  SeTranslatorFunction previous = SeTranslatorInstallEx(true);
  try {
    SeTranslator(0xC0000094u, nullptr);
  } catch (const SE_Exception& e) {
    EXPECT_EQ(e.getSeNumber(), 0xC0000094u);
    EXPECT_EQ(e.getDescription(), "");
    EXPECT_EQ(e.getMiniDumpPath(), "");
  }
  SeTranslatorRestore(previous);
  EXPECT_FALSE(plat::crash::NoMiniDump());
  EXPECT_TRUE(Dumps(m_machine.ModuleDir()).empty());
  // With the switch cleared the next one is written (to the module's folder:
  // no MiniDumpDirectory).
  EXPECT_EQ(NvGuardedCall(Fault), E_FAIL);
  EXPECT_EQ(Dumps(m_machine.ModuleDir()).size(), 1u);
}

TEST_F(GuardedCall, OtherExceptionsFailWithoutReportAndResultsPassThrough) {
  CrashHandlerInit(m_module, kDebugKey);
  EXPECT_EQ(NvGuardedCall([]() -> HRESULT { throw std::runtime_error("x"); }), E_FAIL);
  EXPECT_EQ(NvGuardedCall([]() -> HRESULT { throw 42; }), E_FAIL);
  EXPECT_EQ(NvGuardedCall([]() -> DWORD { throw std::bad_alloc(); }), static_cast<DWORD>(0x80004005u));
  EXPECT_TRUE(g_reported.empty());
  EXPECT_EQ(NvGuardedCall([] { return S_FALSE; }), S_FALSE);
  EXPECT_EQ(NvGuardedCall([]() -> DWORD { return 7; }), 7u);
  EXPECT_EQ(NvGuardedCall([] {}), S_OK);
  // Nested calls restore the outer translator.
  NvGuardedCall([] {
    EXPECT_EQ(SeTranslatorCurrent(), &SeTranslator);
    NvGuardedCall([] {});
    EXPECT_EQ(SeTranslatorCurrent(), &SeTranslator);
  });
  EXPECT_EQ(SeTranslatorCurrent(), nullptr);
  // A reporter that throws does not escape.
  SetSeExceptionReporter([](const SE_Exception&) { throw 1; });
  EXPECT_EQ(NvGuardedCall(Fault), E_FAIL);
}

TEST(SE_Exception, DefaultIsEmptyAndNamesAreKnown) {
  SE_Exception e;
  EXPECT_EQ(e.getSeNumber(), 0u);
  EXPECT_EQ(e.getDescription(), "");
  EXPECT_EQ(e.getMiniDumpPath(), "");
  EXPECT_STREQ(NvGetExceptionName(0xC00000FDu), "STACK_OVERFLOW");
  EXPECT_STREQ(NvGetExceptionName(0x80000001u), "GUARD_PAGE");
  EXPECT_STREQ(NvGetExceptionName(0xC0000417u), "(unknown)");
}

// ---------------------------------------------------------------------------
// Child processes: real faults end the process after the report.

// The child: set up crash handling as a service does, then fail as told.
TEST(CrashChild, Run) {
  const char* mode = std::getenv("VM_CRASH_CHILD");
  if (mode == nullptr) GTEST_SKIP() << "runs only as a child of the crash tests";
  std::string m = mode;
  // The clock of the settings' re-reading.
  plat::TestClock clock(1000);
  DebugSetLogFile((plat::MachineRoot() / "trace.log").c_str(), "w");
  g_debugOutput = true;
  plat::mod::HMODULE module = plat::mod::LoadLibraryPath((plat::MachineRoot() / "bin/libvm_crashtest_module.so").string());
  // Without its module the report would fall back to the build folder.
  if (module == nullptr) _exit(4);
  CrashHandlerInit(module, kDebugKey);
  intercept_invoke_watson();
  SeTranslatorInstall();
  if (m == "segv") {
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<volatile int*>(page) = 1;
  } else if (m == "bus") {
    int fd = open((plat::MachineRoot() / "empty").c_str(), O_RDWR | O_CREAT, 0600);
    void* map = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
    (void)*static_cast<volatile int*>(map);
  } else if (m == "fpe") {
#if defined(__x86_64__)
    int zero = 0;
    int num = 1;
    asm volatile("cltd\n\tidivl %1" : "+a"(num) : "r"(zero) : "edx");
#else
    raise(SIGFPE);
#endif
  } else if (m == "ill") {
    __builtin_trap();
  } else if (m == "stack") {
    struct Recurse {
      static __attribute__((noinline)) int Down(volatile char* prev, int n) {
        if (n == g_neverReached) return 0;
        volatile char frame[4096];
        frame[0] = static_cast<char>(n);
        frame[4095] = prev != nullptr ? prev[0] : 0;
        return Down(frame, n + 1) + frame[100];
      }
    };
    Recurse::Down(nullptr, 0);
  } else if (m == "thread") {
    std::thread t([] {
      SeTranslatorInstall();
      void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      *static_cast<volatile int*>(page) = 1;
    });
    t.join();
  } else if (m == "terminate") {
    try {
      throw std::logic_error("broken invariant");
    } catch (...) {
      std::terminate();
    }
  } else if (m == "abort") {
    abort();
  } else if (m == "refresh") {
    // Settings changed after start-up reach the handler once read again.
    Key k;
    Key::Create(Hive::LocalMachine, kDebugKey, k);
    k.SetDword("MiniDumpType", 1);
    CrashHandlerRefreshSettings();
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<volatile int*>(page) = 1;
  } else if (m == "interval" || m == "interval-short") {
    // A translator installed a minute after the last reading reads again.
    Key k;
    Key::Create(Hive::LocalMachine, kDebugKey, k);
    k.SetDword("MiniDumpType", 1);
    clock.Advance(m == "interval" ? 60000 : 59999);
    SeTranslatorInstall();
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<volatile int*>(page) = 1;
  } else if (m == "cleanup") {
    // After clean-up the fault is the system's again: no report.
    CrashHandlerCleanup();
    struct rlimit noCore {0, 0};
    setrlimit(RLIMIT_CORE, &noCore);  // no core file from this fault
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<volatile int*>(page) = 1;
  }
  _exit(3);  // the fault did not end the process
}

struct ChildResult {
  int exitStatus = -1;  // -1: ended by a signal
  int signal = 0;
};

ChildResult RunChild(const fs::path& root, const std::string& mode) {
  std::string self = velmoran::test::SelfExecutable();
  std::vector<std::string> args = {self, "--gtest_filter=CrashChild.Run"};
  std::vector<std::string> env;
  // Sanitizer runtimes must leave the faults to our handler (later options
  // override earlier ones).
  const std::string hands = "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0";
  std::string asan = "ASAN_OPTIONS=";
  std::string ubsan = "UBSAN_OPTIONS=";
  std::string tsan = "TSAN_OPTIONS=";
  for (char** e = environ; *e != nullptr; ++e) {
    std::string v = *e;
    if (v.rfind(asan, 0) == 0) {
      asan = v + ":";
    } else if (v.rfind(ubsan, 0) == 0) {
      ubsan = v + ":";
    } else if (v.rfind(tsan, 0) == 0) {
      tsan = v + ":";
    } else {
      env.push_back(v);
    }
  }
  env.push_back(asan + hands + ":detect_leaks=0");
  env.push_back(ubsan + hands);
  env.push_back(tsan + hands);
  env.push_back("VM_CRASH_CHILD=" + mode);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  std::string out = (root / "child.out").string();
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = 0;
  ChildResult r;
  int rc = posix_spawn(&pid, self.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return r;
  // A hung child is a failure, not a hung test run.
  int status = 0;
  for (int i = 0; i < 600; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      if (WIFEXITED(status)) r.exitStatus = WEXITSTATUS(status);
      if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
      return r;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  ADD_FAILURE() << "child " << mode << " did not end";
  return r;
}

TEST(HardwareFault, ReportIsWrittenOnlyForDumpTypesOneToTwelve) {
  enum Where { kNone, kDumpDir, kModuleDir };
  struct Case {
    const char* what;
    int type;  // -1: missing; -2: a string value
    const char* directory;  // null: not set; "missing": a folder that does not exist
    Where where;
  } cases[] = {
      {"missing type", -1, "dumps", kNone},
      {"type 0", 0, "dumps", kNone},
      {"type 1", 1, "dumps", kDumpDir},
      {"type 3", 3, "dumps", kDumpDir},
      {"type 12", 12, "dumps", kDumpDir},
      {"type 13", 13, "dumps", kNone},
      {"type as a string", -2, "dumps", kNone},
      {"missing directory", 3, "missing", kModuleDir},
      {"no directory", 3, nullptr, kModuleDir},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CrashMachine m;
    Key k = m.DebugKey();
    if (c.type >= 0) k.SetDword("MiniDumpType", static_cast<DWORD>(c.type));
    if (c.type == -2) k.SetString("MiniDumpType", "3");
    if (c.directory != nullptr) k.SetString("MiniDumpDirectory", (m.Root() / c.directory).string());
    ChildResult r = RunChild(m.Root(), "segv");
    EXPECT_EQ(r.exitStatus, 255) << ReadFile(m.Root() / "child.out");
    auto inDumps = Dumps(m.DumpDir());
    auto inModule = Dumps(m.ModuleDir());
    EXPECT_EQ(inDumps.size(), c.where == kDumpDir ? 1u : 0u);
    EXPECT_EQ(inModule.size(), c.where == kModuleDir ? 1u : 0u);
    for (auto& p : inDumps) ExpectDumpName(p);
    for (auto& p : inModule) ExpectDumpName(p);
    // The short report goes to standard error either way.
    std::string err = ReadFile(m.Root() / "child.out");
    EXPECT_NE(err.find("Module: libvm_crashtest_module.so\n"), std::string::npos) << err;
    if (c.where != kNone) {
      EXPECT_NE(err.find("MiniDump File: "), std::string::npos) << err;
    }
  }
}

TEST(HardwareFault, EachSignalIsReportedWithItsExceptionCode) {
  struct Case { const char* mode; const char* signal; const char* exception; } cases[] = {
      {"segv", "11 (SIGSEGV)", "ACCESS_VIOLATION (C0000005)"},
      {"bus", "7 (SIGBUS)", "IN_PAGE_ERROR (C0000006)"},
#if defined(__x86_64__)
      {"fpe", "8 (SIGFPE)", "INT_DIVIDE_BY_ZERO (C0000094)"},
#endif
      {"ill", "4 (SIGILL)", "ILLEGAL_INSTRUCTION (C000001D)"},
      {"stack", "11 (SIGSEGV)", "STACK_OVERFLOW (C00000FD)"},
      {"thread", "11 (SIGSEGV)", "ACCESS_VIOLATION (C0000005)"},
      {"abort", "6 (SIGABRT)", "(unknown) (C0000417)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    CrashMachine m;
    m.DebugKey().SetDword("MiniDumpType", 1);
    ChildResult r = RunChild(m.Root(), c.mode);
    EXPECT_EQ(r.exitStatus, 255) << ReadFile(m.Root() / "child.out");
    auto dumps = Dumps(m.ModuleDir());
    ASSERT_EQ(dumps.size(), 1u) << ReadFile(m.Root() / "child.out");
    std::string report = ReadFile(dumps[0]);
    EXPECT_NE(report.find(std::string("Signal:          ") + c.signal), std::string::npos) << report;
    EXPECT_NE(report.find(std::string("Exception Code:  ") + c.exception + "\n"), std::string::npos) << report;
    EXPECT_NE(report.find("Module:          libvm_crashtest_module.so\n"), std::string::npos) << report;
    EXPECT_NE(report.find("MiniDump Type:   1\n"), std::string::npos) << report;
    // The fault lies in this program; the call stack names it too.
    if (std::string(c.mode) != "abort") {
      EXPECT_TRUE(IsLocatedIn(LineAfter(report, "Fault address:   "), "foundation_crash_tests")) << report;
    }
    EXPECT_NE(report.find(") foundation_crash_tests\n", report.find("Call stack:")), std::string::npos) << report;
  }
}

TEST(HardwareFault, SettingsAreTakenWhenReadAndHandlersGoAtCleanup) {
  {
    CrashMachine m;
    m.DebugKey();  // no MiniDumpType at start-up
    ChildResult r = RunChild(m.Root(), "refresh");
    EXPECT_EQ(r.exitStatus, 255) << ReadFile(m.Root() / "child.out");
    EXPECT_EQ(Dumps(m.ModuleDir()).size(), 1u);
  }
  for (auto [mode, files] : {std::pair<const char*, size_t>{"interval", 1}, {"interval-short", 0}}) {
    CrashMachine m;
    m.DebugKey();
    ChildResult r = RunChild(m.Root(), mode);
    EXPECT_EQ(r.exitStatus, 255) << mode;
    EXPECT_EQ(Dumps(m.ModuleDir()).size(), files) << mode;
  }
  {
    CrashMachine m;
    m.DebugKey().SetDword("MiniDumpType", 1);
    ChildResult r = RunChild(m.Root(), "cleanup");
    EXPECT_EQ(r.signal, SIGSEGV);
    EXPECT_TRUE(Dumps(m.ModuleDir()).empty());
  }
}

TEST(FatalRuntimeReport, TerminateTracesWritesTheReportAndEndsWith255) {
  CrashMachine m;
  m.DebugKey().SetDword("MiniDumpType", 2);
  ChildResult r = RunChild(m.Root(), "terminate");
  EXPECT_EQ(r.exitStatus, 255) << ReadFile(m.Root() / "child.out");
  auto dumps = Dumps(m.ModuleDir());
  ASSERT_EQ(dumps.size(), 1u);
  std::string report = ReadFile(dumps[0]);
  EXPECT_NE(report.find("Signal:          none\n"), std::string::npos) << report;
  EXPECT_NE(report.find("(unknown) (C0000417)"), std::string::npos) << report;
  std::string log = ReadFile(m.Root() / "trace.log");
  size_t at = 0;
  for (const char* line : {"intercept_invoke_watson()\n", "invoke_watson()\n", "expr : 'broken invariant'\n",
                           "func : 'std::terminate'\n"}) {
    size_t found = log.find(line, at);
    EXPECT_NE(found, std::string::npos) << line << log;
    if (found != std::string::npos) at = found;
  }
  EXPECT_EQ(log.find("file : "), std::string::npos);
  EXPECT_EQ(log.find("line : "), std::string::npos);
}

}  // namespace

#include "platform/crash/crash_report.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

namespace plat::crash {

namespace {

// ---------------------------------------------------------------------------
// Text into a fixed buffer: no allocation, usable in a signal handler.
class FixedText {
 public:
  FixedText(char* buf, size_t cap) : m_buf(buf), m_cap(cap) { m_buf[0] = '\0'; }
  size_t size() const { return m_len; }
  size_t room() const { return m_cap - 1 - m_len; }
  const char* c_str() const { return m_buf; }
  void Clear() {
    m_len = 0;
    m_buf[0] = '\0';
  }
  FixedText& Add(const char* s) { return Add(s, std::strlen(s)); }
  FixedText& Add(const char* s, size_t n) {
    if (n > room()) n = room();
    std::memcpy(m_buf + m_len, s, n);
    m_len += n;
    m_buf[m_len] = '\0';
    return *this;
  }
  FixedText& Hex(uint64_t v, int minDigits) {
    char t[17];
    int n = 0;
    do {
      t[n++] = "0123456789ABCDEF"[v & 0xF];
      v >>= 4;
    } while (v != 0 && n < 16);
    while (n < minDigits && n < 16) t[n++] = '0';
    char out[17];
    for (int i = 0; i < n; ++i) out[i] = t[n - 1 - i];
    return Add(out, static_cast<size_t>(n));
  }
  FixedText& Dec(uint64_t v, int minDigits = 1) {
    char t[21];
    int n = 0;
    do {
      t[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0 && n < 20);
    while (n < minDigits && n < 20) t[n++] = '0';
    char out[21];
    for (int i = 0; i < n; ++i) out[i] = t[n - 1 - i];
    return Add(out, static_cast<size_t>(n));
  }
  FixedText& Ptr(const void* p) { return Hex(reinterpret_cast<uintptr_t>(p), 2 * static_cast<int>(sizeof(void*))); }

 private:
  char* m_buf;
  size_t m_cap;
  size_t m_len = 0;
};

// False when not every byte was written.
bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Settings as the handler reads them: a few fixed slots, the current one
// published through an index.
constexpr size_t kPath = 1024;
struct Snapshot {
  uint32_t dumpType;
  long utcOffset;
  char dumpDirectory[kPath];
  char moduleDirectory[kPath];
  char moduleName[256];
  char executablePath[kPath];
  char executableDirectory[kPath];  // with its trailing '/'
};
Snapshot g_slots[4];
std::atomic<int> g_current{-1};
std::mutex g_settingsLock;
std::atomic<bool> g_noMiniDump{false};
std::mutex g_dumpLock;  // one report writer at a time

void CopyField(char* dst, size_t cap, const std::string& s) {
  size_t n = s.size() < cap - 1 ? s.size() : cap - 1;
  std::memcpy(dst, s.data(), n);
  dst[n] = '\0';
}

const Snapshot* Current() {
  int i = g_current.load(std::memory_order_acquire);
  return i < 0 ? nullptr : &g_slots[i];
}

// ---------------------------------------------------------------------------
// Where an address lies: the module's path, the loadable segment (counted
// from 1) holding it, the offset in that segment and the offset from the
// module's base.
struct Where {
  const char* path = "";
  unsigned section = 0;
  uintptr_t offset = 0;
  uintptr_t rva = 0;
  bool found = false;
};

Where Locate(const void* addr, const Snapshot* snap) {
  Where w;
  Dl_info info{};
  struct link_map* lm = nullptr;
  if (addr == nullptr || dladdr1(addr, &info, reinterpret_cast<void**>(&lm), RTLD_DL_LINKMAP) == 0 ||
      info.dli_fbase == nullptr) {
    return w;
  }
  w.found = true;
  if (lm != nullptr && lm->l_name != nullptr && lm->l_name[0] != '\0') {
    w.path = lm->l_name;
  } else if (snap != nullptr && snap->executablePath[0] != '\0') {
    w.path = snap->executablePath;
  } else if (info.dli_fname != nullptr) {
    w.path = info.dli_fname;
  }
  auto a = reinterpret_cast<uintptr_t>(addr);
  auto base = reinterpret_cast<uintptr_t>(info.dli_fbase);
  const auto* eh = reinterpret_cast<const ElfW(Ehdr)*>(base);
  if (lm == nullptr || std::memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0) return w;
  const auto* ph = reinterpret_cast<const ElfW(Phdr)*>(base + eh->e_phoff);
  unsigned n = 0;
  for (unsigned i = 0; i < eh->e_phnum; ++i) {
    if (ph[i].p_type != PT_LOAD) continue;
    ++n;
    uintptr_t start = lm->l_addr + ph[i].p_vaddr;
    uintptr_t len = ph[i].p_memsz > ph[i].p_filesz ? ph[i].p_memsz : ph[i].p_filesz;
    if (a >= start && a - start < len) {
      w.section = n;
      w.offset = a - start;
      w.rva = a - base;
      break;
    }
  }
  return w;
}

const char* ShortPath(const char* path, const Snapshot* snap) {
  if (snap == nullptr) return path;
  size_t n = std::strlen(snap->executableDirectory);
  if (n > 0 && std::strncmp(path, snap->executableDirectory, n) == 0) return path + n;
  return path;
}

// "%03X:%08X(rva:%08X) %s"
void AddLocation(FixedText& t, const Where& w, const Snapshot* snap) {
  t.Hex(w.section, 3).Add(":").Hex(w.offset, 8).Add("(rva:").Hex(w.rva, 8).Add(") ").Add(ShortPath(w.path, snap));
}

const char* SignalName(int signo) {
  switch (signo) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
  }
}

// ---------------------------------------------------------------------------
// The report file's name from the local date and the tick count.
void DaysToCivil(long days, int& y, unsigned& m, unsigned& d) {
  // Days since 1970-01-01 to a proleptic Gregorian date.
  days += 719468;
  long era = (days >= 0 ? days : days - 146096) / 146097;
  auto doe = static_cast<unsigned>(days - era * 146097);
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long yy = static_cast<long>(yoe) + era * 400;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int>(yy + (m <= 2 ? 1 : 0));
}

void AddDumpFileName(FixedText& t, long utcOffset) {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  long local = static_cast<long>(now.tv_sec) + utcOffset;
  long days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
  int y;
  unsigned m, d;
  DaysToCivil(days, y, m, d);
  struct timespec mono {};
  clock_gettime(CLOCK_MONOTONIC, &mono);
  uint64_t tick = static_cast<uint64_t>(mono.tv_sec) * 1000 + static_cast<uint64_t>(mono.tv_nsec) / 1000000;
  t.Add("Mini").Dec(static_cast<uint64_t>(y), 4).Dec(m, 2).Dec(d, 2).Dec(tick & 0x0FFFFFFFu).Add(".DMP");
}

bool IsDirectory(const char* path) {
  struct stat st {};
  return path[0] != '\0' && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// ---------------------------------------------------------------------------
// The description: the module, then either the report file or the exception.
void FormatDescriptionInto(FixedText& d, const Snapshot* snap, const FaultInfo& f, const char* dumpPath) {
  d.Clear();
  d.Add("\n");
  if (snap != nullptr && snap->moduleName[0] != '\0') {
    size_t piece = std::strlen("Module: \n") + std::strlen(snap->moduleName);
    if (d.size() + piece + 64 <= kMaxDescription) d.Add("Module: ").Add(snap->moduleName).Add("\n");
  }
  if (dumpPath != nullptr && dumpPath[0] != '\0') {
    size_t piece = std::strlen("MiniDump File: \n") + std::strlen(dumpPath);
    if (d.size() + piece <= kMaxDescription) d.Add("MiniDump File: ").Add(dumpPath).Add("\n");
    return;
  }
  if (kMaxDescription - d.size() < 256) return;
  char blockBuf[kMaxDescription + 1];
  FixedText b(blockBuf, sizeof blockBuf);
  Where w = Locate(f.address, snap);
  b.Add("Exception Code:  ").Add(ExceptionName(f.code)).Add(" (").Hex(f.code, 8).Add(")\n");
  b.Add("Exception Flags: ").Hex(f.flags, 8).Add("\n");
  b.Add("Fault address:   ").Ptr(f.address).Add(" ");
  AddLocation(b, w, snap);
  b.Add("\n");
  if (d.size() + b.size() <= kMaxDescription) d.Add(b.c_str(), b.size());
}

// The report file's body; false when a write failed (a full or failing disk).
bool WriteBody(int fd, const Snapshot* snap, const FaultInfo& f, void* const* frames, int frameCount) {
  char lineBuf[kPath + 256];
  FixedText t(lineBuf, sizeof lineBuf);
  bool ok = true;
  auto flush = [&] {
    ok = ok && WriteAll(fd, t.c_str(), t.size());
    t.Clear();
  };
  t.Add("Crash report\n");
  flush();
  t.Add("Executable:      ").Add(snap->executablePath).Add("\n");
  flush();
  t.Add("Module:          ").Add(snap->moduleName).Add("\n");
  flush();
  t.Add("Process:         ").Dec(static_cast<uint64_t>(::getpid()));
  t.Add("  Thread: ").Dec(static_cast<uint64_t>(::syscall(SYS_gettid))).Add("\n");
  flush();
  if (f.signo != 0) {
    t.Add("Signal:          ").Dec(static_cast<uint64_t>(f.signo)).Add(" (").Add(SignalName(f.signo)).Add("), code ");
    t.Dec(static_cast<uint64_t>(static_cast<unsigned>(f.sigcode))).Add(", address ").Ptr(f.dataAddress).Add("\n");
  } else {
    t.Add("Signal:          none\n");
  }
  flush();
  t.Add("Exception Code:  ").Add(ExceptionName(f.code)).Add(" (").Hex(f.code, 8).Add(")\n");
  t.Add("Exception Flags: ").Hex(f.flags, 8).Add("\n");
  flush();
  t.Add("Fault address:   ").Ptr(f.address).Add(" ");
  AddLocation(t, Locate(f.address, snap), snap);
  t.Add("\n");
  flush();
  t.Add("MiniDump Type:   ").Dec(snap->dumpType).Add("\n");
  flush();
  t.Add("\nCall stack:\nAddress           Logical Addr               Module\n");
  flush();
  for (int i = 0; i < frameCount; ++i) {
    t.Ptr(frames[i]).Add("  ");
    AddLocation(t, Locate(frames[i], snap), snap);
    t.Add("\n");
    flush();
  }
  return ok;
}

// Chooses the directory, creates the file (never over an existing one) and
// writes the report; `path` holds the file's path, or is empty when none was
// written.
void WriteReportFile(const Snapshot* snap, const FaultInfo& f, void* const* frames, int frameCount, FixedText& path) {
  path.Clear();
  if (snap == nullptr || snap->dumpType < 1 || snap->dumpType > 12) return;
  const char* dir = IsDirectory(snap->dumpDirectory)     ? snap->dumpDirectory
                    : IsDirectory(snap->moduleDirectory) ? snap->moduleDirectory
                                                         : nullptr;
  if (dir == nullptr) return;
  path.Add(dir).Add("/");
  AddDumpFileName(path, snap->utcOffset);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
  if (fd < 0) {
    path.Clear();
    return;
  }
  // A report cut short is no report: it is removed and the path cleared, so
  // the description names the exception instead.
  bool written = WriteBody(fd, snap, f, frames, frameCount);
  if (::close(fd) != 0 || !written) {
    ::unlink(path.c_str());
    path.Clear();
  }
}

// ---------------------------------------------------------------------------
// Signal handling.
constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};
struct sigaction g_previous[5];
bool g_installed[5] = {};
std::mutex g_installLock;
std::atomic<pid_t> g_reporting{0};

int SlotOf(int signo) {
  for (int i = 0; i < 4; ++i) {
    if (kFaultSignals[i] == signo) return i;
  }
  return signo == SIGABRT ? 4 : -1;
}

void OnSignal(int signo, siginfo_t* si, void* ucv) {
  const auto self = static_cast<pid_t>(::syscall(SYS_gettid));
  pid_t expected = 0;
  if (!g_reporting.compare_exchange_strong(expected, self)) {
    // A fault while reporting ends at once; another thread's fault waits for
    // the first report to end the process.
    if (expected == self) ::_exit(255);
    for (;;) {
      struct timespec ts {1, 0};
      ::nanosleep(&ts, nullptr);
    }
  }
  FaultInfo f;
  f.signo = signo;
  f.sigcode = si != nullptr ? si->si_code : 0;
  f.dataAddress = si != nullptr ? si->si_addr : nullptr;
  const void* sp = nullptr;
  auto* uc = static_cast<ucontext_t*>(ucv);
#if defined(__x86_64__)
  if (uc != nullptr) {
    f.address = reinterpret_cast<const void*>(uc->uc_mcontext.gregs[REG_RIP]);
    sp = reinterpret_cast<const void*>(uc->uc_mcontext.gregs[REG_RSP]);
  }
#elif defined(__aarch64__)
  if (uc != nullptr) {
    f.address = reinterpret_cast<const void*>(uc->uc_mcontext.pc);
    sp = reinterpret_cast<const void*>(uc->uc_mcontext.sp);
  }
#else
  (void)uc;
  if (signo == SIGILL || signo == SIGFPE) f.address = f.dataAddress;
#endif
  f.code = signo == SIGABRT ? kInvalidCRuntimeParameter : ExceptionCodeOfSignal(signo, f.sigcode, f.dataAddress, sp);

  void* frames[64];
  int n = ::backtrace(frames, 64);
  // Start the call stack at the faulting instruction when the unwinder saw it.
  int first = 0;
  for (int i = 0; i < n; ++i) {
    if (frames[i] == f.address) {
      first = i;
      break;
    }
  }
  const Snapshot* snap = Current();
  char pathBuf[kPath + 64];
  FixedText path(pathBuf, sizeof pathBuf);
  if (!g_noMiniDump.load(std::memory_order_relaxed)) WriteReportFile(snap, f, frames + first, n - first, path);
  char descBuf[kMaxDescription + 1];
  FixedText desc(descBuf, sizeof descBuf);
  FormatDescriptionInto(desc, snap, f, path.c_str());
  WriteAll(STDERR_FILENO, desc.c_str(), desc.size());
  ::_exit(255);
}

struct AltStack {
  void* mem = nullptr;
  size_t size = 0;
  ~AltStack() {
    if (mem == nullptr) return;
    stack_t cur {};
    if (::sigaltstack(nullptr, &cur) == 0 && cur.ss_sp == mem) {
      stack_t off {};
      off.ss_flags = SS_DISABLE;
      ::sigaltstack(&off, nullptr);
    }
    ::munmap(mem, size);
  }
};
thread_local AltStack t_altStack;
constexpr size_t kAltStackSize = 256 * 1024;
constexpr size_t kMinAltStack = 64 * 1024;

bool Install(int signo) {
  int slot = SlotOf(signo);
  if (slot < 0) return false;
  std::lock_guard<std::mutex> g(g_installLock);
  struct sigaction sa {};
  sa.sa_sigaction = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  struct sigaction old {};
  if (::sigaction(signo, &sa, &old) != 0) return false;
  if (!g_installed[slot]) {
    g_previous[slot] = old;
    g_installed[slot] = true;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------

const char* ExceptionName(uint32_t code) {
  switch (code) {
    case 0xC0000005u: return "ACCESS_VIOLATION";
    case 0x80000001u: return "GUARD_PAGE";
    case 0x80000002u: return "DATATYPE_MISALIGNMENT";
    case 0x80000003u: return "BREAKPOINT";
    case 0x80000004u: return "SINGLE_STEP";
    case 0xC0000006u: return "IN_PAGE_ERROR";
    case 0xC000001Du: return "ILLEGAL_INSTRUCTION";
    case 0xC0000025u: return "NONCONTINUABLE_EXCEPTION";
    case 0xC0000026u: return "INVALID_DISPOSITION";
    case 0xC000008Cu: return "ARRAY_BOUNDS_EXCEEDED";
    case 0xC000008Du: return "FLT_DENORMAL_OPERAND";
    case 0xC000008Eu: return "FLT_DIVIDE_BY_ZERO";
    case 0xC000008Fu: return "FLT_INEXACT_RESULT";
    case 0xC0000090u: return "FLT_INVALID_OPERATION";
    case 0xC0000091u: return "FLT_OVERFLOW";
    case 0xC0000092u: return "FLT_STACK_CHECK";
    case 0xC0000093u: return "FLT_UNDERFLOW";
    case 0xC0000094u: return "INT_DIVIDE_BY_ZERO";
    case 0xC0000095u: return "INT_OVERFLOW";
    case 0xC0000096u: return "PRIV_INSTRUCTION";
    case 0xC00000FDu: return "STACK_OVERFLOW";
    default: return "(unknown)";
  }
}

uint32_t ExceptionCodeOfSignal(int signo, int sigcode, const void* dataAddress, const void* stackPointer) {
  switch (signo) {
    case SIGSEGV: {
      // An unmapped address next to the stack pointer is the stack running
      // into its guard (a large frame may fault anywhere inside itself).
      auto a = reinterpret_cast<uintptr_t>(dataAddress);
      auto sp = reinterpret_cast<uintptr_t>(stackPointer);
      uintptr_t distance = a > sp ? a - sp : sp - a;
      if (sp != 0 && a != 0 && distance < 64 * 1024) return kStackOverflow;
      return kAccessViolation;
    }
    case SIGBUS:
      return sigcode == BUS_ADRALN ? kDatatypeMisalignment : kInPageError;
    case SIGFPE:
      switch (sigcode) {
        case FPE_INTDIV: return kIntDivideByZero;
        case FPE_INTOVF: return kIntOverflow;
        case FPE_FLTDIV: return kFltDivideByZero;
        case FPE_FLTOVF: return kFltOverflow;
        case FPE_FLTUND: return kFltUnderflow;
        case FPE_FLTRES: return kFltInexactResult;
        case FPE_FLTSUB: return kArrayBoundsExceeded;
        default: return kFltInvalidOperation;
      }
    case SIGILL:
      return (sigcode == ILL_PRVOPC || sigcode == ILL_PRVREG) ? kPrivInstruction : kIllegalInstruction;
    default:
      return kAccessViolation;
  }
}

void SetSettings(const Settings& s) {
  std::lock_guard<std::mutex> g(g_settingsLock);
  int next = (g_current.load(std::memory_order_relaxed) + 1) & 3;
  Snapshot& n = g_slots[next];
  n.dumpType = s.dumpType;
  time_t now = ::time(nullptr);
  struct tm tm {};
  n.utcOffset = ::localtime_r(&now, &tm) != nullptr ? tm.tm_gmtoff : 0;
  CopyField(n.dumpDirectory, sizeof n.dumpDirectory, s.dumpDirectory);
  CopyField(n.moduleDirectory, sizeof n.moduleDirectory, s.moduleDirectory);
  CopyField(n.moduleName, sizeof n.moduleName, s.moduleName);
  CopyField(n.executablePath, sizeof n.executablePath, s.executablePath);
  std::string exeDir = s.executablePath.substr(0, s.executablePath.rfind('/') + 1);
  CopyField(n.executableDirectory, sizeof n.executableDirectory, exeDir);
  g_current.store(next, std::memory_order_release);
  // The unwinder loads its helpers on first use; do that now, not in a
  // signal handler.
  static std::once_flag warm;
  std::call_once(warm, [] {
    void* frames[4];
    ::backtrace(frames, 4);
  });
}

void SetNoMiniDump(bool on) { g_noMiniDump.store(on, std::memory_order_relaxed); }
bool NoMiniDump() { return g_noMiniDump.load(std::memory_order_relaxed); }

Report WriteReport(const FaultInfo& fault) {
  Report r;
  std::string pathStore(kPath + 64, '\0');
  FixedText path(pathStore.data(), pathStore.size());
  const Snapshot* snap = Current();
  if (!NoMiniDump()) {
    void* frames[64];
    int n = ::backtrace(frames, 64);
    std::lock_guard<std::mutex> g(g_dumpLock);
    WriteReportFile(snap, fault, frames, n, path);
  }
  r.dumpPath = path.c_str();
  r.description = FormatDescription(fault, r.dumpPath);
  return r;
}

std::string FormatDescription(const FaultInfo& fault, const std::string& dumpPath) {
  std::string buf(kMaxDescription + 1, '\0');
  FixedText d(buf.data(), buf.size());
  FormatDescriptionInto(d, Current(), fault, dumpPath.c_str());
  buf.resize(d.size());
  return buf;
}

std::string DumpFileName(const std::string& directory) {
  const Snapshot* snap = Current();
  std::string buf(directory.size() + 64, '\0');
  FixedText t(buf.data(), buf.size());
  t.Add(directory.c_str()).Add("/");
  AddDumpFileName(t, snap != nullptr ? snap->utcOffset : 0);
  buf.resize(t.size());
  return buf;
}

bool InstallFaultHandlers() {
  PrepareThread();
  bool ok = true;
  for (int s : kFaultSignals) ok = Install(s) && ok;
  return ok;
}

bool InstallAbortHandler() {
  PrepareThread();
  return Install(SIGABRT);
}

void RemoveHandlers() {
  std::lock_guard<std::mutex> g(g_installLock);
  for (int signo : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
    int slot = SlotOf(signo);
    if (!g_installed[slot]) continue;
    ::sigaction(signo, &g_previous[slot], nullptr);
    g_installed[slot] = false;
  }
}

void PrepareThread() {
  if (t_altStack.mem != nullptr) return;
  stack_t cur {};
  if (::sigaltstack(nullptr, &cur) == 0 && (cur.ss_flags & SS_DISABLE) == 0 && cur.ss_size >= kMinAltStack) {
    return;  // the thread already has a large enough one
  }
  void* mem = ::mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return;
  stack_t st {};
  st.ss_sp = mem;
  st.ss_size = kAltStackSize;
  if (::sigaltstack(&st, nullptr) != 0) {
    ::munmap(mem, kAltStackSize);
    return;
  }
  t_altStack.mem = mem;
  t_altStack.size = kAltStackSize;
}

void EndProcess() { ::_exit(255); }

}  // namespace plat::crash

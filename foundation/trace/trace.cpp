// The trace facility: process-wide settings, the module filter and the line
// writer. Settings that the filters read are atomics, so a trace call that
// is filtered out takes no lock; everything that writes runs under the one
// trace lock and uses static buffers only.
#include "foundation/trace/trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "foundation/trace/trace_internal.h"
#include "platform/paths.h"
#include "platform/timers/clock.h"

std::atomic<bool> g_debugOutput{false};

namespace velmoran::trace_detail {
namespace {

// Text that the filters read while a writer (holding the trace lock) may
// replace it: a sequence lock over atomic characters. Writers keep a
// plain copy for themselves and publish it.
template <size_t kBytes>
class SharedText {
 public:
  const char* Writer() const { return m_shadow; }
  size_t WriterSize() const { return m_shadowLen; }

  void Set(const char* text, size_t maxChars) {
    m_shadowLen = CopyChars(m_shadow, kBytes, text != nullptr ? text : "", maxChars);
    Publish();
  }

  void Append(const char* text, size_t maxChars) {
    char joined[kBytes * 2];
    size_t n = 0;
    std::memcpy(joined, m_shadow, m_shadowLen);
    n = m_shadowLen;
    if (n > 0) joined[n++] = ' ';
    size_t add = std::min(std::strlen(text), sizeof(joined) - 1 - n);
    std::memcpy(joined + n, text, add);
    joined[n + add] = '\0';
    Set(joined, maxChars);
  }

  bool Empty() const { return m_len.load(std::memory_order_relaxed) == 0; }

  // Copies the current text into `out` (at least kBytes long); returns its
  // length.
  size_t Load(char* out) const {
    for (;;) {
      uint32_t before = m_seq.load(std::memory_order_acquire);
      if ((before & 1u) != 0) continue;
      // Acquire loads keep the second look at the sequence after them.
      size_t n = std::min(m_len.load(std::memory_order_acquire), kBytes - 1);
      for (size_t i = 0; i < n; ++i) out[i] = m_data[i].load(std::memory_order_acquire);
      if (m_seq.load(std::memory_order_relaxed) == before) {
        out[n] = '\0';
        return n;
      }
    }
  }

 private:
  void Publish() {
    uint32_t seq = m_seq.load(std::memory_order_relaxed);
    m_seq.store(seq + 1, std::memory_order_relaxed);
    // Release stores keep the odd sequence number before them: a reader that
    // sees any new character also sees the sequence move.
    for (size_t i = 0; i < m_shadowLen; ++i) m_data[i].store(m_shadow[i], std::memory_order_release);
    m_len.store(m_shadowLen, std::memory_order_release);
    m_seq.store(seq + 2, std::memory_order_release);
  }

  std::atomic<uint32_t> m_seq{0};
  std::atomic<size_t> m_len{0};
  std::atomic<char> m_data[kBytes] = {};
  char m_shadow[kBytes] = {};
  size_t m_shadowLen = 0;
};

constexpr size_t kListBytes = kListChars * 4 + 1;
constexpr size_t kEolBytes = kEolChars * 4 + 1;
constexpr size_t kPathBytes = kPathChars * 4 + 1;
constexpr size_t kModeBytes = kModeChars * 4 + 1;
constexpr size_t kMsgBytes = 4096;
constexpr int32_t kMaxIndent = 1023;
constexpr size_t kOutBytes = 128 + kMaxIndent + kMsgBytes + kEolBytes;

std::mutex g_lock;

// Read by the filters without the lock.
std::atomic<int32_t> g_level{255};
std::atomic<uint32_t> g_severityMask{0xFFFFFFFFu};
std::atomic<bool> g_columns[6] = {true, true, true, true, false, true};
std::atomic<int32_t> g_rereadSeconds{0};
std::atomic<uint64_t> g_lastReadMs{0};
std::atomic<bool> g_enabled{true};
std::atomic<int32_t> g_indent{0};
std::atomic<TraceForm> g_form{TraceForm::Wide};
std::atomic<bool> g_firstScopeMade{false};
SharedText<kListBytes> g_include;
SharedText<kListBytes> g_exclude;

// Under the lock. Plain arrays only, so nothing here has a destructor that
// could run before a static object's last trace line.
char g_eol[kEolBytes];
char g_logPath[kPathBytes];
char g_logMode[kModeBytes];
int g_logFd = -1;
FILE* g_configFile = nullptr;
char g_configPath[PATH_MAX];
char g_moduleDir[PATH_MAX];
bool g_headerWritten = false;
bool g_havePrevCounter = false;
int64_t g_prevCounterNs = 0;
WriteHook g_hook = nullptr;
char g_msg[kMsgBytes];
char g_out[kOutBytes];

bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0u) == 0x80u; }

bool ColumnOn(Column c) { return g_columns[c].load(std::memory_order_relaxed); }

int64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

bool LocalNow(std::tm& out) {
  std::time_t t = std::chrono::system_clock::to_time_t(plat::WallNow());
  return localtime_r(&t, &out) != nullptr;
}

void WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// Where a file named without a directory goes: the module directory, or the
// executable's. Other names are mapped onto the machine (drive letters, UNC
// names); an absolute POSIX path stays.
std::string ResolvePathLocked(const char* path) {
  std::string_view p(path);
  bool drive = p.size() >= 2 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':';
  if (!drive && p.find_first_of("/\\") == std::string_view::npos) {
    std::string dir = g_moduleDir[0] != '\0' ? std::string(g_moduleDir) : plat::ExecutableDir();
    if (!dir.empty() && dir.back() != '/') dir += '/';
    return dir + std::string(p);
  }
  return plat::MapPath(p).string();
}

struct OpenMode {
  bool valid = false;
  int flags = 0;
  bool utf8Bom = false;
};

// A C run-time open mode: "r", "w" or "a", then any of "+", "t", "b", "x"
// (and other letters, ignored), then options after commas of which
// "ccs=UTF-8" asks for a byte-order mark at the start of an empty file. A log
// must be writable, so plain "r" is refused.
OpenMode ParseOpenMode(const char* mode) {
  OpenMode m;
  const char* p = mode;
  while (*p == ' ' || *p == '\t') ++p;
  bool plus = false;
  bool excl = false;
  char kind = *p;
  if (kind != 'r' && kind != 'w' && kind != 'a') return m;
  for (++p; *p != '\0' && *p != ','; ++p) {
    if (*p == '+') plus = true;
    if (*p == 'x') excl = true;
  }
  while (*p == ',') {
    ++p;
    while (*p == ' ' || *p == '\t') ++p;
    const char* opt = p;
    while (*p != '\0' && *p != ',') ++p;
    std::string_view o(opt, static_cast<size_t>(p - opt));
    while (!o.empty() && (o.back() == ' ' || o.back() == '\t')) o.remove_suffix(1);
    if (o.size() >= 3 && strncasecmp(o.data(), "ccs", 3) == 0) {
      o.remove_prefix(3);
      while (!o.empty() && (o.front() == ' ' || o.front() == '\t')) o.remove_prefix(1);
      if (!o.empty() && o.front() == '=') {
        o.remove_prefix(1);
        while (!o.empty() && (o.front() == ' ' || o.front() == '\t')) o.remove_prefix(1);
        if (o.size() == 5 && strncasecmp(o.data(), "UTF-8", 5) == 0) m.utf8Bom = true;
      }
    }
  }
  if (kind == 'r') {
    if (!plus) return m;
    m.flags = O_RDWR;
  } else if (kind == 'w') {
    m.flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC | (excl ? O_EXCL : 0);
  } else {
    m.flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
  }
  m.valid = true;
  return m;
}

void CloseLogLocked() {
  if (g_logFd >= 0) ::close(g_logFd);
  g_logFd = -1;
}

void OpenLogLocked() {
  if (g_logPath[0] == '\0') return;
  OpenMode m = ParseOpenMode(g_logMode[0] != '\0' ? g_logMode : "w");
  if (!m.valid) return;
  std::string path = ResolvePathLocked(g_logPath);
  // Truncated only once it is known to be a file of ours.
  int fd = ::open(path.c_str(), (m.flags & ~O_TRUNC) | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, kTraceFileMode);
  if (fd < 0) return;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
      ((m.flags & O_TRUNC) != 0 && ftruncate(fd, 0) != 0)) {
    ::close(fd);
    return;
  }
  if (m.utf8Bom && (st.st_size == 0 || (m.flags & O_TRUNC) != 0)) WriteAll(fd, "\xEF\xBB\xBF", 3);
  g_logFd = fd;
}

void DebuggerOutput(const char* data, size_t size) {
  const char* on = std::getenv("VELMORAN_TRACE_STDERR");
  if (on != nullptr && *on != '\0') WriteAll(STDERR_FILENO, data, size);
}

// One write: the log file (opened first when a path is set), else the
// debugger output.
void WriteLocked(const char* data, size_t size) {
  if (g_hook != nullptr) {
    g_hook(data, size);
    return;
  }
  if (g_logFd < 0) OpenLogLocked();
  if (g_logFd >= 0) {
    WriteAll(g_logFd, data, size);
  } else {
    DebuggerOutput(data, size);
  }
}

void Put(size_t& n, const char* text, size_t len) {
  len = std::min(len, kOutBytes - 1 - n);
  std::memcpy(g_out + n, text, len);
  n += len;
}

void PutFormatted(size_t& n, int written) {
  if (written > 0) n += std::min(static_cast<size_t>(written), kOutBytes - 1 - n);
}

void WriteLineLocked(uint32_t severity, unsigned long threadId, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));
void WriteLineLocked(uint32_t severity, unsigned long threadId, const char* format, va_list args) {
  size_t n = 0;
  if (ColumnOn(kColSeverity)) {
    const char* s = severity == TRACE_ERROR ? "3\t" : severity == TRACE_WARNING ? "2\t" : severity == TRACE_INFO ? "1\t" : "0\t";
    Put(n, s, 2);
  }
  if (ColumnOn(kColThreadId)) PutFormatted(n, std::snprintf(g_out + n, kOutBytes - n, "%lX\t", threadId));
  if (ColumnOn(kColDateTime)) {
    std::tm tm{};
    LocalNow(tm);
    PutFormatted(n, std::snprintf(g_out + n, kOutBytes - n, "%2d/%02d/%02d %02d:%02d:%02d\t", (tm.tm_year + 1900) % 100,
                                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec));
  }
  if (ColumnOn(kColTickCount)) {
    PutFormatted(n, std::snprintf(g_out + n, kOutBytes - n, "%08lX\t", static_cast<unsigned long>(plat::TickCount())));
  }
  if (ColumnOn(kColPerfCounter)) {
    int64_t now = MonotonicNs();
    long delta = 0;
    if (g_havePrevCounter) delta = static_cast<int32_t>(static_cast<uint32_t>((now - g_prevCounterNs) / 100000));
    g_prevCounterNs = now;
    g_havePrevCounter = true;
    PutFormatted(n, std::snprintf(g_out + n, kOutBytes - n, "%8ld\t", delta));
  }
  if (ColumnOn(kColIndent)) {
    int32_t indent = std::clamp(g_indent.load(std::memory_order_relaxed), 0, kMaxIndent);
    std::memset(g_out + n, ' ', static_cast<size_t>(indent));
    n += static_cast<size_t>(indent);
  }

  size_t len = 0;
  if (format != nullptr) {
    int r = std::vsnprintf(g_msg, sizeof(g_msg), format, args);
    len = r < 0 ? 0 : std::min(static_cast<size_t>(r), sizeof(g_msg) - 1);
  }
  len = PrefixBytes(g_msg, len, kLineChars);
  g_msg[len] = '\0';
  bool eol = g_eol[0] != '\0';
  if (eol && g_form.load(std::memory_order_relaxed) == TraceForm::Wide && len > 0 && g_msg[len - 1] == '\n' &&
      (len == 1 || g_msg[len - 2] != '\r')) {
    --len;
  }
  Put(n, g_msg, len);
  if (eol) Put(n, g_eol, std::strlen(g_eol));
  WriteLocked(g_out, n);
}

void WriteHeaderLocked() {
  char header[32];
  size_t n = 0;
  auto add = [&](const char* s) {
    size_t l = std::strlen(s);
    std::memcpy(header + n, s, l);
    n += l;
  };
  if (ColumnOn(kColSeverity)) add("ts ");
  if (ColumnOn(kColThreadId)) add("tid ");
  if (ColumnOn(kColDateTime)) add("dt ");
  if (ColumnOn(kColTickCount)) add("tc ");
  if (ColumnOn(kColPerfCounter)) add("hpc ");
  add("\n");
  WriteLocked(header, n);
}

// Expands %d, %t and %p; "%" with another character gives nothing, a final
// "%" is dropped. The result holds at most kPathChars characters.
void ExpandLogPath(const char* in, char* out, size_t outBytes) {
  size_t n = 0;
  size_t chars = 0;
  auto room = [&](size_t bytes) { return chars < kPathChars && n + bytes < outBytes; };
  while (*in != '\0' && chars < kPathChars) {
    if (*in == '%') {
      char c = in[1];
      if (c == '\0') break;
      in += 2;
      char piece[32];
      int len = 0;
      std::tm tm{};
      if (c == 'd' && LocalNow(tm)) {
        len = std::snprintf(piece, sizeof(piece), "%04d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
      } else if (c == 't' && LocalNow(tm)) {
        len = std::snprintf(piece, sizeof(piece), "%0d%02d%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
      } else if (c == 'p') {
        len = std::snprintf(piece, sizeof(piece), "%lu", static_cast<unsigned long>(getpid()));
      }
      for (int i = 0; i < len && room(1); ++i) {
        out[n++] = piece[i];
        ++chars;
      }
      continue;
    }
    size_t bytes = 1;
    while (bytes < 4 && in[bytes] != '\0' && IsContinuation(in[bytes])) ++bytes;
    if (!room(bytes)) break;
    std::memcpy(out + n, in, bytes);
    n += bytes;
    in += bytes;
    ++chars;
  }
  out[n] = '\0';
}

bool TokenListHas(const char* list, size_t len, const char* tag) {
  size_t tagLen = std::strlen(tag);
  size_t i = 0;
  while (i < len) {
    while (i < len && (list[i] == ' ' || list[i] == ',' || list[i] == '\t' || list[i] == '\n')) ++i;
    size_t start = i;
    while (i < len && list[i] != ' ' && list[i] != ',' && list[i] != '\t' && list[i] != '\n') ++i;
    if (i > start && i - start == tagLen && strncasecmp(list + start, tag, tagLen) == 0) return true;
  }
  return false;
}

// A source of configuration bytes: an open file or a memory block.
struct ConfigSource {
  FILE* file = nullptr;
  const char* data = nullptr;
  size_t size = 0;
  size_t pos = 0;
  int Get() {
    if (file != nullptr) return std::getc(file);
    return pos < size ? static_cast<unsigned char>(data[pos++]) : EOF;
  }
};

// Reads one line; a line longer than the buffer keeps its start and loses
// the rest. A NUL byte ends the line's text.
bool ReadConfigLine(ConfigSource& src, char* buf, size_t cap) {
  size_t n = 0;
  bool any = false;
  int c;
  while ((c = src.Get()) != EOF) {
    any = true;
    if (n + 1 < cap) buf[n++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  buf[n] = '\0';
  return any;
}

void ParseConfigLocked(ConfigSource& src) {
  RestoreDefaultsLocked();
  char line[kConfigLineChars * 4 + 2];
  while (ReadConfigLine(src, line, sizeof(line))) {
    size_t len = PrefixBytes(line, std::strlen(line), kConfigLineChars);
    line[len] = '\0';
    ParseConfigLineLocked(line);
  }
  if (!g_headerWritten) {
    g_headerWritten = true;
    WriteHeaderLocked();
  }
  g_lastReadMs.store(plat::TickCount64(), std::memory_order_relaxed);
}

void ParseConfigFileLocked() {
  if (g_configFile == nullptr) return;
  // An editor that replaces the file leaves the open one stale: follow the
  // name.
  struct stat byName{};
  struct stat open{};
  if (stat(g_configPath, &byName) == 0 && fstat(fileno(g_configFile), &open) == 0 &&
      (byName.st_ino != open.st_ino || byName.st_dev != open.st_dev)) {
    if (FILE* f = std::fopen(g_configPath, "re")) {
      std::fclose(g_configFile);
      g_configFile = f;
    }
  }
  std::rewind(g_configFile);
  ConfigSource src;
  src.file = g_configFile;
  ParseConfigLocked(src);
  std::rewind(g_configFile);
}

void MaybeReread() {
  int32_t interval = g_rereadSeconds.load(std::memory_order_relaxed);
  if (interval <= 0) return;
  uint64_t now = plat::TickCount64();
  uint64_t due = g_lastReadMs.load(std::memory_order_relaxed) + static_cast<uint64_t>(interval) * 1000u;
  if (now < due) return;
  std::lock_guard<std::mutex> lock(g_lock);
  interval = g_rereadSeconds.load(std::memory_order_relaxed);
  if (interval <= 0) return;
  if (plat::TickCount64() < g_lastReadMs.load(std::memory_order_relaxed) + static_cast<uint64_t>(interval) * 1000u) return;
  if (g_configFile != nullptr) {
    ParseConfigFileLocked();
  } else {
    g_lastReadMs.store(plat::TickCount64(), std::memory_order_relaxed);
  }
}

int64_t ParseDecimal(const char* s) {
  bool neg = false;
  if (*s == '+' || *s == '-') neg = *s++ == '-';
  int64_t v = 0;
  for (; *s >= '0' && *s <= '9'; ++s) {
    if (v < INT64_MAX / 10) v = v * 10 + (*s - '0');
  }
  return neg ? -v : v;
}

int32_t ClampInt32(int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }

// The value of an "eol" setting: only \r, \n, \b and \t produce characters.
void ParseEndOfLine(const char* value, char* out) {
  size_t n = 0;
  for (const char* p = value; *p != '\0' && n < kEolChars;) {
    if (*p != '\\') {
      ++p;
      continue;
    }
    char c = p[1];
    if (c == '\0') break;
    p += 2;
    if (c == 'r') out[n++] = '\r';
    if (c == 'n') out[n++] = '\n';
    if (c == 'b') out[n++] = '\b';
    if (c == 't') out[n++] = '\t';
  }
  out[n] = '\0';
}

enum class Form { Flag, Setting };
struct Keyword {
  const char* name;
  Form form;
  void (*apply)(const char* value);
};

// Tried in this order; a key matches when it contains the keyword.
const Keyword kKeywords[] = {
    {"notrace", Form::Flag, [](const char*) { g_debugOutput.store(false, std::memory_order_relaxed); }},
    {"tid", Form::Flag, [](const char*) { SetColumnLocked(kColThreadId, true); }},
    {"tc", Form::Flag, [](const char*) { SetColumnLocked(kColTickCount, true); }},
    {"hpc", Form::Flag, [](const char*) { SetColumnLocked(kColPerfCounter, true); }},
    {"dt", Form::Flag, [](const char*) { SetColumnLocked(kColDateTime, true); }},
    {"nid", Form::Flag, [](const char*) { SetColumnLocked(kColIndent, false); }},
    {"tl", Form::Setting, [](const char* v) { g_level.store(ClampInt32(ParseDecimal(v)), std::memory_order_relaxed); }},
    {"ts", Form::Setting,
     [](const char* v) {
       int64_t n = std::clamp<int64_t>(ParseDecimal(v), INT32_MIN, UINT32_MAX);
       g_severityMask.store(static_cast<uint32_t>(n), std::memory_order_relaxed);
     }},
    {"tfr", Form::Setting, [](const char* v) { SetRereadSecondsLocked(ClampInt32(ParseDecimal(v))); }},
    {"include", Form::Setting, [](const char* v) { AppendIncludeLocked(v); }},
    {"exclude", Form::Setting, [](const char* v) { AppendExcludeLocked(v); }},
    {"eol", Form::Setting,
     [](const char* v) {
       char eol[kEolChars + 1];
       ParseEndOfLine(v, eol);
       SetEndOfLineLocked(eol);
     }},
    {"tf", Form::Setting, [](const char* v) { SetLogFileSpecLocked(v); }},
};

}  // namespace

std::mutex& Lock() { return g_lock; }

// A character is a lead byte and the continuation bytes after it, at most
// three; a stray continuation byte counts as a character of its own. So no
// character is longer than 4 bytes, whatever the bytes are.
size_t PrefixBytes(const char* text, size_t bytes, size_t maxChars) {
  size_t chars = 0;
  size_t continuation = 0;
  for (size_t i = 0; i < bytes; ++i) {
    if (i == 0 || !IsContinuation(text[i]) || continuation == 3) {
      if (chars == maxChars) return i;
      ++chars;
      continuation = 0;
    } else {
      ++continuation;
    }
  }
  return bytes;
}

size_t CountChars(const char* text, size_t bytes) {
  size_t chars = 0;
  size_t continuation = 0;
  for (size_t i = 0; i < bytes; ++i) {
    if (i == 0 || !IsContinuation(text[i]) || continuation == 3) {
      ++chars;
      continuation = 0;
    } else {
      ++continuation;
    }
  }
  return chars;
}

size_t CopyChars(char* dst, size_t dstBytes, const char* src, size_t maxChars) {
  if (dstBytes == 0) return 0;
  size_t len = PrefixBytes(src, std::strlen(src), maxChars);
  if (len > dstBytes - 1) {
    len = dstBytes - 1;
    while (len > 0 && IsContinuation(src[len])) --len;
  }
  std::memcpy(dst, src, len);
  dst[len] = '\0';
  return len;
}

void RestoreDefaultsLocked() {
  g_debugOutput.store(false, std::memory_order_relaxed);
  g_level.store(255, std::memory_order_relaxed);
  g_severityMask.store(0xFFFFFFFFu, std::memory_order_relaxed);
  g_columns[kColSeverity].store(true, std::memory_order_relaxed);
  g_columns[kColThreadId].store(true, std::memory_order_relaxed);
  g_columns[kColDateTime].store(true, std::memory_order_relaxed);
  g_columns[kColTickCount].store(true, std::memory_order_relaxed);
  g_columns[kColPerfCounter].store(false, std::memory_order_relaxed);
  g_columns[kColIndent].store(g_form.load(std::memory_order_relaxed) == TraceForm::Wide, std::memory_order_relaxed);
  g_rereadSeconds.store(0, std::memory_order_relaxed);
  g_include.Set("", kListChars);
  g_exclude.Set("", kListChars);
}

void SetLogFileLocked(const char* path, const char* mode) {
  bool havePath = path != nullptr && *path != '\0';
  bool haveMode = mode != nullptr && *mode != '\0';
  char expanded[kPathBytes];
  expanded[0] = '\0';
  if (havePath) ExpandLogPath(path, expanded, sizeof(expanded));
  if (g_logFd >= 0 && havePath && haveMode && std::strcmp(expanded, g_logPath) != 0 && std::strcmp(mode, g_logMode) != 0) {
    CloseLogLocked();
    g_logPath[0] = '\0';
    g_logMode[0] = '\0';
  }
  if (havePath) CopyChars(g_logPath, sizeof(g_logPath), expanded, kPathChars);
  if (haveMode) CopyChars(g_logMode, sizeof(g_logMode), mode, kModeChars);
}

void SetLogFileSpecLocked(const char* spec) {
  char path[kPathBytes * 2];
  char mode[kModeBytes];
  size_t i = 0;
  while (spec[i] != '\0' && spec[i] != ',' && spec[i] != '\n') ++i;
  size_t pathLen = PrefixBytes(spec, i, kPathChars * 2 - 1);
  pathLen = std::min(pathLen, sizeof(path) - 1);
  std::memcpy(path, spec, pathLen);
  path[pathLen] = '\0';
  if (spec[i] == ',') {
    const char* m = spec + i + 1;
    while (*m == ' ') ++m;
    size_t len = 0;
    while (m[len] != '\0' && m[len] != '\t' && m[len] != '\r' && m[len] != '\n') ++len;
    len = std::min(PrefixBytes(m, len, kModeChars), sizeof(mode) - 1);
    std::memcpy(mode, m, len);
    mode[len] = '\0';
  } else {
    std::strcpy(mode, "w");
  }
  SetLogFileLocked(path, mode);
}

void SetIncludeLocked(const char* text) { g_include.Set(text, kListChars); }
void SetExcludeLocked(const char* text) { g_exclude.Set(text, kListChars); }
void AppendIncludeLocked(const char* text) { g_include.Append(text, kListChars); }
void AppendExcludeLocked(const char* text) { g_exclude.Append(text, kListChars); }

void SetEndOfLineLocked(const char* text) { CopyChars(g_eol, sizeof(g_eol), text != nullptr ? text : "", kEolChars); }

void SetRereadSecondsLocked(int32_t seconds) { g_rereadSeconds.store(seconds, std::memory_order_relaxed); }

void SetSeverityMaskLocked(uint32_t mask) { g_severityMask.store(mask, std::memory_order_relaxed); }

void SetColumnLocked(int column, bool on) {
  if (column < 0 || column > kColIndent) return;
  // The 8-bit form never writes the indentation column.
  if (column == kColIndent && g_form.load(std::memory_order_relaxed) == TraceForm::Narrow) on = false;
  g_columns[column].store(on, std::memory_order_relaxed);
}

void ParseConfigLineLocked(const char* line) {
  if (line[0] == '#' || line[0] == '\r' || line[0] == '\n' || line[0] == '\0') return;
  char key[kConfigLineChars * 4 + 2];
  size_t len = CopyChars(key, sizeof(key), line, kConfigLineChars);
  while (len > 0 && (key[len - 1] == '\n' || key[len - 1] == '\r')) key[--len] = '\0';
  char* eq = std::strchr(key, '=');
  const char* value = nullptr;
  if (eq != nullptr) {
    *eq = '\0';
    value = eq + 1;
    while (*value == ' ' || *value == '\t') ++value;
  }
  for (const Keyword& k : kKeywords) {
    if (std::strstr(key, k.name) == nullptr) continue;
    if ((k.form == Form::Flag) != (eq == nullptr)) continue;
    if (value == nullptr || *value != '\0') k.apply(value);
    return;
  }
}

void SetWriteHook(WriteHook hook) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_hook = hook;
}

void ParseConfigText(const char* data, size_t size) {
  std::lock_guard<std::mutex> lock(g_lock);
  ConfigSource src;
  src.data = data;
  src.size = size;
  ParseConfigLocked(src);
}

}  // namespace velmoran::trace_detail

using namespace velmoran::trace_detail;

void DebugSetForm(TraceForm form) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_form.store(form, std::memory_order_relaxed);
  g_columns[kColIndent].store(form == TraceForm::Wide, std::memory_order_relaxed);
}

bool DebugModuleEnabled(const char* module) {
  if (module == nullptr) return true;
  char list[kListBytes];
  if (!g_include.Empty()) {
    size_t n = g_include.Load(list);
    return TokenListHas(list, n, module);
  }
  if (!g_exclude.Empty()) {
    size_t n = g_exclude.Load(list);
    return !TokenListHas(list, n, module);
  }
  return true;
}

void DebugTraceV(const char* module, uint32_t severity, int32_t level, const char* format, va_list args) {
  MaybeReread();
  if (!g_debugOutput.load(std::memory_order_relaxed)) return;
  if (!DebugModuleEnabled(module)) return;
  if (!g_enabled.load(std::memory_order_relaxed)) return;
  if ((g_severityMask.load(std::memory_order_relaxed) & severity) == 0) return;
  if (level > g_level.load(std::memory_order_relaxed)) return;
  unsigned long threadId = static_cast<unsigned long>(gettid());
  std::lock_guard<std::mutex> lock(g_lock);
  WriteLineLocked(severity, threadId, format, args);
}

void DebugTrace(const char* module, uint32_t severity, int32_t level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  DebugTraceV(module, severity, level, format, args);
  va_end(args);
}

void DebugSetOptions(uint32_t severityMask, int32_t level, bool dateTime, bool threadId) {
  g_severityMask.store(severityMask, std::memory_order_relaxed);
  g_level.store(level < 0 ? 0 : level, std::memory_order_relaxed);
  g_columns[kColDateTime].store(dateTime, std::memory_order_relaxed);
  g_columns[kColThreadId].store(threadId, std::memory_order_relaxed);
}

void DebugSetLogFile(const char* path, const char* mode) {
  std::lock_guard<std::mutex> lock(g_lock);
  SetLogFileLocked(path, mode);
}

void DebugSetModuleDirectory(const std::string& dir) {
  std::lock_guard<std::mutex> lock(g_lock);
  CopyChars(g_moduleDir, sizeof(g_moduleDir), dir.c_str(), sizeof(g_moduleDir));
}

void DebugReadConfigFile(const char* path) {
  std::lock_guard<std::mutex> lock(g_lock);
  if (g_configFile != nullptr) std::fclose(g_configFile);
  g_configFile = nullptr;
  g_configPath[0] = '\0';
  if (path == nullptr || *path == '\0') return;
  std::string resolved = ResolvePathLocked(path);
  if (resolved.size() >= sizeof(g_configPath)) return;
  FILE* f = std::fopen(resolved.c_str(), "re");
  if (f == nullptr) return;
  g_configFile = f;
  std::memcpy(g_configPath, resolved.c_str(), resolved.size() + 1);
  ParseConfigFileLocked();
}

void DebugReopenLogFile() {
  std::lock_guard<std::mutex> lock(g_lock);
  CloseLogLocked();
  OpenLogLocked();
}

void DebugClose() {
  std::lock_guard<std::mutex> lock(g_lock);
  CloseLogLocked();
  if (g_configFile != nullptr) std::fclose(g_configFile);
  g_configFile = nullptr;
  g_configPath[0] = '\0';
}

void DebugRestoreDefaults() {
  std::lock_guard<std::mutex> lock(g_lock);
  RestoreDefaultsLocked();
}

void DebugSetLevel(int32_t level) { g_level.store(level, std::memory_order_relaxed); }
int32_t DebugGetLevel() { return g_level.load(std::memory_order_relaxed); }

void DebugSetEndOfLine(const char* eol) {
  std::lock_guard<std::mutex> lock(g_lock);
  SetEndOfLineLocked(eol);
}

void DebugSetEnabled(bool on) { g_enabled.store(on, std::memory_order_relaxed); }
bool DebugGetEnabled() { return g_enabled.load(std::memory_order_relaxed); }
void DebugAddIndent(int32_t amount) { g_indent.fetch_add(amount, std::memory_order_relaxed); }
int32_t DebugGetIndent() { return g_indent.load(std::memory_order_relaxed); }

void DebugAssertFailed(const char* file, int line, const char* expression) {
  char text[255 * 4 + 1];
  if (expression != nullptr) {
    std::snprintf(text, sizeof(text), "%s (%d). Assertion Failed: %s\n", file != nullptr ? file : "", line, expression);
  } else {
    std::snprintf(text, sizeof(text), "%s (%d). Assertion Failed.\n", file != nullptr ? file : "", line);
  }
  text[PrefixBytes(text, std::strlen(text), 254)] = '\0';
  DebugTrace(nullptr, TRACE_ERROR, 0, "%s", text);
  const char* ignore = std::getenv("VELMORAN_ASSERT_IGNORE");
  if (ignore != nullptr && *ignore != '\0') return;
  std::abort();
}

void DebugResetForTests() {
  std::lock_guard<std::mutex> lock(g_lock);
  CloseLogLocked();
  if (g_configFile != nullptr) std::fclose(g_configFile);
  g_configFile = nullptr;
  g_configPath[0] = '\0';
  g_form.store(TraceForm::Wide, std::memory_order_relaxed);
  RestoreDefaultsLocked();
  g_logPath[0] = '\0';
  g_logMode[0] = '\0';
  g_eol[0] = '\0';
  g_moduleDir[0] = '\0';
  g_indent.store(0, std::memory_order_relaxed);
  g_enabled.store(true, std::memory_order_relaxed);
  g_headerWritten = false;
  g_havePrevCounter = false;
  g_hook = nullptr;
  g_lastReadMs.store(0, std::memory_order_relaxed);
  g_firstScopeMade.store(false, std::memory_order_relaxed);
}

DebugScope::DebugScope(const char* module, const char* name)
    : m_module(module), m_name(name), m_enabledBefore(true), m_active(false) {
  // The first scope of the process only stands for the trace lock's creation.
  if (!g_firstScopeMade.exchange(true)) return;
  m_active = true;
  DebugTrace(m_module, TRACE_INFO, 0, "{ %s", m_name != nullptr ? m_name : "");
  DebugAddIndent(4);
  m_enabledBefore = DebugGetEnabled();
}

DebugScope::~DebugScope() {
  if (!m_active) return;
  DebugSetEnabled(m_enabledBefore);
  DebugAddIndent(-4);
  DebugTrace(m_module, TRACE_INFO, 0, "} %s", m_name != nullptr ? m_name : "");
}

std::string DebugEscaped(std::string_view name) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size());
  for (char ch : name) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  return out;
}

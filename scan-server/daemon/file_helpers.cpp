#include "scan-server/daemon/file_helpers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "foundation/alerts/noqueue/noqueue_alerts.h"
#include "foundation/trace/trace.h"
#include "platform/timers/clock.h"
#include "scan-server/daemon/policy.h"
#include "scan-server/daemon/settings.h"
#include "scan-server/protocol/alert_catalogue.h"

namespace nvavsd {

extern FPolicy* g_thePolicy;

namespace {

constexpr const char* kModule = "fhelpers";
constexpr const char* kEnginesStatsTable = "1.3.6.1.4.1.6047.18.2.8";

std::mutex g_ageLock;
int64_t g_lastAgeCheck = 0;
std::atomic<uint32_t> g_workFileCounter{0};

const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                         "July",    "August",   "September", "October", "November", "December"};
const char* kShortMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(plat::WallNow().time_since_epoch()).count();
}

bool LeapYear(int y) { return y % 400 == 0 || (y % 4 == 0 && y % 100 != 0); }

const char* OrNa(const char* s) { return s[0] != '\0' ? s : "n/a"; }

}  // namespace

void reset_db_age_check() {
  std::lock_guard<std::mutex> l(g_ageLock);
  g_lastAgeCheck = 0;
}

int check_db_age_and_alert(bool force, FPolicy* policy, CSettings* settings) {
  if (policy == nullptr) policy = g_thePolicy;
  if (settings == nullptr) settings = g_theSettings;
  int64_t now = NowSeconds();
  {
    std::lock_guard<std::mutex> l(g_ageLock);
    if (!force && now - g_lastAgeCheck < 3600) return 0;
    DebugTrace(kModule, TRACE_INFO, 1, "It's time to check the age of databases (now=%ld, last_checking=%ld)\n",
               static_cast<long>(now), static_cast<long>(g_lastAgeCheck));
    g_lastAgeCheck = now;
  }
  FPolicyTable table;
  int rc = policy != nullptr ? policy->getPolicy(kEnginesStatsTable, table) : -11;
  if (rc != 0) {
    DebugTrace(kModule, TRACE_ERROR, 1, "Cannot obtain the scan engines' statistics. Error: %d\n", rc);
    return -1;
  }
  uint32_t rows = 0, columns = 0;
  table.getTableDimensions(&rows, &columns);
  int64_t newest = 0;
  for (uint32_t r = 0; r < rows; ++r) {
    int32_t id = 0;
    char name[81] = {}, updated[81] = {}, dbDate[81] = {}, dbVersion[81] = {};
    table.getCellInt(r, 0, &id);
    table.getCellString(r, 1, name, sizeof(name));
    table.getCellString(r, 4, updated, sizeof(updated));
    table.getCellString(r, 5, dbDate, sizeof(dbDate));
    table.getCellString(r, 11, dbVersion, sizeof(dbVersion));
    DebugTrace(kModule, TRACE_INFO, 1, "%s (%d), last updated on: '%s', database date: '%s', database version: '%s'\n",
               OrNa(name), id, OrNa(updated), OrNa(dbDate), OrNa(dbVersion));
    std::string text = dbVersion[0] != '\0' ? dbVersion : dbDate;
    size_t underscore = text.rfind('_');
    if (underscore != std::string::npos) text.resize(underscore);
    int y = 0, m = 0, d = 0;
    int64_t value = 0;
    if (parse_date_text(text.c_str(), &y, &m, &d, kYearMonthDay) == 0) {
      DebugTrace(kModule, TRACE_INFO, 1, "Parsed DB date %04d-%02d-%02d (yyyy-mm-dd)\n", y, m, d);
      value = make_date_time(y, m, d);
    }
    if (value > newest) newest = value;
  }
  if (now < newest) return -1;
  long age = static_cast<long>((now - newest) / 86400);
  DebugTrace(kModule, TRACE_WARNING, 1, "The latest engine database is %ld day(s) old.\n", age);
  uint32_t olderThan = settings != nullptr ? settings->getNotifyWhenDbOlderThan() : 5;
  uint32_t severity = settings != nullptr ? settings->getNotifyWhenDbOld() : 5;
  if (age > static_cast<long>(olderThan) && severity != 0) {
    std::string ageText = std::to_string(age);
    noqueue::report_event(alerts::kDatabasesOld.withSeverity(severity), ageText.c_str());
  }
  return 0;
}

int parse_date_text(const char* text, int* year, int* month, int* day, int order) {
  if (text == nullptr || year == nullptr || month == nullptr || day == nullptr) return -1;
  char buf[80];
  std::snprintf(buf, sizeof(buf), "%s", text);
  std::vector<const char*> tokens;
  char* save = nullptr;
  for (char* t = strtok_r(buf, " ,-./", &save); t != nullptr; t = strtok_r(nullptr, " ,-./", &save)) {
    tokens.push_back(t);
    if (tokens.size() > 3) return -1;
  }
  if (tokens.size() != 3) return -1;
  const char *ys, *ms, *ds;
  switch (order) {
    case kYearMonthDay:
      ys = tokens[0], ms = tokens[1], ds = tokens[2];
      break;
    case kDayMonthYear:
      ds = tokens[0], ms = tokens[1], ys = tokens[2];
      break;
    default:
      ms = tokens[0], ds = tokens[1], ys = tokens[2];
      break;
  }
  int m = 0;
  if (std::isalpha(static_cast<unsigned char>(ms[0]))) {
    for (int i = 0; i < 12 && m == 0; ++i)
      if (strcasecmp(ms, kMonths[i]) == 0 || strcasecmp(ms, kShortMonths[i]) == 0) m = i + 1;
    if (m == 0) return -1;
  } else {
    m = std::atoi(ms);
  }
  int y = std::atoi(ys);
  int d = std::atoi(ds);
  if (y >= 0 && y <= 99) y += y < 70 ? 2000 : 1900;
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12) return -1;
  int limit = kDays[m - 1] + (m == 2 && LeapYear(y) ? 1 : 0);
  if (d < 1 || d > limit) return -1;
  *year = y;
  *month = m;
  *day = d;
  return 0;
}

time_t make_date_time(int year, int month, int day) {
  struct tm t {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_isdst = 0;
  return mktime(&t);
}

int32_t get_file_size(const char* path) {
  if (path == nullptr) return -1;
  struct stat st {};
  if (::stat(path, &st) != 0) return -1;
  return static_cast<int32_t>(static_cast<uint32_t>(st.st_size));
}

const char* get_file_extension(const char* path) {
  if (path == nullptr) return nullptr;
  const char* name = path;
  for (const char* p = path; *p != '\0'; ++p)
    if (*p == '/' || *p == '\\') name = p + 1;
  const char* dot = std::strrchr(name, '.');
  return dot != nullptr ? dot + 1 : nullptr;
}

std::string make_work_file_name(const char* directory, const char* prefix, const char* extension) {
  if (directory == nullptr) return {};
  struct stat st {};
  if (::stat(directory, &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  if (extension == nullptr || std::strpbrk(extension, "\\/:*?\"<>|") != nullptr) extension = "tmp";
  if (prefix == nullptr) prefix = "tmp";
  std::string dir(directory);
  if (dir.size() > 260) dir.resize(260);
  if (!dir.empty() && dir.back() != '\\' && dir.back() != '/') dir += '/';
  char name[261];
  std::snprintf(name, sizeof(name), "%s%x%lx%ld.%s", prefix, static_cast<unsigned>(getpid()),
                static_cast<unsigned long>(NowSeconds()), static_cast<long>(++g_workFileCounter), extension);
  std::string result = dir + name;
  if (result.size() > 260) result.resize(260);
  return result;
}

void append_backslash(char* path, size_t size) {
  if (path == nullptr) return;
  size_t n = std::strlen(path);
  if (n == 0 || path[n - 1] == '/' || path[n - 1] == '\\' || n + 2 > size) return;
  path[n] = '/';
  path[n + 1] = '\0';
}

void append_backslash(std::string& path) {
  if (!path.empty() && path.back() != '/' && path.back() != '\\') path += '/';
}

namespace {

bool SameChar(char a, char b) {
  return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
}

bool RestMatchesStar(const char* p) { return *p == '\0' || *p == '*'; }

bool Wild(const char* n, const char* p) {
  while (*p != '*') {
    if (*n == '\0') return RestMatchesStar(p);
    if (*p == '\0') return false;
    if (*p != '?' && !SameChar(*p, *n)) return false;
    ++n;
    ++p;
  }
  // At a "*".
  char c = p[1];
  if (c == '\0') return true;
  for (; *n != '\0'; ++n) {
    if (c == '*' || c == '?' || SameChar(*n, c)) {
      if (Wild(n + 1, p + 2)) return true;
    }
  }
  const char* rest = p + 2;
  if (c != '.') rest = p + 1;
  return RestMatchesStar(rest);
}

}  // namespace

bool match_wildcard(const char* name, const char* pattern) {
  if (name == nullptr || pattern == nullptr) return false;
  if (*name == '\0') return *pattern == '\0';
  if (*pattern == '\0') return false;
  return Wild(name, pattern);
}

bool match_mask_list(const char* name, const char* masks) {
  if (name == nullptr || masks == nullptr || *name == '\0' || *masks == '\0') return false;
  const char* p = masks;
  while (*p != '\0') {
    const char* end = p;
    while (*end != '\0' && *end != '\n' && *end != '\r') ++end;
    std::string line(p, static_cast<size_t>(end - p) > 255 ? 255 : static_cast<size_t>(end - p));
    if (!line.empty() && match_wildcard(name, line.c_str())) return true;
    p = *end != '\0' ? end + 1 : end;
  }
  return false;
}

bool match_extension_list(const char* fileName, const char* extensions) {
  if (fileName == nullptr || extensions == nullptr || *fileName == '\0' || *extensions == '\0') return false;
  const char* ext = get_file_extension(fileName);
  std::string e = ext != nullptr ? std::string(ext) : std::string();
  if (e.size() > 257) e.resize(257);
  const char* p = extensions;
  while (*p != '\0') {
    while (*p == ' ') ++p;
    const char* end = p;
    while (*end != '\0' && *end != ' ') ++end;
    if (end > p) {
      std::string word(p, static_cast<size_t>(end - p) > 256 ? 256 : static_cast<size_t>(end - p));
      if (!e.empty()) {
        if (match_wildcard(e.c_str(), word.c_str())) return true;
      } else if (word == "." || word == "*") {
        return true;
      }
    }
    p = end;
  }
  return false;
}

void make_wildcard_list(const char* extensions, std::string& out) {
  if (extensions == nullptr || *extensions == '\0') return;
  std::string result;
  const char* p = extensions;
  while (*p != '\0') {
    while (*p == ' ') ++p;
    const char* end = p;
    while (*end != '\0' && *end != ' ') ++end;
    if (end > p) {
      std::string word(p, static_cast<size_t>(end - p));
      if (!result.empty()) result += "\n";
      result += word == "." ? std::string("*.") : "*." + word;
    }
    p = end;
  }
  out = result;
}

char* trim_string(char* text) {
  if (text == nullptr) return nullptr;
  size_t n = std::strlen(text);
  while (n > 0 && std::isspace(static_cast<unsigned char>(text[n - 1]))) text[--n] = '\0';
  size_t b = 0;
  while (b < n && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  if (b > 0) std::memmove(text, text + b, n - b + 1);
  return text;
}

std::string& trim_string(std::string& text) {
  size_t b = text.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) {
    text.clear();
    return text;
  }
  size_t e = text.find_last_not_of(" \t\r\n\v\f");
  text = text.substr(b, e - b + 1);
  return text;
}

}  // namespace nvavsd

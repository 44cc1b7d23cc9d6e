#include "mime/field_body.h"

#include <netdb.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "mime/tokenizer.h"

namespace velmoran::mime {

// --- CMfcText ---------------------------------------------------------------

CMfcMessageComponent* CMfcText::Clone() const { return new (std::nothrow) CMfcText(*this); }
void CMfcText::Parse(bool) { m_state = kStateParsed; }
void CMfcText::Compose() { m_state = kStateParsed; }

CMfcText* NewText(const CMfcString& text, CMfcMessageComponent* parent) {
  return new (std::nothrow) CMfcText(text, parent);
}

// --- date parser ------------------------------------------------------------

namespace {

const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const kWeekdays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

class DateScanner {
 public:
  explicit DateScanner(const char* t) : m_p(t) {}

  // Moves to the first character for which pred holds, skipping comments as a
  // whole; false at the end of the text.
  template <class Pred>
  bool SkipTo(Pred pred) {
    while (*m_p) {
      if (*m_p == '(') {
        SkipComment();
        continue;
      }
      if (pred(static_cast<unsigned char>(*m_p))) return true;
      ++m_p;
    }
    return false;
  }

  bool ReadNumber(int maxDigits, int& value, int* digits = nullptr) {
    int n = 0;
    value = 0;
    while (n < maxDigits && std::isdigit(static_cast<unsigned char>(*m_p))) {
      value = value * 10 + (*m_p - '0');
      ++m_p;
      ++n;
    }
    if (digits) *digits = n;
    return n > 0;
  }

  const char* pos() const { return m_p; }
  void Skip(int n) { m_p += n; }

 private:
  void SkipComment() {
    int depth = 0;
    while (*m_p) {
      char c = *m_p;
      if (c == '\\') {
        ++m_p;
        if (!*m_p) return;
        ++m_p;
        continue;
      }
      ++m_p;
      if (c == '(') ++depth;
      else if (c == ')' && --depth == 0) return;
    }
  }
  const char* m_p;
};

bool IsDigit(unsigned char c) { return std::isdigit(c) != 0; }
bool Up(char a, char b) { return std::toupper(static_cast<unsigned char>(a)) == b; }

bool ReadZone(const char* p, int32_t& zone) {
  char c = *p;
  if (c == '+' || c == '-') {
    const char* q = p + 1;
    while (*q && !IsDigit(static_cast<unsigned char>(*q))) ++q;
    int n = 0, v = 0;
    while (IsDigit(static_cast<unsigned char>(q[n]))) {
      if (n < 4) v = v * 10 + (q[n] - '0');
      ++n;
    }
    if (n != 4) return false;
    int32_t minutes = (v / 100) * 60 + v % 100;
    zone = c == '-' ? -minutes : minutes;
    return true;
  }
  if (Up(c, 'U') && Up(p[1], 'T')) {
    zone = 0;
    return true;
  }
  if (Up(c, 'G') && Up(p[1], 'M') && Up(p[2], 'T')) {
    zone = 0;
    return true;
  }
  if (c == 'Z') {
    zone = 0;
    return true;
  }
  static const struct {
    char first;
    int32_t std, dst;
  } kNamed[] = {{'E', -300, -240}, {'C', -360, -300}, {'M', -420, -360}, {'P', -480, -420}};
  for (const auto& z : kNamed) {
    if (Up(c, z.first) && (Up(p[1], 'S') || Up(p[1], 'D')) && Up(p[2], 'T')) {
      if (Up(p[1], 'S')) {
        zone = z.std;
        return true;
      }
      if (Up(p[1], 'D')) {
        zone = z.dst;
        return true;
      }
    }
  }
  if (c >= 'A' && c <= 'I') {
    zone = -(c - 'A' + 1) * 60;
    return true;
  }
  if (c >= 'K' && c <= 'M') {
    zone = -(c - 'K' + 10) * 60;
    return true;
  }
  if (c >= 'N' && c <= 'Y') {
    zone = (c - 'N' + 1) * 60;
    return true;
  }
  return false;
}

}  // namespace

bool ParseRfc822Date(const char* text, MfcDateParts& out) {
  if (!text) return false;
  DateScanner s(text);
  int v;
  if (!s.SkipTo(IsDigit) || !s.ReadNumber(2, v) || v < 1 || v > 31) return false;
  out.day = v;
  auto monthStart = [](unsigned char c) { return (c >= 'A' && c <= 'S') || (c >= 'a' && c <= 's'); };
  if (!s.SkipTo(monthStart)) return false;
  const char* m = s.pos();
  int month = 0;
  for (int i = 0; i < 12 && m[0] && m[1] && m[2]; ++i) {
    if (Up(m[0], static_cast<char>(std::toupper(kMonths[i][0]))) &&
        Up(m[1], static_cast<char>(std::toupper(kMonths[i][1]))) &&
        Up(m[2], static_cast<char>(std::toupper(kMonths[i][2])))) {
      month = i + 1;
      break;
    }
  }
  if (!month) return false;
  s.Skip(3);
  out.month = month;
  if (!s.SkipTo(IsDigit) || !s.ReadNumber(4, v)) return false;
  out.year = v < 1900 ? v + 1900 : v;
  if (!s.SkipTo(IsDigit) || !s.ReadNumber(2, v) || v > 23) return false;
  out.hour = v;
  if (!s.SkipTo([](unsigned char c) { return c == ':'; })) return false;
  if (!s.SkipTo(IsDigit) || !s.ReadNumber(2, v) || v > 59) return false;
  out.minute = v;
  auto secOrZone = [](unsigned char c) {
    return c == ':' || c == '+' || c == '-' || std::isalpha(c);
  };
  auto zoneStart = [](unsigned char c) { return c == '+' || c == '-' || std::isalpha(c); };
  out.second = 0;
  if (!s.SkipTo(secOrZone)) return false;
  if (*s.pos() == ':') {
    if (!s.SkipTo(IsDigit) || !s.ReadNumber(2, v) || v > 59) return false;
    out.second = v;
  }
  if (!s.SkipTo(zoneStart)) return false;
  return ReadZone(s.pos(), out.zone);
}

// --- CMfcDateTime -------------------------------------------------------------

int32_t CMfcDateTime::DateToJdn(int32_t y, int32_t m, int32_t d) {
  int64_t yp = y < 0 ? y + 1 : y;
  int64_t key = static_cast<int64_t>(y) * 10000 + m * 100 + d;
  int64_t r;
  if (key < 17520903) {
    r = 367 * yp - (7 * (yp + 5001 + (m - 9) / 7)) / 4 + (275 * m) / 9 + d + 1729777;
  } else {
    int64_t f = (m - 14) / 12;
    r = (1461 * (yp + 4800 + f)) / 4 + (367 * ((m - 14) % 12) + 4404) / 12 -
        (3 * ((yp + 4900 + f) / 100)) / 4 + d - 32075;
  }
  return static_cast<int32_t>(r);
}

void CMfcDateTime::JdnToDate(int32_t jdn, int32_t& y, int32_t& m, int32_t& d) {
  int64_t l, D;
  if (jdn < 2361222) {
    l = static_cast<int64_t>(jdn) + 68607;
    D = 146100;
  } else {
    l = static_cast<int64_t>(jdn) + 68569;
    D = 146097;
  }
  int64_t n = 4 * l / D;
  l = l - (D * n + 3) / 4;
  int64_t i = 4000 * (l + 1) / 1461001;
  l = l - 1461 * i / 4 + 31;
  int64_t j = 80 * l / 2447;
  d = static_cast<int32_t>(l - 2447 * j / 80);
  int64_t k = j / 11;
  m = static_cast<int32_t>(j + 2 - 12 * k);
  int64_t year = 100 * (n - 49) + i + k;
  if (year <= 0) --year;
  y = static_cast<int32_t>(year);
}

int64_t CMfcDateTime::UtcSeconds(int32_t y, int32_t mo, int32_t d, int32_t h, int32_t mi,
                                 int32_t s) {
  return ((static_cast<int64_t>(DateToJdn(y, mo, d)) - 2440588) * 24 + h) * 60 * 60 +
         static_cast<int64_t>(mi) * 60 + s;
}

namespace {
std::once_flag g_zoneOnce;
int32_t g_defaultZone = 0;
}  // namespace

int32_t CMfcDateTime::DefaultZone() {
  std::call_once(g_zoneOnce, [] {
    time_t now = std::time(nullptr);
    struct tm loc {}, utc {};
    localtime_r(&now, &loc);
    gmtime_r(&now, &utc);
    int64_t l = UtcSeconds(loc.tm_year + 1900, loc.tm_mon + 1, loc.tm_mday, loc.tm_hour,
                           loc.tm_min, loc.tm_sec);
    int64_t u = UtcSeconds(utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
                           utc.tm_min, utc.tm_sec);
    g_defaultZone = static_cast<int32_t>((l - u) / 60);
  });
  return g_defaultZone;
}

CMfcDateTime::CMfcDateTime() {
  m_classId = kIdDateTime;
  m_v.zone = DefaultZone();
  SetCalendarTime(static_cast<int64_t>(std::time(nullptr)));
  Compose();
}

CMfcDateTime::CMfcDateTime(const CMfcDateTime& other) : CMfcFieldBody(other), m_v(other.m_v) {
  Compose();
}

CMfcDateTime::CMfcDateTime(const CMfcString& text, CMfcMessageComponent* parent)
    : CMfcFieldBody(text, parent) {
  m_classId = kIdDateTime;
  Parse(false);
}

CMfcDateTime& CMfcDateTime::operator=(const CMfcDateTime& other) {
  if (this == &other) return *this;
  CMfcFieldBody::operator=(other);
  m_v = other.m_v;
  return *this;
}

CMfcMessageComponent* CMfcDateTime::Clone() const {
  return new (std::nothrow) CMfcDateTime(*this);
}

void CMfcDateTime::Parse(bool) {
  char small[80];
  std::vector<char> big;
  char* buf = small;
  const uint32_t n = m_text.length();
  if (n > 79) {
    big.resize(static_cast<size_t>(n) + 1);
    buf = big.data();
  }
  std::memcpy(buf, m_text.data(), n);
  buf[n] = '\0';
  MfcDateParts parts;
  if (!ParseRfc822Date(buf, parts)) parts = MfcDateParts{};
  m_v = parts;
  m_state = kStateParsed;
}

void CMfcDateTime::Compose() {
  char buf[96];
  int32_t jdn = DateToJdn(m_v.year, m_v.month, m_v.day);
  int32_t wd = static_cast<int32_t>(((static_cast<int64_t>(jdn) + 1) % 7 + 7) % 7);
  int32_t mi = ((m_v.month - 1) % 12 + 12) % 12;
  const int64_t az = m_v.zone < 0 ? -static_cast<int64_t>(m_v.zone) : m_v.zone;
  int n = std::snprintf(buf, sizeof buf, "%s, %d %s %4d %02d:%02d:%02d %c%02d%02d",
                        kWeekdays[wd], m_v.day, kMonths[mi], m_v.year, m_v.hour, m_v.minute,
                        m_v.second, m_v.zone >= 0 ? '+' : '-', static_cast<int>((az / 60) % 24),
                        static_cast<int>(az % 60));
  if (n < 0) n = 0;
  if (n >= static_cast<int>(sizeof buf)) n = sizeof buf - 1;
  m_text.assign(buf, static_cast<uint32_t>(n));
  m_state = kStateParsed;
}

int64_t CMfcDateTime::EpochSeconds() {
  ParseIfUnparsed();
  int64_t s = UtcSeconds(m_v.year, m_v.month, m_v.day, m_v.hour, m_v.minute, m_v.second);
  if (s == -1) s = 0;
  return s - static_cast<int64_t>(m_v.zone) * 60;
}

void CMfcDateTime::SetFromUtc(int64_t t) {
  int64_t days = t / 86400;
  int64_t rem = t % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  JdnToDate(static_cast<int32_t>(days + 2440588), m_v.year, m_v.month, m_v.day);
  m_v.hour = static_cast<int32_t>(rem / 3600);
  m_v.minute = static_cast<int32_t>((rem / 60) % 60);
  m_v.second = static_cast<int32_t>(rem % 60);
}

void CMfcDateTime::SetEpochSeconds(int64_t seconds) {
  BeginChange();
  SetFromUtc(seconds + static_cast<int64_t>(m_v.zone) * 60);
}

void CMfcDateTime::SetCalendarTime(int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  struct tm utc {};
  if (gmtime_r(&t, &utc)) seconds = static_cast<int64_t>(timegm(&utc));
  SetEpochSeconds(seconds);
}

int32_t CMfcDateTime::JulianDay() {
  ParseIfUnparsed();
  return DateToJdn(m_v.year, m_v.month, m_v.day);
}

void CMfcDateTime::SetJulianDay(int32_t jdn) {
  BeginChange();
  JdnToDate(jdn, m_v.year, m_v.month, m_v.day);
}

int32_t CMfcDateTime::SecondsOfDay() {
  ParseIfUnparsed();
  return m_v.hour * 3600 + m_v.minute * 60 + m_v.second;
}

void CMfcDateTime::SetSecondsOfDay(int32_t s) {
  BeginChange();
  m_v.second = s % 60;
  m_v.minute = (s / 60) % 60;
  m_v.hour = (s / 3600) % 24;
}

CMfcDateTime* NewDateTime(const CMfcString& text, CMfcMessageComponent* parent) {
  return new (std::nothrow) CMfcDateTime(text, parent);
}

// --- CMfcMsgId --------------------------------------------------------------

CMfcMsgId& CMfcMsgId::operator=(const CMfcMsgId& other) {
  if (this == &other) return *this;
  CMfcFieldBody::operator=(other);
  m_localPart = other.m_localPart;
  m_domain = other.m_domain;
  return *this;
}

CMfcMessageComponent* CMfcMsgId::Clone() const { return new (std::nothrow) CMfcMsgId(*this); }

void CMfcMsgId::Clear() {
  m_localPart.clear();
  m_domain.clear();
}

void CMfcMsgId::Parse(bool) {
  m_localPart.clear();
  m_domain.clear();
  CMfcRfc822Tokenizer tok(m_text);
  while (tok.CurrentType() != kTokEnd && tok.CurrentType() != kTokError && !tok.IsSpecial('<'))
    tok.Advance();
  if (tok.IsSpecial('<')) {
    int t = tok.Advance();
    while (t != kTokEnd && t != kTokError && !tok.IsSpecial('@')) {
      if (tok.IsSpecial('.') || t == kTokAtom || t == kTokQuotedString)
        m_localPart.append(tok.CurrentToken());
      t = tok.Advance();
    }
    if (tok.IsSpecial('@')) {
      t = tok.Advance();
      while (t != kTokEnd && t != kTokError && !tok.IsSpecial('>')) {
        if (tok.IsSpecial('.') || t == kTokAtom || t == kTokDomainLiteral)
          m_domain.append(tok.CurrentToken());
        t = tok.Advance();
      }
    }
  }
  m_state = kStateParsed;
}

void CMfcMsgId::Compose() {
  CMfcString t;
  t.reserve(m_localPart.length() + m_domain.length() + 3);
  t.append("<", 1);
  t.append(m_localPart);
  t.append("@", 1);
  t.append(m_domain);
  t.append(">", 1);
  m_text = t;
  m_state = kStateParsed;
}

namespace {
std::mutex g_hostMutex;
char g_hostName[80] = {0};
std::atomic<uint32_t> g_idCounter{0};

// Copies at most 79 bytes of name into the cache and terminates it.
void StoreHostName(const char* name) {
  size_t n = strnlen(name, 79);
  std::memcpy(g_hostName, name, n);
  g_hostName[n] = '\0';
}

void FillHostName() {
  // Called with g_hostMutex held.
  if (g_hostName[0] && std::strcmp(g_hostName, "noname") != 0) return;
  char name[256] = {0};
  if (gethostname(name, sizeof name - 1) != 0 || !name[0]) {
    std::strcpy(g_hostName, "noname");
    return;
  }
  StoreHostName(name);
  struct addrinfo hints {};
  hints.ai_flags = AI_CANONNAME;
  hints.ai_family = AF_UNSPEC;
  struct addrinfo* res = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &res) == 0 && res) {
    if (res->ai_canonname && res->ai_canonname[0]) {
      StoreHostName(res->ai_canonname);
    }
    freeaddrinfo(res);
  }
}
}  // namespace

CMfcString CMfcMsgId::HostName() {
  std::lock_guard<std::mutex> lock(g_hostMutex);
  FillHostName();
  return CMfcString(g_hostName);
}

void CMfcMsgId::SetHostName(const char* name) {
  std::lock_guard<std::mutex> lock(g_hostMutex);
  StoreHostName(name ? name : "");
}

void CMfcMsgId::CreateDefault() {
  static const char kAlphabet[] = "0123456789ABCDEFGHIJKLMNPQRSTUVWXYZ";
  char buf[80];
  time_t now = std::time(nullptr);
  struct tm lt {};
  localtime_r(&now, &lt);
  uint32_t c = g_idCounter.fetch_add(1, std::memory_order_relaxed);
  uint32_t ids = static_cast<uint32_t>(getpid()) * 256u + static_cast<uint32_t>(gettid());
  int n = std::snprintf(buf, sizeof buf, "<%02d%02d%02d%02d%02d%02d.%c%c.%05u@",
                        lt.tm_year % 100, lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min,
                        lt.tm_sec, kAlphabet[(c / 35) % 35], kAlphabet[c % 35], ids % 100000u);
  CMfcString host = HostName();
  uint32_t hl = host.length() > 55 ? 55 : host.length();
  std::memcpy(buf + n, host.data(), hl);
  n += static_cast<int>(hl);
  buf[n++] = '>';
  m_text.assign(buf, static_cast<uint32_t>(n));
  Clear();
  m_state = kStateUnparsed;
}

CMfcMsgId* NewMsgId(const CMfcString& text, CMfcMessageComponent* parent) {
  return new (std::nothrow) CMfcMsgId(text, parent);
}

}  // namespace velmoran::mime

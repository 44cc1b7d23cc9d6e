#include "mime/mfc_string.h"

#include <cctype>
#include <cstring>
#include <new>

namespace velmoran::mime {

namespace {

char g_emptyData[4] = {0, 0, 0, 0};

// The shared empty representation: never counted, never freed.
constinit CMfcStringRep g_emptyRep{4, g_emptyData, 1};

inline CMfcStringRep* EmptyRep() { return &g_emptyRep; }

CMfcStringRep* NewRep(uint32_t n) {
  uint32_t cap = CMfcString::CapacityFor(n);
  char* d = new (std::nothrow) char[cap];
  if (!d) return nullptr;
  auto* r = new (std::nothrow) CMfcStringRep;
  if (!r) {
    delete[] d;
    return nullptr;
  }
  r->capacity = cap;
  r->data = d;
  return r;
}

int SignedCompare(const char* a, uint32_t la, const char* b, uint32_t lb, bool nocase) {
  uint32_t n = la < lb ? la : lb;
  for (uint32_t i = 0; i < n; ++i) {
    int ca = static_cast<signed char>(a[i]);
    int cb = static_cast<signed char>(b[i]);
    if (nocase) {
      ca = (ca >= 0) ? std::tolower(ca) : ca;
      cb = (cb >= 0) ? std::tolower(cb) : cb;
    }
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  if (la == lb) return 0;
  return la < lb ? -1 : 1;
}

int UnsignedCompare(const char* a, uint32_t la, const char* b, uint32_t lb) {
  uint32_t n = la < lb ? la : lb;
  int r = n ? std::memcmp(a, b, n) : 0;
  if (r != 0) return r < 0 ? -1 : 1;
  if (la == lb) return 0;
  return la < lb ? -1 : 1;
}

uint32_t CLen(const char* s) { return s ? static_cast<uint32_t>(std::strlen(s)) : 0; }

}  // namespace

uint32_t CMfcString::CapacityFor(uint32_t n) {
  uint64_t req = static_cast<uint64_t>(n) + 1;
  uint64_t cap;
  if (req < 0x4000) {
    cap = 32;
    while (cap < req) cap *= 2;
  } else {
    uint64_t next = (req / 0x4000 + 1) * 0x4000;
    cap = next > req + 1024 ? next : req + 1024;
  }
  if (cap > 0xFFFFFFFFull) cap = 0xFFFFFFFFull;
  return static_cast<uint32_t>(cap);
}

void CMfcString::Attach(CMfcStringRep* rep) {
  m_rep = rep;
  if (rep != EmptyRep()) rep->count.fetch_add(1, std::memory_order_relaxed);
}

void CMfcString::Detach() {
  CMfcStringRep* rep = m_rep;
  if (rep == EmptyRep()) return;
  int32_t prev = rep->count.fetch_sub(1, std::memory_order_acq_rel);
  if (prev <= 1) {
    if (rep->data != g_emptyData) delete[] rep->data;
    delete rep;
  }
}

void CMfcString::SetEmpty() {
  Detach();
  m_rep = EmptyRep();
  m_start = 0;
  m_length = 0;
}

bool CMfcString::IsShared() const {
  return m_rep->data == g_emptyData || m_rep->count.load(std::memory_order_acquire) > 1;
}

CMfcString::CMfcString() : m_rep(EmptyRep()) {}

CMfcString::CMfcString(const CMfcString& other) : m_rep(EmptyRep()) {
  if (other.m_length) {
    Attach(other.m_rep);
    m_start = other.m_start;
    m_length = other.m_length;
  }
}

CMfcString::CMfcString(CMfcString&& other) noexcept
    : m_rep(other.m_rep), m_start(other.m_start), m_length(other.m_length) {
  other.m_rep = EmptyRep();
  other.m_start = 0;
  other.m_length = 0;
}

CMfcString::CMfcString(const CMfcString& other, uint32_t pos, uint32_t n) : m_rep(EmptyRep()) {
  if (pos > other.m_length) pos = other.m_length;
  uint32_t rest = other.m_length - pos;
  if (n > rest) n = rest;
  if (n) {
    Attach(other.m_rep);
    m_start = other.m_start + pos;
    m_length = n;
  }
}

CMfcString::CMfcString(const char* bytes, uint32_t n) : m_rep(EmptyRep()) {
  if (bytes && n) ReplaceBytes(0, 0, bytes, n);
}

CMfcString::CMfcString(const char* cstr) : m_rep(EmptyRep()) {
  uint32_t n = CLen(cstr);
  if (n) ReplaceBytes(0, 0, cstr, n);
}

CMfcString::CMfcString(uint32_t n, char c) : m_rep(EmptyRep()) {
  if (n) ReplaceFill(0, 0, n, c);
}

CMfcString::CMfcString(char* array, uint32_t capacity, uint32_t start, uint32_t length)
    : m_rep(EmptyRep()) {
  TakeBuffer(array, capacity, start, length);
}

CMfcString CMfcString::FromNumber(long long v) {
  char buf[32];
  int n = std::snprintf(buf, sizeof buf, "%lld", v);
  return CMfcString(buf, static_cast<uint32_t>(n));
}

CMfcString CMfcString::FromUnsigned(unsigned long long v) {
  char buf[32];
  int n = std::snprintf(buf, sizeof buf, "%llu", v);
  return CMfcString(buf, static_cast<uint32_t>(n));
}

CMfcString::~CMfcString() { Detach(); }

CMfcString& CMfcString::operator=(const CMfcString& other) { return assign(other); }

CMfcString& CMfcString::operator=(CMfcString&& other) noexcept {
  if (this != &other) {
    Detach();
    m_rep = other.m_rep;
    m_start = other.m_start;
    m_length = other.m_length;
    other.m_rep = EmptyRep();
    other.m_start = 0;
    other.m_length = 0;
  }
  return *this;
}

CMfcString& CMfcString::operator=(const char* cstr) { return assign(cstr); }

CMfcString& CMfcString::assign(const CMfcString& other) {
  if (this == &other) return *this;
  return assign(other, 0, npos);
}

CMfcString& CMfcString::assign(const CMfcString& other, uint32_t pos, uint32_t n) {
  if (other.m_rep == m_rep && m_rep != EmptyRep()) {
    // Another stretch of the buffer this string already holds: no count change.
    if (pos > other.m_length) pos = other.m_length;
    const uint32_t rest = other.m_length - pos;
    if (n > rest) n = rest;
    if (n == 0) {
      SetEmpty();
      return *this;
    }
    m_start = other.m_start + pos;
    m_length = n;
    return *this;
  }
  CMfcString tmp(other, pos, n);
  swap(tmp);
  return *this;
}

CMfcString& CMfcString::assign(const char* bytes, uint32_t n) {
  if (!bytes || !n) {
    SetEmpty();
    return *this;
  }
  CMfcString tmp(bytes, n);
  swap(tmp);
  return *this;
}

CMfcString& CMfcString::assign(const char* cstr) { return assign(cstr, CLen(cstr)); }

CMfcString& CMfcString::assign(uint32_t n, char c) {
  CMfcString tmp(n, c);
  swap(tmp);
  return *this;
}

CMfcString& CMfcString::append(const CMfcString& other) {
  return replace(m_length, 0, other, 0, npos);
}
CMfcString& CMfcString::append(const CMfcString& other, uint32_t pos, uint32_t n) {
  return replace(m_length, 0, other, pos, n);
}
CMfcString& CMfcString::append(const char* bytes, uint32_t n) {
  if (!bytes) return *this;
  ReplaceBytes(m_length, 0, bytes, n);
  return *this;
}
CMfcString& CMfcString::append(const char* cstr) {
  ReplaceBytes(m_length, 0, cstr, CLen(cstr));
  return *this;
}
CMfcString& CMfcString::append(uint32_t n, char c) {
  ReplaceFill(m_length, 0, n, c);
  return *this;
}

CMfcString& CMfcString::insert(uint32_t pos, const CMfcString& other) {
  return replace(pos, 0, other, 0, npos);
}
CMfcString& CMfcString::insert(uint32_t pos, const CMfcString& other, uint32_t pos2, uint32_t n) {
  return replace(pos, 0, other, pos2, n);
}
CMfcString& CMfcString::insert(uint32_t pos, const char* bytes, uint32_t n) {
  ReplaceBytes(pos, 0, bytes, n);
  return *this;
}
CMfcString& CMfcString::insert(uint32_t pos, const char* cstr) {
  ReplaceBytes(pos, 0, cstr, CLen(cstr));
  return *this;
}
CMfcString& CMfcString::insert(uint32_t pos, uint32_t n, char c) {
  ReplaceFill(pos, 0, n, c);
  return *this;
}

CMfcString& CMfcString::replace(uint32_t pos, uint32_t len1, const CMfcString& other) {
  return replace(pos, len1, other, 0, npos);
}

CMfcString& CMfcString::replace(uint32_t pos, uint32_t len1, const CMfcString& other,
                                uint32_t pos2, uint32_t len2) {
  // Hold a reference to the source so that an edit of a string by a piece of
  // itself (or of a string sharing the buffer) never reads moved bytes.
  CMfcString src(other, pos2, len2);
  if (src.m_rep == m_rep && src.m_length) {
    // Sharing makes the buffer count above one, so the edit takes a new buffer.
    ReplaceBytes(pos, len1, src.data(), src.m_length);
  } else {
    ReplaceBytes(pos, len1, src.m_length ? src.data() : "", src.m_length);
  }
  return *this;
}

CMfcString& CMfcString::replace(uint32_t pos, uint32_t len1, const char* bytes, uint32_t len2) {
  ReplaceBytes(pos, len1, bytes, len2);
  return *this;
}
CMfcString& CMfcString::replace(uint32_t pos, uint32_t len1, const char* cstr) {
  ReplaceBytes(pos, len1, cstr, CLen(cstr));
  return *this;
}
CMfcString& CMfcString::replace(uint32_t pos, uint32_t len1, uint32_t len2, char c) {
  ReplaceFill(pos, len1, len2, c);
  return *this;
}

void CMfcString::ReplaceBytes(uint32_t pos, uint32_t len1, const char* src, uint32_t len2) {
  ReplaceCore(pos, len1, src, len2, false, 0);
}

void CMfcString::ReplaceFill(uint32_t pos, uint32_t len1, uint32_t len2, char c) {
  ReplaceCore(pos, len1, nullptr, len2, true, c);
}

void CMfcString::ReplaceCore(uint32_t pos, uint32_t len1, const char* src, uint32_t len2,
                             bool fill, char c) {
  const uint32_t L = m_length;
  if (pos > L) pos = L;
  if (len1 > L - pos) len1 = L - pos;
  // Keep start + new length within 32 bits.
  uint64_t maxLen2 = 0xFFFFFFFFull - m_start - (L - len1);
  if (len2 > maxLen2) len2 = static_cast<uint32_t>(maxLen2);
  const uint32_t N = L - len1 + len2;
  if (N == 0 || (!fill && !src)) {
    SetEmpty();
    return;
  }
  if (len1 == 0 && len2 == 0) return;
  const uint32_t tail = L - pos - len1;
  auto put = [&](char* dst) {
    if (!len2) return;
    if (fill) std::memset(dst, c, len2);
    else std::memcpy(dst, src, len2);
  };
  if (!IsShared() && N < m_rep->capacity) {
    char* D = m_rep->data;
    const uint32_t S = m_start;
    if (len2 < len1) {
      put(D + S + pos);
      std::memmove(D + S + pos + len2, D + S + pos + len1, tail);
      D[S + N] = '\0';
    } else if (static_cast<uint64_t>(S) + N < m_rep->capacity) {
      D[S + N] = '\0';
      std::memmove(D + S + pos + len2, D + S + pos + len1, tail);
      put(D + S + pos);
    } else if (len2 - len1 <= S) {
      uint32_t g = len2 - len1;
      std::memmove(D + S - g, D + S, pos);
      put(D + S - g + pos);
      m_start = S - g;
    } else {
      D[N] = '\0';
      std::memmove(D + pos + len2, D + S + pos + len1, tail);
      std::memmove(D, D + S, pos);
      put(D + pos);
      m_start = 0;
    }
    m_length = N;
    return;
  }
  CMfcStringRep* rep = NewRep(N);
  if (!rep) return;
  char* d = rep->data;
  const char* old = data();
  std::memcpy(d, old, pos);
  put(d + pos);
  std::memcpy(d + pos + len2, old + pos + len1, tail);
  d[N] = '\0';
  Detach();
  m_rep = rep;
  rep->count.store(1, std::memory_order_relaxed);
  m_start = 0;
  m_length = N;
}

CMfcString& CMfcString::erase(uint32_t pos, uint32_t n) {
  if (pos > m_length) pos = m_length;
  if (pos == 0) {
    if (n < m_length) {
      m_start += n;
      m_length -= n;
    } else {
      SetEmpty();
    }
    return *this;
  }
  if (n >= m_length - pos) {
    m_length = pos;
    return *this;
  }
  ReplaceBytes(pos, n, "", 0);
  return *this;
}

void CMfcString::resize(uint32_t n, char c) {
  if (n < m_length) {
    if (n == 0) {
      SetEmpty();
      return;
    }
    m_length = n;
    if (!IsShared()) m_rep->data[m_start + n] = '\0';
  } else if (n > m_length) {
    ReplaceFill(m_length, 0, n - m_length, c);
  }
}

void CMfcString::reserve(uint32_t n) {
  if (!IsShared() && n < m_rep->capacity) return;
  uint32_t want = n > m_length ? n : m_length;
  CMfcStringRep* rep = NewRep(want);
  if (!rep) return;
  std::memcpy(rep->data, data(), m_length);
  rep->data[m_length] = '\0';
  uint32_t len = m_length;
  Detach();
  m_rep = rep;
  rep->count.store(1, std::memory_order_relaxed);
  m_start = 0;
  m_length = len;
}

void CMfcString::clear() { SetEmpty(); }

void CMfcString::detach() {
  if (!IsShared()) return;
  if (m_length == 0) return;
  CMfcStringRep* rep = NewRep(m_length);
  if (!rep) {
    SetEmpty();
    return;
  }
  std::memcpy(rep->data, data(), m_length);
  rep->data[m_length] = '\0';
  uint32_t len = m_length;
  Detach();
  m_rep = rep;
  rep->count.store(1, std::memory_order_relaxed);
  m_start = 0;
  m_length = len;
}

void CMfcString::swap(CMfcString& other) noexcept {
  std::swap(m_rep, other.m_rep);
  std::swap(m_start, other.m_start);
  std::swap(m_length, other.m_length);
}

void CMfcString::ToLower() {
  detach();
  if (IsShared()) return;
  char* p = m_rep->data + m_start;
  for (uint32_t i = 0; i < m_length; ++i)
    p[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(p[i])));
}

void CMfcString::ToUpper() {
  detach();
  if (IsShared()) return;
  char* p = m_rep->data + m_start;
  for (uint32_t i = 0; i < m_length; ++i)
    p[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(p[i])));
}

void CMfcString::Trim() {
  const char* p = data();
  uint32_t b = 0, e = m_length;
  while (b < e && std::isspace(static_cast<unsigned char>(p[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(p[e - 1]))) --e;
  if (b == e) {
    SetEmpty();
    return;
  }
  m_start += b;
  m_length = e - b;
}

void CMfcString::TakeBuffer(char* array, uint32_t capacity, uint32_t start, uint32_t length) {
  if (!array) return;
  auto* rep = new (std::nothrow) CMfcStringRep;
  if (!rep) {
    delete[] array;
    return;
  }
  rep->capacity = capacity;
  rep->data = array;
  rep->count.store(1, std::memory_order_relaxed);
  Detach();
  m_rep = rep;
  m_start = start;
  m_length = length;
  if (start > capacity || length > capacity - start) {
    m_start = 0;
    m_length = 0;
  }
}

void CMfcString::ReleaseBuffer(char** array, uint32_t* capacity, uint32_t* start,
                               uint32_t* length) {
  *array = nullptr;
  *capacity = *start = *length = 0;
  if (m_length == 0) {
    SetEmpty();
    return;
  }
  if (!IsShared()) {
    *array = m_rep->data;
    *capacity = m_rep->capacity;
    *start = m_start;
    *length = m_length;
    m_rep->data = g_emptyData;  // the buffer keeps no array
  } else {
    char* d = new (std::nothrow) char[m_rep->capacity];
    if (d) {
      std::memcpy(d, m_rep->data, m_rep->capacity);
      *array = d;
      *capacity = m_rep->capacity;
      *start = m_start;
      *length = m_length;
    }
  }
  SetEmpty();
}

void CMfcString::Copy(CMfcString& other) const {
  CMfcString tmp(data(), m_length);
  other.swap(tmp);
}

const char* CMfcString::c_str() {
  if (IsShared()) {
    if (m_length == 0) return g_emptyData;
    detach();
    if (m_length == 0) return g_emptyData;
  } else {
    if (static_cast<uint64_t>(m_start) + m_length >= m_rep->capacity) {
      // A buffer taken over without room for the terminator: copy it first.
      CMfcStringRep* rep = NewRep(m_length);
      if (!rep) return g_emptyData;
      std::memcpy(rep->data, data(), m_length);
      const uint32_t len = m_length;
      Detach();
      m_rep = rep;
      rep->count.store(1, std::memory_order_relaxed);
      m_start = 0;
      m_length = len;
    }
    m_rep->data[m_start + m_length] = '\0';
  }
  return m_rep->data + m_start;
}

char* CMfcString::at(uint32_t pos) {
  c_str();
  if (m_length == 0) return m_rep->data;
  if (pos >= m_length) pos = 0;
  return m_rep->data + m_start + pos;
}

const char* CMfcString::at(uint32_t pos) const {
  if (pos == m_length) return g_emptyData;
  if (pos > m_length) pos = 0;
  return data() + pos;
}

uint32_t CMfcString::copy(char* array, uint32_t n, uint32_t pos) const {
  if (pos >= m_length) return 0;
  uint32_t k = m_length - pos;
  if (k > n) k = n;
  std::memcpy(array, data() + pos, k);
  return k;
}

uint32_t CMfcString::CopyTo(char* array, uint32_t arraySize, uint32_t offset) const {
  if (m_length == 0 || offset >= arraySize) return 0;
  uint32_t k = arraySize - offset;
  if (k > m_length) k = m_length;
  std::memcpy(array + offset, data(), k);
  return k;
}

bool CMfcString::WriteTo(FILE* stream) const {
  if (!stream) return false;
  if (m_length == 0) return true;
  return std::fwrite(data(), 1, m_length, stream) == m_length;
}

bool CMfcString::WriteToFile(const char* path, const char* mode) const {
  FILE* f = std::fopen(path, mode ? mode : "w");
  if (!f) return false;
  bool ok = WriteTo(f);
  if (std::fclose(f) != 0) ok = false;
  return ok;
}

char* CMfcString::NewCharArray() const {
  char* a = new (std::nothrow) char[static_cast<size_t>(m_length) + 1];
  if (!a) return nullptr;
  std::memcpy(a, data(), m_length);
  a[m_length] = '\0';
  return a;
}

void CMfcString::CopyToCString(char* array) const {
  std::memcpy(array, data(), m_length);
  array[m_length] = '\0';
}

void CMfcString::CopyToCString(char* array, uint32_t n) const {
  uint32_t k = m_length < n ? m_length : n;
  std::memcpy(array, data(), k);
  std::memset(array + k, 0, n - k);
}

// --- search ---------------------------------------------------------------

uint32_t CMfcString::find(const CMfcString& s, uint32_t pos) const {
  return find(s.data(), pos, s.m_length);
}

uint32_t CMfcString::find(const char* bytes, uint32_t pos, uint32_t n) const {
  if (!bytes) return npos;
  if (n > m_length || pos > m_length - n) return npos;
  if (n == 0) return pos;
  const char* p = data();
  if (n == 1) {
    const void* hit = std::memchr(p + pos, bytes[0], m_length - pos);
    return hit ? static_cast<uint32_t>(static_cast<const char*>(hit) - p) : npos;
  }
  const uint32_t last = m_length - n;
  uint32_t i = pos;
  while (i <= last) {
    const void* hit = std::memchr(p + i, bytes[0], last - i + 1);
    if (!hit) return npos;
    i = static_cast<uint32_t>(static_cast<const char*>(hit) - p);
    if (std::memcmp(p + i + 1, bytes + 1, n - 1) == 0) return i;
    ++i;
  }
  return npos;
}

uint32_t CMfcString::find(const char* cstr, uint32_t pos) const {
  return find(cstr, pos, CLen(cstr));
}

uint32_t CMfcString::find(char c, uint32_t pos) const {
  if (pos >= m_length) return npos;
  const char* p = data();
  const void* hit = std::memchr(p + pos, c, m_length - pos);
  return hit ? static_cast<uint32_t>(static_cast<const char*>(hit) - p) : npos;
}

uint32_t CMfcString::rfind(const CMfcString& s, uint32_t pos) const {
  return rfind(s.data(), pos, s.m_length);
}

uint32_t CMfcString::rfind(const char* bytes, uint32_t pos, uint32_t n) const {
  if (!bytes || n > m_length) return npos;
  if (pos > m_length - n) pos = m_length - n;
  if (n == 0) return pos;
  const char* p = data();
  for (uint32_t i = pos + 1; i-- > 0;) {
    if (p[i] == bytes[0] && std::memcmp(p + i, bytes, n) == 0) return i;
  }
  return npos;
}

uint32_t CMfcString::rfind(const char* cstr, uint32_t pos) const {
  return rfind(cstr, pos, CLen(cstr));
}

uint32_t CMfcString::rfind(char c, uint32_t pos) const {
  if (m_length == 0) return npos;
  if (pos > m_length - 1) pos = m_length - 1;
  const char* p = data();
  for (uint32_t i = pos + 1; i-- > 0;)
    if (p[i] == c) return i;
  return npos;
}

uint32_t CMfcString::SetSearch(const char* set, uint32_t n, uint32_t pos, bool forward,
                               bool inSet) const {
  bool table[256] = {};
  for (uint32_t i = 0; set && i < n; ++i) table[static_cast<unsigned char>(set[i])] = true;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data());
  if (forward) {
    if (pos >= m_length) return npos;
    if (n == 0) return inSet ? pos : npos;
    for (uint32_t i = pos; i < m_length; ++i)
      if (table[p[i]] == inSet) return i;
    return npos;
  }
  if (m_length == 0) return npos;
  if (pos > m_length - 1) pos = m_length - 1;
  if (n == 0) return inSet ? pos : npos;
  for (uint32_t i = pos + 1; i-- > 0;)
    if (table[p[i]] == inSet) return i;
  return npos;
}

uint32_t CMfcString::find_first_of(const CMfcString& s, uint32_t pos) const {
  return SetSearch(s.data(), s.m_length, pos, true, true);
}
uint32_t CMfcString::find_first_of(const char* s, uint32_t pos, uint32_t n) const {
  return SetSearch(s, n, pos, true, true);
}
uint32_t CMfcString::find_first_of(const char* s, uint32_t pos) const {
  return SetSearch(s, CLen(s), pos, true, true);
}
uint32_t CMfcString::find_last_of(const CMfcString& s, uint32_t pos) const {
  return SetSearch(s.data(), s.m_length, pos, false, true);
}
uint32_t CMfcString::find_last_of(const char* s, uint32_t pos, uint32_t n) const {
  return SetSearch(s, n, pos, false, true);
}
uint32_t CMfcString::find_last_of(const char* s, uint32_t pos) const {
  return SetSearch(s, CLen(s), pos, false, true);
}
uint32_t CMfcString::find_first_not_of(const CMfcString& s, uint32_t pos) const {
  return SetSearch(s.data(), s.m_length, pos, true, false);
}
uint32_t CMfcString::find_first_not_of(const char* s, uint32_t pos, uint32_t n) const {
  return SetSearch(s, n, pos, true, false);
}
uint32_t CMfcString::find_first_not_of(const char* s, uint32_t pos) const {
  return SetSearch(s, CLen(s), pos, true, false);
}
uint32_t CMfcString::find_last_not_of(const CMfcString& s, uint32_t pos) const {
  return SetSearch(s.data(), s.m_length, pos, false, false);
}
uint32_t CMfcString::find_last_not_of(const char* s, uint32_t pos, uint32_t n) const {
  return SetSearch(s, n, pos, false, false);
}
uint32_t CMfcString::find_last_not_of(const char* s, uint32_t pos) const {
  return SetSearch(s, CLen(s), pos, false, false);
}

// --- comparison -------------------------------------------------------------

int CMfcString::compare(const CMfcString& o) const {
  return UnsignedCompare(data(), m_length, o.data(), o.m_length);
}

int CMfcString::compare(uint32_t pos, uint32_t n, const CMfcString& o) const {
  CMfcString a(*this, pos, n);
  return a.compare(o);
}

int CMfcString::compare(uint32_t pos1, uint32_t len1, const CMfcString& o, uint32_t pos2,
                        uint32_t len2) const {
  CMfcString a(*this, pos1, len1), b(o, pos2, len2);
  return a.compare(b);
}

int CMfcString::compare(const char* cstr) const {
  if (!cstr) return m_length ? 1 : 0;
  return UnsignedCompare(data(), m_length, cstr, CLen(cstr));
}

int CMfcString::compare(uint32_t pos, uint32_t n, const char* cstr, uint32_t count) const {
  CMfcString a(*this, pos, n);
  if (!cstr) return a.m_length ? 1 : 0;
  uint32_t l = CLen(cstr);
  return UnsignedCompare(a.data(), a.m_length, cstr, count < l ? count : l);
}

int Compare(const CMfcString& a, const CMfcString& b) {
  return SignedCompare(a.data(), a.length(), b.data(), b.length(), false);
}
int Compare(const CMfcString& a, const char* b) {
  return SignedCompare(a.data(), a.length(), b ? b : "", CLen(b), false);
}
int Compare(const char* a, const CMfcString& b) {
  return SignedCompare(a ? a : "", CLen(a), b.data(), b.length(), false);
}
int Compare(const CMfcString& a, const CMfcString& b, uint32_t n) {
  return SignedCompare(a.data(), a.length() < n ? a.length() : n, b.data(),
                       b.length() < n ? b.length() : n, false);
}
int Compare(const CMfcString& a, const char* b, uint32_t n) {
  uint32_t lb = CLen(b);
  return SignedCompare(a.data(), a.length() < n ? a.length() : n, b ? b : "", lb < n ? lb : n,
                       false);
}
int Compare(const char* a, const CMfcString& b, uint32_t n) { return -Compare(b, a, n); }
int CompareNoCase(const CMfcString& a, const CMfcString& b) {
  return SignedCompare(a.data(), a.length(), b.data(), b.length(), true);
}
int CompareNoCase(const CMfcString& a, const char* b) {
  return SignedCompare(a.data(), a.length(), b ? b : "", CLen(b), true);
}
int CompareNoCase(const char* a, const CMfcString& b) { return -CompareNoCase(b, a); }
int CompareNoCase(const CMfcString& a, const CMfcString& b, uint32_t n) {
  return SignedCompare(a.data(), a.length() < n ? a.length() : n, b.data(),
                       b.length() < n ? b.length() : n, true);
}
int CompareNoCase(const CMfcString& a, const char* b, uint32_t n) {
  uint32_t lb = CLen(b);
  return SignedCompare(a.data(), a.length() < n ? a.length() : n, b ? b : "", lb < n ? lb : n,
                       true);
}
int CompareNoCase(const char* a, const CMfcString& b, uint32_t n) {
  return -CompareNoCase(b, a, n);
}

bool EqualsNoCase(const char* a, uint32_t n, const char* b) {
  for (uint32_t i = 0; i < n; ++i) {
    if (b[i] == '\0') return false;
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return b[n] == '\0';
}

bool EqualsNoCase(const CMfcString& a, const char* b) {
  return b && EqualsNoCase(a.data(), a.length(), b);
}

bool EqualsNoCase(const CMfcString& a, const CMfcString& b) {
  return a.length() == b.length() && CompareNoCase(a, b) == 0;
}

bool operator==(const CMfcString& a, const CMfcString& b) {
  return a.length() == b.length() && std::memcmp(a.data(), b.data(), a.length()) == 0;
}
bool operator==(const CMfcString& a, const char* b) { return Compare(a, b) == 0; }
bool operator==(const char* a, const CMfcString& b) { return Compare(b, a) == 0; }
bool operator!=(const CMfcString& a, const CMfcString& b) { return !(a == b); }
bool operator!=(const CMfcString& a, const char* b) { return !(a == b); }
bool operator!=(const char* a, const CMfcString& b) { return !(b == a); }
bool operator<(const CMfcString& a, const CMfcString& b) { return Compare(a, b) < 0; }
bool operator<(const CMfcString& a, const char* b) { return Compare(a, b) < 0; }
bool operator<(const char* a, const CMfcString& b) { return Compare(a, b) < 0; }
bool operator>(const CMfcString& a, const CMfcString& b) { return Compare(a, b) > 0; }
bool operator>(const CMfcString& a, const char* b) { return Compare(a, b) > 0; }
bool operator>(const char* a, const CMfcString& b) { return Compare(a, b) > 0; }
bool operator<=(const CMfcString& a, const CMfcString& b) { return Compare(a, b) <= 0; }
bool operator<=(const CMfcString& a, const char* b) { return Compare(a, b) <= 0; }
bool operator<=(const char* a, const CMfcString& b) { return Compare(a, b) <= 0; }
bool operator>=(const CMfcString& a, const CMfcString& b) { return Compare(a, b) >= 0; }
bool operator>=(const CMfcString& a, const char* b) { return Compare(a, b) >= 0; }
bool operator>=(const char* a, const CMfcString& b) { return Compare(a, b) >= 0; }

CMfcString operator+(const CMfcString& a, const CMfcString& b) {
  CMfcString r;
  r.reserve(a.length() + b.length());
  r.append(a);
  r.append(b);
  return r;
}
CMfcString operator+(const CMfcString& a, const char* b) {
  CMfcString r(a);
  r.append(b);
  return r;
}
CMfcString operator+(const char* a, const CMfcString& b) {
  CMfcString r(a);
  r.append(b);
  return r;
}
CMfcString operator+(const CMfcString& a, char b) {
  CMfcString r(a);
  r.append(1, b);
  return r;
}
CMfcString operator+(char a, const CMfcString& b) {
  CMfcString r(1, a);
  r.append(b);
  return r;
}

}  // namespace velmoran::mime

#include "mime/yenc.h"

#include <cstdio>
#include <cstring>

namespace velmoran::mime {

namespace {

inline bool IsYencEol(char c) { return c == '\r' || c == '\n'; }
inline bool IsYencBlank(char c) { return c == ' ' || c == '\t'; }

uint32_t YencLineEnd(const char* p, uint32_t n, uint32_t pos) {
  while (pos < n && !IsYencEol(p[pos])) ++pos;
  return pos;
}

uint32_t YencAfterBreak(const char* p, uint32_t n, uint32_t e) {
  if (e < n && p[e] == '\r') ++e;
  if (e < n && p[e] == '\n') ++e;
  return e;
}

constexpr uint64_t kYencNone = ~uint64_t{0};

// The keywords of one keyword line; kYencNone for those it does not give.
struct YencFields {
  uint64_t size = kYencNone, part = kYencNone, begin = kYencNone, end = kYencNone;
  bool hasName = false;
  CMfcString name;
};

uint64_t YencNumber(const char* p, uint32_t n) {
  if (n == 0) return kYencNone;
  uint64_t v = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (p[i] < '0' || p[i] > '9') return kYencNone;
    if (v > (uint64_t{1} << 60)) return kYencNone;  // no real size is this long
    v = v * 10 + static_cast<uint64_t>(p[i] - '0');
  }
  return v;
}

// The keywords after "=y<keyword>" on the line [p, p + n).
YencFields ReadYencFields(const char* p, uint32_t n, uint32_t from) {
  YencFields f;
  uint32_t i = from;
  while (i < n) {
    while (i < n && IsYencBlank(p[i])) ++i;
    const uint32_t keyStart = i;
    while (i < n && p[i] != '=' && !IsYencBlank(p[i])) ++i;
    if (i >= n || p[i] != '=') continue;
    const uint32_t keyLen = i - keyStart;
    const char* key = p + keyStart;
    ++i;
    if (keyLen == 4 && std::memcmp(key, "name", 4) == 0) {
      // The name runs to the end of the line, blanks included.
      uint32_t e = n;
      while (e > i && IsYencBlank(p[e - 1])) --e;
      f.hasName = true;
      f.name.assign(p + i, e - i > 255 ? 255 : e - i);
      break;
    }
    const uint32_t valueStart = i;
    while (i < n && !IsYencBlank(p[i])) ++i;
    const uint64_t v = YencNumber(p + valueStart, i - valueStart);
    auto is = [&](const char* word) { return keyLen == std::strlen(word) && std::memcmp(key, word, keyLen) == 0; };
    if (is("size"))
      f.size = v;
    else if (is("part"))
      f.part = v;
    else if (is("begin"))
      f.begin = v;
    else if (is("end"))
      f.end = v;
  }
  return f;
}

}  // namespace

bool IsYencLine(const char* p, uint32_t n, const char* keyword) {
  const uint32_t k = static_cast<uint32_t>(std::strlen(keyword));
  if (n < 2 + k || p[0] != '=' || p[1] != 'y' || std::memcmp(p + 2, keyword, k) != 0) return false;
  return n == 2 + k || IsYencBlank(p[2 + k]);
}

CMfcString YencLineName(const char* p, uint32_t n) {
  if (!IsYencLine(p, n, "begin")) return CMfcString();
  return ReadYencFields(p, n, 7).name;
}

MfcCodecResult DecodeYenc(const CMfcString& text, CMfcString& destination, CMfcString* name) {
  destination.clear();
  if (name) name->clear();
  const char* p = text.data();
  const uint32_t n = text.length();
  MfcCodecResult r(0);
  auto problem = [&](uint32_t at) {
    if (r.code >= 0) ++r.code;
    r.NoteError(at);
  };
  // The "=ybegin" line.
  uint32_t pos = 0;
  while (pos < n && !IsYencLine(p + pos, YencLineEnd(p, n, pos) - pos, "begin")) {
    const uint32_t next = YencAfterBreak(p, n, YencLineEnd(p, n, pos));
    if (next == pos) break;
    pos = next;
  }
  if (pos >= n) return MfcCodecResult(-1, 0);
  uint32_t e = YencLineEnd(p, n, pos);
  const YencFields head = ReadYencFields(p + pos, e - pos, 7);
  if (head.size == kYencNone) problem(pos);
  if (!head.hasName || head.name.empty()) problem(pos);
  if (name) *name = head.name;
  pos = YencAfterBreak(p, n, e);
  // A piece of a file gives its place in the file next.
  uint64_t expected = head.size;
  e = YencLineEnd(p, n, pos);
  if (pos < n && IsYencLine(p + pos, e - pos, "part")) {
    const YencFields range = ReadYencFields(p + pos, e - pos, 6);
    if (range.begin != kYencNone && range.end != kYencNone && range.begin >= 1 && range.end >= range.begin) {
      expected = range.end - range.begin + 1;
    } else {
      expected = kYencNone;
      problem(pos);
    }
    pos = YencAfterBreak(p, n, e);
  }
  // The data, never longer than the text it comes from.
  char* const d0 = new char[n + 1];  // room for c_str()'s NUL
  CMfcString out(d0, n, 0, n);
  char* d = d0;
  bool ended = false;
  YencFields tail;
  while (pos < n) {
    e = YencLineEnd(p, n, pos);
    const uint32_t len = e - pos;
    if (len >= 2 && p[pos] == '=' && p[pos + 1] == 'y') {
      if (IsYencLine(p + pos, len, "end")) {
        tail = ReadYencFields(p + pos, len, 5);
        ended = true;
        break;
      }
      if (IsYencLine(p + pos, len, "begin")) break;  // another block: this one is cut short
      if (IsYencLine(p + pos, len, "part")) {
        problem(pos);
        pos = YencAfterBreak(p, n, e);
        continue;
      }
    }
    for (uint32_t i = pos; i < e; ++i) {
      unsigned char c = static_cast<unsigned char>(p[i]);
      if (c == '=') {
        if (i + 1 >= e) {  // an escape cut by the line end
          problem(i);
          break;
        }
        c = static_cast<unsigned char>(static_cast<unsigned char>(p[++i]) - 64);
      }
      *d++ = static_cast<char>(static_cast<unsigned char>(c - 42));
    }
    pos = YencAfterBreak(p, n, e);
  }
  out.resize(static_cast<uint32_t>(d - d0));
  destination = out;
  if (!ended) return MfcCodecResult(-1, r.errorAt < pos ? r.errorAt : pos);
  const uint64_t decoded = destination.length();
  if (expected != kYencNone && expected != decoded) problem(pos);
  if (tail.size != kYencNone && tail.size != decoded) problem(pos);
  if (head.part != kYencNone && tail.part != kYencNone && head.part != tail.part) problem(pos);
  return r;
}

MfcCodecResult EncodeYenc(const CMfcString& data, CMfcString& destination, const char* fileName) {
  constexpr uint32_t kLine = 128;
  const uint32_t n = data.length();
  const auto* s = reinterpret_cast<const unsigned char*>(data.data());
  CMfcString out;
  const uint64_t room = uint64_t{n} * 2 + (uint64_t{n} / kLine + 1) * 2 + 600;
  out.reserve(room > 0xFFFF0000u ? 0xFFFF0000u : static_cast<uint32_t>(room));
  char head[64];
  int h = std::snprintf(head, sizeof head, "=ybegin line=%u size=%u name=", kLine, n);
  out.append(head, static_cast<uint32_t>(h));
  out.append(fileName ? fileName : "");
  out.append("\r\n", 2);
  char line[2 * kLine + 4];
  uint32_t w = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const unsigned char o = static_cast<unsigned char>(s[i] + 42);
    const bool edge = w == 0 || i + 1 == n || w + 1 >= kLine;
    if (o == 0 || o == '\n' || o == '\r' || o == '=' || (w == 0 && o == '.') || (edge && (o == ' ' || o == '\t'))) {
      line[w++] = '=';
      line[w++] = static_cast<char>(static_cast<unsigned char>(o + 64));
    } else {
      line[w++] = static_cast<char>(o);
    }
    if (w >= kLine || i + 1 == n) {
      line[w++] = '\r';
      line[w++] = '\n';
      out.append(line, w);
      w = 0;
    }
  }
  h = std::snprintf(head, sizeof head, "=yend size=%u\r\n", n);
  out.append(head, static_cast<uint32_t>(h));
  destination = out;
  return 0;
}

}  // namespace velmoran::mime

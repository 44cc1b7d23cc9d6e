#include "mime/uuencode.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "mime/binhex.h"
#include "mime/codec.h"
#include "mime/yenc.h"

namespace velmoran::mime {

namespace {

const char kXx[] = "+-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
const char kBinHexAlphabet[] =
    "!\"#$%&'()*+,-012345689@ABCDEFGHIJKLMNPQRSTUVXYZ[`abcdefhijklmpqr";

// Decoding value of a character, or -1. enc 0 uuencode, 1 xxencode.
struct UuTables {
  int8_t uu[256];
  int8_t xx[256];
  bool binhex[256];
  UuTables() {
    for (int c = 0; c < 256; ++c) {
      uu[c] = -1;
      xx[c] = -1;
      binhex[c] = false;
    }
    for (int c = 32; c <= 96; ++c) uu[c] = static_cast<int8_t>((c - 32) & 63);
    uu[static_cast<unsigned char>('}')] = static_cast<int8_t>(('}' - 32) & 63);
    for (int v = 0; v < 64; ++v) xx[static_cast<unsigned char>(kXx[v])] = static_cast<int8_t>(v);
    for (int v = 0; v < 64; ++v) binhex[static_cast<unsigned char>(kBinHexAlphabet[v])] = true;
  }
};
const UuTables& Tables() {
  static const UuTables t;
  return t;
}

inline int Val(int enc, unsigned char c) { return enc == 0 ? Tables().uu[c] : Tables().xx[c]; }
inline bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\0'; }
inline bool IsEol(char c) { return c == '\r' || c == '\n'; }

uint32_t LineEnd(const char* p, uint32_t n, uint32_t pos) {
  while (pos < n && !IsEol(p[pos])) ++pos;
  return pos;
}

uint32_t AfterBreak(const char* p, uint32_t n, uint32_t e) {
  if (e < n && p[e] == '\r') {
    ++e;
    if (e < n && p[e] == '\n') ++e;
  } else if (e < n && p[e] == '\n') {
    ++e;
  }
  return e;
}

bool StartsNoCase(const char* p, uint32_t n, uint32_t pos, const char* word) {
  const uint32_t w = static_cast<uint32_t>(std::strlen(word));
  if (n - pos < w) return false;
  for (uint32_t i = 0; i < w; ++i) {
    char a = p[pos + i], b = word[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

// Position just after "begin" and its separator, searched at the start of
// the text or of a line (case ignored); npos when none.
uint32_t FindBegin(const char* p, uint32_t n) {
  uint32_t pos = 0;
  while (pos < n) {
    if (n - pos >= 6 && StartsNoCase(p, n, pos, "begin") &&
        (p[pos + 5] == ' ' || p[pos + 5] == '\t' || p[pos + 5] == '\0'))
      return pos + 5;
    pos = AfterBreak(p, n, LineEnd(p, n, pos));
  }
  return CMfcString::npos;
}

// "end" (any case) at pos: 0 not an end line, 1 end of the block, 2 end
// line followed by further text.
int EndKind(const char* p, uint32_t n, uint32_t pos) {
  if (!StartsNoCase(p, n, pos, "end")) return 0;
  uint32_t i = pos + 3;
  while (i < n && (p[i] == ' ' || p[i] == '\t')) ++i;
  if (i == n) return 1;
  if (!IsEol(p[i])) return 0;
  i = AfterBreak(p, n, i);
  while (i < n && (IsBlank(p[i]) || IsEol(p[i]))) ++i;
  return i == n ? 1 : 2;
}

}  // namespace

CMfcUuencode::CMfcUuencode() { m_name[0] = '\0'; }
CMfcUuencode::~CMfcUuencode() = default;

void CMfcUuencode::SetName(const char* name) {
  if (!name) name = "";
  std::size_t n = std::strlen(name);
  if (n > 255) n = 255;
  std::memcpy(m_name, name, n);
  m_name[n] = '\0';
}

bool CMfcUuencode::Encode(bool xx) {
  const uint32_t n = m_decoded.length();
  const uint32_t nameLen = static_cast<uint32_t>(std::strlen(m_name));
  CMfcString out;
  out.reserve(nameLen + 3 * ((n + 44) / 45) + 4 * ((n + 2) / 3) + 120);
  char head[32];
  int h = std::snprintf(head, sizeof head, "begin %o ", static_cast<unsigned>(m_mode));
  out.append(head, static_cast<uint32_t>(h));
  out.append(m_name, nameLen);
  out.append("\r\n", 2);
  auto ch = [xx](uint32_t v) -> char {
    v &= 63;
    if (xx) return kXx[v];
    return v == 0 ? '`' : static_cast<char>(v + 32);
  };
  const char pad = xx ? kXx[61] : '`';
  const auto* s = reinterpret_cast<const unsigned char*>(m_decoded.data());
  uint32_t i = 0;
  char line[64];
  for (;;) {
    const uint32_t take = n - i < 45 ? n - i : 45;
    int w = 0;
    line[w++] = ch(take);
    if (take == 0) {
      out.append(line, 1);
      break;
    }
    const uint32_t end = i + take;
    for (; i + 3 <= end; i += 3) {
      line[w++] = ch(s[i] >> 2);
      line[w++] = ch(((s[i] & 3) << 4) | (s[i + 1] >> 4));
      line[w++] = ch(((s[i + 1] & 15) << 2) | (s[i + 2] >> 6));
      line[w++] = ch(s[i + 2]);
    }
    if (end - i == 2) {
      line[w++] = ch(s[i] >> 2);
      line[w++] = ch(((s[i] & 3) << 4) | (s[i + 1] >> 4));
      line[w++] = ch((s[i + 1] & 15) << 2);
      line[w++] = pad;
      i += 2;
    } else if (end - i == 1) {
      line[w++] = ch(s[i] >> 2);
      line[w++] = ch((s[i] & 3) << 4);
      line[w++] = pad;
      line[w++] = pad;
      i += 1;
    }
    line[w++] = '\r';
    line[w++] = '\n';
    out.append(line, static_cast<uint32_t>(w));
  }
  out.append("\r\nend\r\n", 7);
  m_encoded = out;
  return true;
}

int32_t CMfcUuencode::DetectEncoding() {
  const char* p = m_encoded.data();
  const uint32_t n = m_encoded.length();
  uint32_t pos = FindBegin(p, n);
  if (pos == CMfcString::npos) return 2;
  int problems = 0;
  ++pos;  // the separator
  while (pos < n && p[pos] >= '0' && p[pos] <= '9') ++pos;
  if (pos < n && IsBlank(p[pos])) ++pos;
  else ++problems;
  const uint32_t e0 = LineEnd(p, n, pos);
  if (e0 == pos || e0 - pos >= 255) ++problems;
  pos = AfterBreak(p, n, e0);
  int complete[2] = {0, 0}, errors[2] = {0, 0}, examined = 0;
  while (pos < n) {
    const uint32_t e = LineEnd(p, n, pos);
    ++examined;
    if (e == pos) {
      ++problems;
    } else if (int k = EndKind(p, n, pos)) {
      if (k == 2) ++problems;
      break;
    } else {
      for (int enc = 0; enc < 2; ++enc) {
        int count = Val(enc, static_cast<unsigned char>(p[pos]));
        if (count < 0) {
          ++errors[enc];
          continue;
        }
        bool bad = false;
        uint32_t i = pos + 1;
        int inGroup = 0;
        for (; i < e; ++i) {
          const unsigned char c = static_cast<unsigned char>(p[i]);
          if (c == '\0') continue;
          if (count > 0) {
            if (Val(enc, c) < 0) {
              bad = true;
              break;
            }
            if (++inGroup == 4) {
              inGroup = 0;
              count -= 3;
            }
          } else if (c != ' ' && c != '\t') {
            bad = true;
            break;
          }
        }
        if (bad || count > 0) ++errors[enc];
        else ++complete[enc];
      }
    }
    pos = AfterBreak(p, n, e);
    if (complete[0] + complete[1] + examined > 20 && errors[0] + errors[1] + problems > 20) break;
  }
  if (complete[0] > complete[1]) return 0;
  if (complete[1] > complete[0]) return 1;
  if (complete[0] > 0) return 2;
  if (errors[0] == 0 && errors[1] == 0 && problems == 0) return 0;
  if (errors[0] > 0 && errors[1] == 0 && problems == 0) return 1;
  return 2;
}

namespace {

// What a decode finds wrong: problems counted, whether one was fatal, and
// where the first of either lies.
struct UuProblems {
  int32_t count = 0;
  bool fatal = false;
  uint32_t first = MfcCodecResult::kNoError;

  void Problem(uint32_t at) {
    ++count;
    if (at < first) first = at;
  }
  void Fail(uint32_t at) {
    fatal = true;
    if (at < first) first = at;
  }
};

// The begin line from `pos`, just past "begin": its mode and its name go to
// `coder`; the position of the line below it.
uint32_t ReadBeginLine(const char* p, uint32_t n, uint32_t pos, bool modeOptional, bool nulIsBlank,
                       CMfcUuencode& coder, UuProblems& problems) {
  // The separator after "begin" was checked by FindBegin; more blanks may follow.
  while (pos < n && (p[pos] == ' ' || p[pos] == '\t')) ++pos;
  uint16_t mode = 0x8000;
  bool digits = false;
  while (pos < n && p[pos] >= '0' && p[pos] <= '9') {
    mode = static_cast<uint16_t>((mode << 3) + (p[pos] - '0'));
    digits = true;
    ++pos;
  }
  if (!digits && !modeOptional) problems.Problem(pos);
  if (pos < n && (p[pos] == ' ' || p[pos] == '\t' || (nulIsBlank && p[pos] == '\0'))) ++pos;
  else problems.Problem(pos);
  const uint32_t e = LineEnd(p, n, pos);
  const uint32_t len = e - pos;
  if (len == 0 || len >= 255) problems.Problem(pos);
  char name[256];
  const uint32_t keep = len > 255 ? 255 : len;
  std::memcpy(name, p + pos, keep);
  name[keep] = '\0';
  coder.SetName(name);
  if (digits) coder.SetMode(mode);
  return AfterBreak(p, n, e);
}

// One encoded line [pos, e) decoded to `d`; returns where the decoded bytes
// now end. The count its first character gives is decoded in groups of four
// characters; a line cut short of its count, or with more than blanks past
// it, leaves nothing, one with a character outside the alphabet what came
// before that character.
char* DecodeUuLine(const char* p, uint32_t pos, uint32_t e, int enc, bool nulIsBlank, char* d,
                   UuProblems& problems) {
  int count = Val(enc, static_cast<unsigned char>(p[pos]));
  if (count < 0) {
    problems.Problem(pos);
    return d;
  }
  char* const lineStart = d;
  uint32_t i = pos + 1;
  bool lineBad = false;
  while (count > 0 && !lineBad) {
    int v[4];
    int got = 0;
    while (got < 4) {
      if (i >= e) break;
      const unsigned char c = static_cast<unsigned char>(p[i++]);
      if (c == '\0') {
        if (nulIsBlank) continue;
        problems.Fail(i - 1);
        lineBad = true;
        break;
      }
      const int x = Val(enc, c);
      if (x < 0) {
        problems.Fail(i - 1);
        problems.Problem(i - 1);
        lineBad = true;
        break;
      }
      v[got++] = x;
    }
    if (lineBad) break;
    if (got < 4) {  // the line ended before its count
      problems.Fail(i);
      d = lineStart;
      lineBad = true;
      break;
    }
    const unsigned char b0 = static_cast<unsigned char>((v[0] << 2) | (v[1] >> 4));
    const unsigned char b1 = static_cast<unsigned char>((v[1] << 4) | (v[2] >> 2));
    const unsigned char b2 = static_cast<unsigned char>((v[2] << 6) | v[3]);
    *d++ = static_cast<char>(b0);
    if (count > 1) *d++ = static_cast<char>(b1);
    if (count > 2) *d++ = static_cast<char>(b2);
    count -= 3;
  }
  if (!lineBad) {
    for (; i < e; ++i) {
      if (p[i] == ' ' || p[i] == '\t' || (nulIsBlank && p[i] == '\0')) continue;
      problems.Problem(i);
      d = lineStart;
      break;
    }
  }
  return d;
}

}  // namespace

int32_t CMfcUuencode::Decode(int32_t kind, bool noBegin, bool modeOptional, bool endOptional,
                             bool nulIsBlank, bool skipEmptyLines) {
  m_decoded.clear();
  m_firstProblem = MfcCodecResult::kNoError;
  if (kind != 0 && kind != 1) {
    kind = DetectEncoding();
    if (kind == 2) return 0;
  }
  const int enc = kind;
  const char* p = m_encoded.data();
  const uint32_t n = m_encoded.length();
  const uint32_t cap = (n / 4) * 3 + 32;
  char* const d0 = new char[cap + 1];  // room for c_str()'s NUL
  CMfcString out(d0, cap, 0, cap);
  char* d = d0;
  UuProblems problems;
  uint32_t pos = 0;
  if (!noBegin) {
    pos = FindBegin(p, n);
    if (pos == CMfcString::npos) {
      m_decoded.clear();
      m_firstProblem = 0;
      return 1;
    }
    pos = ReadBeginLine(p, n, pos, modeOptional, nulIsBlank, *this, problems);
  }
  bool ended = false;
  while (pos < n) {
    const uint32_t e = LineEnd(p, n, pos);
    if (e == pos) {
      if (!skipEmptyLines) problems.Problem(pos);
      pos = AfterBreak(p, n, e);
      continue;
    }
    if (int k = EndKind(p, n, pos)) {
      if (k == 2) problems.Problem(pos);
      ended = true;
      break;
    }
    d = DecodeUuLine(p, pos, e, enc, nulIsBlank, d, problems);
    pos = AfterBreak(p, n, e);
  }
  if (!ended && !endOptional) problems.Problem(n);
  m_firstProblem = problems.first;
  out.resize(static_cast<uint32_t>(d - d0));
  m_decoded = out;
  return problems.fatal ? -1 : problems.count;
}

bool NextLine(const char* p, uint32_t n, uint32_t& pos) {
  pos = AfterBreak(p, n, LineEnd(p, n, pos));
  return pos < n;
}

bool StartsAsBinHex(const CMfcString& content) {
  static constexpr char kIntro[] = "(This file must be converted with BinHex";
  uint32_t i = 0;
  while (i < content.length() && std::strchr(" \t\r\n", content.data()[i]) != nullptr) ++i;
  const uint32_t n = sizeof kIntro - 1;
  return content.length() - i >= n && strncasecmp(content.data() + i, kIntro, n) == 0;
}

bool IsBeginLine(const char* p, uint32_t n, uint32_t& pos, int32_t& mode, CMfcString& name,
                 int32_t& kind) {
  const uint32_t e = LineEnd(p, n, pos);
  if (IsYencLine(p + pos, e - pos, "begin")) {
    mode = -1;
    name = YencLineName(p + pos, e - pos);
    kind = kSegYenc;
    pos = AfterBreak(p, n, e);
    return true;
  }
  if (StartsNoCase(p, e, pos, "(This file must be converted with BinHex")) {
    mode = -1;
    name = "binhex.$$$";
    kind = kSegBinHex;
    pos = AfterBreak(p, n, e);
    return true;
  }
  // "begin-base64" (uuencode -m) is followed as uuencode's begin line is.
  const bool base64 = e - pos >= 13 && std::memcmp(p + pos, "begin-base64", 12) == 0;
  const uint32_t word = base64 ? 12 : 5;
  if (e - pos < word + 1 || std::memcmp(p + pos, "begin", 5) != 0 || !IsBlank(p[pos + word])) return false;
  uint32_t i = pos + word;
  while (i < e && IsBlank(p[i])) ++i;
  if (i == e) return false;
  int32_t m = -1;
  uint32_t j = i;
  while (j < e && p[j] >= '0' && p[j] <= '9') ++j;
  if (j > i && j < e && IsBlank(p[j])) {
    uint32_t k = j;
    while (k < e && IsBlank(p[k])) ++k;
    if (k < e) {
      m = 0;
      for (uint32_t d = i; d < j && d < i + 10; ++d) m = m * 8 + ((p[d] - '0') & 7);
      i = k;
    }
  }
  uint32_t ne = e;
  while (ne > i && IsBlank(p[ne - 1])) --ne;
  mode = m;
  name.assign(p + i, ne - i);
  kind = base64 ? kSegBase64 : kSegUndecided;
  pos = AfterBreak(p, n, e);
  return true;
}

namespace {
// Whether the line [s, e) fits encoding enc (0 uu, 1 xx).
bool FitsEncoding(const char* p, uint32_t s, uint32_t e, int enc) {
  const int count = Val(enc, static_cast<unsigned char>(p[s]));
  if (count < 0) return false;
  const uint32_t want = count == 0 ? 1 : 1 + 4 * ((static_cast<uint32_t>(count) + 2) / 3);
  if (e - s < want) return false;
  for (uint32_t i = s + 1; i < s + want; ++i)
    if (Val(enc, static_cast<unsigned char>(p[i])) < 0) return false;
  uint32_t i = s + want;
  if (i < e && Val(enc, static_cast<unsigned char>(p[i])) >= 0) ++i;  // checksum character
  for (; i < e; ++i)
    if (!IsBlank(p[i])) return false;
  return true;
}
inline bool IsWhite(char c) { return c == '\0' || c == '\t' || c == ' ' || c == '\r' || c == '\n'; }
inline bool IsBase64Byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
}
}  // namespace

bool IsEncodedLine(const char* p, uint32_t n, uint32_t& pos, int32_t& kind) {
  const uint32_t e = LineEnd(p, n, pos);
  if (kind == kSegYenc) {  // any byte is data
    pos = AfterBreak(p, n, e);
    return true;
  }
  if (kind == kSegBase64) {
    if (e == pos) return false;
    for (uint32_t i = pos; i < e; ++i)
      if (!IsBase64Byte(p[i]) && !IsWhite(p[i])) return false;
    pos = AfterBreak(p, n, e);
    return true;
  }
  if (kind == kSegBinHex) {
    for (uint32_t i = pos; i < e; ++i) {
      const unsigned char c = static_cast<unsigned char>(p[i]);
      if (c >= 128) return false;
      if (Tables().binhex[c] || IsWhite(static_cast<char>(c))) continue;
      if (c == ':' && i == pos) continue;
      return false;
    }
    pos = AfterBreak(p, n, e);
    return true;
  }
  if (e == pos) return false;
  const bool uu = kind != kSegXxencode && FitsEncoding(p, pos, e, 0);
  const bool xx = kind != kSegUuencode && FitsEncoding(p, pos, e, 1);
  if (!uu && !xx) return false;
  if (kind == kSegUndecided && uu != xx) kind = uu ? kSegUuencode : kSegXxencode;
  pos = AfterBreak(p, n, e);
  return true;
}

bool IsEndLine(const char* p, uint32_t n, uint32_t& pos, int32_t kind) {
  const uint32_t e = LineEnd(p, n, pos);
  if (kind == kSegYenc) {
    if (!IsYencLine(p + pos, e - pos, "end")) return false;
    pos = AfterBreak(p, n, e);
    return true;
  }
  if (kind == kSegBinHex) {
    bool colon = false;
    for (uint32_t i = pos; i < e; ++i) {
      const unsigned char c = static_cast<unsigned char>(p[i]);
      if (colon) {
        if (!IsWhite(static_cast<char>(c))) return false;
      } else if (c == ':' && i > pos) {
        colon = true;
      } else if (c == ':' || (c < 128 && (Tables().binhex[c] || IsWhite(static_cast<char>(c))))) {
        continue;
      } else {
        return false;
      }
    }
    if (!colon) return false;
    pos = AfterBreak(p, n, e);
    return true;
  }
  const uint32_t word = kind == kSegBase64 ? 4 : 3;
  if (e - pos < word || std::memcmp(p + pos, kind == kSegBase64 ? "====" : "end", word) != 0) return false;
  for (uint32_t i = pos + word; i < e; ++i)
    if (!IsBlank(p[i])) return false;
  pos = AfterBreak(p, n, e);
  return true;
}

CMfcUUBodyPart::CMfcUUBodyPart(const CMfcUUBodyPart& other)
    : CMfcMessageComponent(other), m_offset(other.m_offset), m_kind(other.m_kind),
      m_mode(other.m_mode), m_fileName(other.m_fileName) {}

CMfcUUBodyPart::CMfcUUBodyPart(const CMfcString& text, int32_t offset, int32_t kind, int32_t mode,
                               const CMfcString& name, CMfcMessageComponent* parent)
    : CMfcMessageComponent(text, parent), m_offset(offset), m_kind(kind), m_mode(mode),
      m_fileName(name) {
  m_classId = kIdUUBodyPart;
}

CMfcUUBodyPart& CMfcUUBodyPart::operator=(const CMfcUUBodyPart& other) {
  if (this == &other) return *this;
  CMfcMessageComponent::operator=(other);
  m_offset = other.m_offset;
  m_kind = other.m_kind;
  m_mode = other.m_mode;
  m_fileName = other.m_fileName;
  return *this;
}

CMfcUUBodyPart* NewUUBodyPart(const CMfcString& text, CMfcMessageComponent* parent) {
  return new (std::nothrow) CMfcUUBodyPart(text, parent);
}

MfcCodecResult DecodeSegment(CMfcUUBodyPart& segment, CMfcString& out, CMfcString* name, CMfcString* resource) {
  const CMfcString& text = segment.AsString();
  out.clear();
  if (resource) resource->clear();
  if (name) segment.FileName(*name);
  MfcCodecResult r;
  switch (segment.Kind()) {
    case kSegPlain: out = text; return 0;
    case kSegBinHex: {
      CMfcString fileName, resourceFork;
      uint32_t type = 0, creator = 0;
      uint16_t flags = 0;
      r = SplitBinHex(text, fileName, type, creator, flags, out, resourceFork);
      if (r.code >= 0 && name && !fileName.empty()) *name = fileName;
      if (resource) *resource = resourceFork;
      break;
    }
    case kSegYenc: r = DecodeYenc(text, out); break;
    case kSegBase64: {
      // The lines between the begin line and the "====" line.
      uint32_t from = 0;
      NextLine(text.data(), text.length(), from);
      uint32_t to = from;
      for (uint32_t at = from; at < text.length();) {
        if (text.length() - at >= 4 && std::memcmp(text.data() + at, "====", 4) == 0) break;
        if (!NextLine(text.data(), text.length(), at)) at = text.length();
        to = at;
      }
      return DecodeBase64(CMfcString(text, from, to - from), out);
    }
    default: r = UudecodeString(text, out, segment.Kind() == kSegXxencode ? 1 : 0, 0); break;
  }
  if (r.code >= 0) return r;
  // A segment whose text was replaced may hold another encoding now.
  CMfcString other;
  const MfcCodecResult automatic = UudecodeString(text, other, 2, 0);
  if (automatic.code < 0 || other.empty()) return r;
  out = other;
  return automatic;
}

}  // namespace velmoran::mime

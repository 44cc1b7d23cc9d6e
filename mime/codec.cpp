#include "mime/codec.h"

#include <cstring>

#include "mime/charset.h"
#include "mime/uuencode.h"

namespace velmoran::mime {

namespace {

const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Marks of the decoding tables: passed over silently, or skipped and counted.
constexpr int32_t kSkipQuiet = -1;
constexpr int32_t kSkipCount = -2;

// Four tables, one per place in a group of four: the 6 bits already shifted
// to their place in the 24-bit group, or a negative mark.
struct Base64Tables {
  int32_t t[4][256];
  Base64Tables() {
    for (int k = 0; k < 4; ++k) {
      for (int c = 0; c < 256; ++c) t[k][c] = kSkipCount;
      for (int c : {'\t', '\n', '\r', ' ', '='}) t[k][c] = kSkipQuiet;
      for (int v = 0; v < 64; ++v)
        t[k][static_cast<unsigned char>(kB64[v])] = v << (18 - 6 * k);
    }
  }
};
const Base64Tables& B64Tables() {
  static const Base64Tables tables;
  return tables;
}

// An output buffer of n bytes handed to the string without clearing it
// (decoders write every byte they keep; the string is cut to that length).
char* Grow(CMfcString& s, uint32_t n) {
  char* buf = new char[static_cast<size_t>(n) + 1];  // room for c_str()'s NUL
  s = CMfcString(buf, n, 0, n);
  return buf;
}

}  // namespace

int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

MfcCodecResult EncodeBase64(const CMfcString& source, CMfcString& destination) {
  return EncodeBase64(source.data(), source.length(), destination);
}

MfcCodecResult EncodeBase64(const void* data, size_t length, CMfcString& destination) {
  if (length > 0xFFFFFFF0u) return -1;
  const auto n = static_cast<uint32_t>(length);
  const uint64_t groups = (static_cast<uint64_t>(n) + 2) / 3;
  const uint64_t size = 4 * groups + (4 * groups / 36) + 66;
  if (size > 0xFFFFFFF0u) return -1;
  CMfcString out;
  char* d = Grow(out, static_cast<uint32_t>(size));
  char* const d0 = d;
  const auto* s = static_cast<const unsigned char*>(data);
  uint32_t i = 0;
  int pos = 0;
  for (; i + 3 <= n; i += 3) {
    const uint32_t v = (uint32_t{s[i]} << 16) | (uint32_t{s[i + 1]} << 8) | s[i + 2];
    d[0] = kB64[v >> 18];
    d[1] = kB64[(v >> 12) & 63];
    d[2] = kB64[(v >> 6) & 63];
    d[3] = kB64[v & 63];
    d += 4;
    pos += 4;
    if (pos > 72) {
      *d++ = '\r';
      *d++ = '\n';
      pos = 0;
    }
  }
  if (n - i == 1) {
    const uint32_t v = uint32_t{s[i]} << 16;
    *d++ = kB64[v >> 18];
    *d++ = kB64[(v >> 12) & 63];
    *d++ = '=';
    *d++ = '=';
  } else if (n - i == 2) {
    const uint32_t v = (uint32_t{s[i]} << 16) | (uint32_t{s[i + 1]} << 8);
    *d++ = kB64[v >> 18];
    *d++ = kB64[(v >> 12) & 63];
    *d++ = kB64[(v >> 6) & 63];
    *d++ = '=';
  }
  *d++ = '\r';
  *d++ = '\n';
  out.resize(static_cast<uint32_t>(d - d0));
  destination = out;
  return 0;
}

namespace {
// Length of a base64 text without its trailing characters outside the
// alphabet (the decoder ignores them).
uint32_t Base64Span(const Base64Tables& tb, const unsigned char* s, uint32_t n) {
  while (n > 0 && tb.t[0][s[n - 1]] < 0) --n;
  return n;
}
}  // namespace

MfcCodecResult CheckBase64(const CMfcString& source) {
  const Base64Tables& tb = B64Tables();
  const auto* s = reinterpret_cast<const unsigned char*>(source.data());
  const uint32_t n = Base64Span(tb, s, source.length());
  MfcCodecResult r;
  for (uint32_t i = 0; i < n; ++i) {
    if (tb.t[0][s[i]] != kSkipCount) continue;
    ++r.code;
    r.NoteError(i);
  }
  return r;
}

MfcCodecResult DecodeBase64(const CMfcString& source, CMfcString& destination) {
  const Base64Tables& tb = B64Tables();
  const auto* s = reinterpret_cast<const unsigned char*>(source.data());
  const uint32_t n = Base64Span(tb, s, source.length());
  CMfcString out;
  char* d = Grow(out, (n / 4) * 3 + 16);  // 16 spare bytes for the 4-byte stores
  char* const d0 = d;
  MfcCodecResult result;
  uint32_t i = 0;
  uint32_t acc = 0;
  int have = 0;
  while (i < n) {
    if (have == 0) {
      // Fast path: four valid characters in a row.
      while (i + 4 <= n) {
        const int32_t a = tb.t[0][s[i]], b = tb.t[1][s[i + 1]], c = tb.t[2][s[i + 2]],
                      e = tb.t[3][s[i + 3]];
        if ((a | b | c | e) < 0) break;
        // One 4-byte store per group; the spare byte is overwritten next.
        const uint32_t v = __builtin_bswap32(static_cast<uint32_t>(a | b | c | e) << 8);
        std::memcpy(d, &v, 4);
        d += 3;
        i += 4;
      }
      if (i >= n) break;
    }
    const int32_t x = tb.t[have][s[i++]];
    if (x < 0) {
      if (x == kSkipCount) {
        ++result.code;
        result.NoteError(i - 1);
      }
      continue;
    }
    acc |= static_cast<uint32_t>(x);
    if (++have == 4) {
      *d++ = static_cast<char>(acc >> 16);
      *d++ = static_cast<char>(acc >> 8);
      *d++ = static_cast<char>(acc);
      acc = 0;
      have = 0;
    }
  }
  if (have == 3) {
    *d++ = static_cast<char>(acc >> 16);
    *d++ = static_cast<char>(acc >> 8);
  } else if (have == 2) {
    *d++ = static_cast<char>(acc >> 16);
  }
  out.resize(static_cast<uint32_t>(d - d0));
  destination = out;
  return result;
}

namespace {

// One line of a text: [begin, end) without its line end and the blanks
// around it; next is where the following line begins.
struct TextLine {
  uint32_t begin, end, next;
};

TextLine TextLineAt(const char* s, uint32_t n, uint32_t pos) {
  const void* lf = std::memchr(s + pos, '\n', n - pos);
  TextLine l{pos, lf ? static_cast<uint32_t>(static_cast<const char*>(lf) - s) : n, 0};
  l.next = lf ? l.end + 1 : n;
  while (l.end > l.begin && (s[l.end - 1] == '\r' || s[l.end - 1] == ' ' || s[l.end - 1] == '\t')) --l.end;
  while (l.begin < l.end && (s[l.begin] == ' ' || s[l.begin] == '\t')) ++l.begin;
  return l;
}

// The length of a line of base64 characters ("=" only as padding at its
// end), or -1 when it holds anything else.
int64_t Base64LineChars(const Base64Tables& tb, const char* s, const TextLine& l) {
  uint32_t e = l.end;
  for (int pad = 0; pad < 2 && e > l.begin && s[e - 1] == '='; ++pad) --e;
  for (uint32_t i = l.begin; i < e; ++i)
    if (tb.t[0][static_cast<unsigned char>(s[i])] < 0) return -1;
  return l.end - l.begin;
}

// Walks the lines of a base64 text as DecodeBase64Lines reads them: `keep`
// gets each line kept; the result counts the lines left out.
template <class Keep>
MfcCodecResult WalkBase64Lines(const CMfcString& source, Keep&& keep) {
  const Base64Tables& tb = B64Tables();
  const char* s = source.data();
  const uint32_t n = source.length();
  // Where the last line holding anything begins: it may end short.
  uint32_t last = n;
  for (uint32_t pos = 0; pos < n;) {
    const TextLine l = TextLineAt(s, n, pos);
    if (l.end > l.begin) last = l.begin;
    pos = l.next;
  }
  MfcCodecResult result;
  for (uint32_t pos = 0; pos < n;) {
    const TextLine l = TextLineAt(s, n, pos);
    pos = l.next;
    if (l.end == l.begin) continue;
    const int64_t chars = Base64LineChars(tb, s, l);
    if (chars < 0 || (chars % 4 != 0 && l.begin != last)) {
      ++result.code;
      result.NoteError(l.begin);
      continue;
    }
    keep(s + l.begin, l.end - l.begin);
  }
  return result;
}

}  // namespace

MfcCodecResult CheckBase64Lines(const CMfcString& source) {
  return WalkBase64Lines(source, [](const char*, uint32_t) {});
}

MfcCodecResult DecodeBase64Lines(const CMfcString& source, CMfcString& destination) {
  CMfcString kept;
  kept.reserve(source.length());
  const MfcCodecResult result = WalkBase64Lines(source, [&](const char* line, uint32_t n) { kept.append(line, n); });
  DecodeBase64(kept, destination);
  return result;
}

namespace {

// One pass of the quoted-printable encoder; with out == nullptr it only
// counts the bytes it would write.
uint64_t QpEncodePass(const unsigned char* s, uint32_t n, char* out) {
  static const char kHex[] = "0123456789ABCDEF";
  uint64_t w = 0;
  auto put = [&](char c) {
    if (out) out[w] = c;
    ++w;
  };
  auto hex = [&](unsigned char c) {
    put('=');
    put(kHex[c >> 4]);
    put(kHex[c & 15]);
  };
  uint32_t line = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const unsigned char c = s[i];
    if (line == 0 && c == '.') {
      hex(c);
      line = 3;
    } else if (line == 0 && c == 'F' && n - i >= 5 && std::memcmp(s + i + 1, "rom ", 4) == 0) {
      hex(c);
      line = 3;
    } else if (c == '\r' && i + 1 < n && s[i + 1] == '\n') {
      put('\r');
      put('\n');
      ++i;
      line = 0;
      continue;
    } else if (c == ' ') {
      const bool last = i + 1 == n;
      const bool beforeBreak = i + 2 < n && s[i + 1] == '\r' && s[i + 2] == '\n';
      if (last || beforeBreak) {
        hex(c);
        line += 3;
      } else {
        put(' ');
        line += 1;
      }
    } else if ((c >= 33 && c <= 60) || (c >= 62 && c <= 126)) {
      put(static_cast<char>(c));
      line += 1;
    } else {
      hex(c);
      line += 3;
    }
    if (line >= 73 && !(i + 2 < n && s[i + 1] == '\r' && s[i + 2] == '\n')) {
      put('=');
      put('\r');
      put('\n');
      line = 0;
    }
  }
  return w;
}

MfcCodecResult QpDecode(const CMfcString& source, CMfcString& destination, bool qWord) {
  const char* s = source.data();
  uint32_t n = source.length();
  if (const void* z = std::memchr(s, '\0', n)) n = static_cast<uint32_t>(static_cast<const char*>(z) - s);
  if (n == 0) {
    destination.clear();
    return 0;
  }
  const uint64_t cap = 2ull * n;
  if (cap > 0xFFFFFFF0u) return MfcCodecResult(-2, 0);
  CMfcString out;
  char* d = Grow(out, static_cast<uint32_t>(cap));
  char* const d0 = d;
  MfcCodecResult result;
  auto mark = [&](int32_t code, uint32_t at) {
    result.code = code;
    result.NoteError(at);
  };
  uint32_t pos = 0;
  while (pos < n) {
    const void* lf = std::memchr(s + pos, '\n', n - pos);
    const uint32_t next = lf ? static_cast<uint32_t>(static_cast<const char*>(lf) - s) + 1 : n;
    const bool endedWithLf = lf != nullptr;
    uint32_t e = endedWithLf ? next - 1 : next;
    if (endedWithLf && e > pos && s[e - 1] == '\r') --e;
    // Only blanks and tabs before the line end are transport padding.
    while (e > pos && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
    bool soft = false;
    uint32_t i = pos;
    while (i < e) {
      const unsigned char c = static_cast<unsigned char>(s[i]);
      if (c != '=') {
        *d++ = (qWord && c == '_') ? ' ' : static_cast<char>(c);
        ++i;
        continue;
      }
      if (i + 1 == e) {  // "=" ends the line: soft break
        soft = true;
        ++i;
        break;
      }
      if (i + 2 == e && s[i + 1] == '=') {  // "==" ends the line
        *d++ = '=';
        soft = true;
        mark(1, i);
        i += 2;
        break;
      }
      if (i + 2 >= e) {
        mark(-1, i);  // "=" and a single character
        ++i;
        continue;
      }
      const unsigned char h1 = static_cast<unsigned char>(s[i + 1]);
      const unsigned char h2 = static_cast<unsigned char>(s[i + 2]);
      int v1 = HexValue(h1), v2 = HexValue(h2);
      if (v1 < 0 || v2 < 0) {
        mark(-1, i);
        if (v1 < 0) v1 = h1 & 0x7F;
        if (v2 < 0) v2 = h2 & 0x7F;
      }
      *d++ = static_cast<char>((v1 * 16 + v2) & 0xFF);
      i += 3;
    }
    if (endedWithLf && !soft) {
      *d++ = '\r';
      *d++ = '\n';
    }
    pos = next;
  }
  out.resize(static_cast<uint32_t>(d - d0));
  destination = out;
  return result;
}

}  // namespace

MfcCodecResult EncodeQuotedPrintable(const CMfcString& source, CMfcString& destination) {
  const auto* s = reinterpret_cast<const unsigned char*>(source.data());
  const uint64_t size = QpEncodePass(s, source.length(), nullptr) + 64;
  if (size > 0xFFFFFFF0u) return -1;
  CMfcString out;
  char* d = Grow(out, static_cast<uint32_t>(size));
  const uint64_t w = QpEncodePass(s, source.length(), d);
  out.resize(static_cast<uint32_t>(w));
  destination = out;
  return 0;
}

MfcCodecResult DecodeQuotedPrintable(const CMfcString& source, CMfcString& destination) {
  return QpDecode(source, destination, false);
}

MfcCodecResult DecodeQuotedPrintableBody(const CMfcString& source, CMfcString& destination, bool text) {
  if (text) return QpDecode(source, destination, false);
  uint32_t n = source.length();
  if (const void* z = std::memchr(source.data(), '\0', n))
    n = static_cast<uint32_t>(static_cast<const char*>(z) - source.data());
  if (n > 0 && source[n - 1] == '\n') --n;
  if (n > 0 && source[n - 1] == '\r') --n;
  return QpDecode(CMfcString(source, 0, n), destination, false);
}

MfcCodecResult EncodeQuotedPrintableBody(const CMfcString& source, CMfcString& destination, bool text) {
  const MfcCodecResult r = EncodeQuotedPrintable(source, destination);
  const uint32_t n = source.length();
  if (r.code == 0 && !text && n >= 2 && source[n - 2] == '\r' && source[n - 1] == '\n') destination.append("=", 1);
  return r;
}

MfcCodecResult DecodeQEncodedWord(const CMfcString& source, CMfcString& destination) {
  return QpDecode(source, destination, true);
}

MfcCodecResult DecodeMimeWord(const CMfcString& word, CMfcString& destination,
                              bool skipCharsetCheck) {
  const uint32_t start = word.find("=?");
  if (start == CMfcString::npos) {
    destination = word;
    return 0;
  }
  const uint32_t csStart = start + 2;
  const uint32_t q = word.find('?', csStart);
  if (q == CMfcString::npos) return MfcCodecResult(-1, start);
  if (!skipCharsetCheck) {
    CMfcString cs(word, csStart, q - csStart);
    if (CharsetIdByName(cs.c_str(), -1) < 0) return MfcCodecResult(-2, csStart);
  }
  CMfcString rest(word, q + 1);
  const uint32_t close = rest.find("?=");
  if (close != CMfcString::npos) rest.erase(close, 2);
  destination = rest;
  if (rest.length() >= 2 && rest[1] == '?') {
    const char letter = rest[0];
    CMfcString payload(rest, 2);
    MfcCodecResult r(-1);
    if (letter == 'B' || letter == 'b') r = DecodeBase64(payload, destination);
    else if (letter == 'Q' || letter == 'q') r = DecodeQEncodedWord(payload, destination);
    else return MfcCodecResult(-1, q + 1);
    // Offsets of the payload back into the word (past the removed "?=" too).
    if (r.HasError()) {
      uint32_t at = r.errorAt + 2;
      if (close != CMfcString::npos && at >= close) at += 2;
      r.errorAt = q + 1 + at;
    }
    return r;
  }
  return MfcCodecResult(-1, q + 1);
}

MfcCodecResult ToCrLf(const CMfcString& source, CMfcString& destination) {
  const char* s = source.data();
  const uint32_t n = source.length();
  uint64_t size = n;
  for (uint32_t i = 0; i < n; ++i) {
    if (s[i] == '\r') {
      if (i + 1 < n && s[i + 1] == '\n') ++i;
      else ++size;
    } else if (s[i] == '\n') {
      ++size;
    }
  }
  if (size > 0xFFFFFFF0u) return -1;
  CMfcString out;
  char* d = Grow(out, static_cast<uint32_t>(size));
  for (uint32_t i = 0; i < n; ++i) {
    if (s[i] == '\r' || s[i] == '\n') {
      if (s[i] == '\r' && i + 1 < n && s[i + 1] == '\n') ++i;
      *d++ = '\r';
      *d++ = '\n';
    } else {
      *d++ = s[i];
    }
  }
  destination = out;
  return 0;
}

MfcCodecResult ConvertToCrLf(const CMfcString& source, CMfcString& destination) {
  return ToCrLf(source, destination);
}

namespace {
MfcCodecResult ToSingle(const CMfcString& source, CMfcString& destination, char eol) {
  const char* s = source.data();
  const uint32_t n = source.length();
  CMfcString out;
  char* d = Grow(out, n);
  char* const d0 = d;
  for (uint32_t i = 0; i < n; ++i) {
    if (s[i] == '\r' || s[i] == '\n') {
      if (s[i] == '\r' && i + 1 < n && s[i + 1] == '\n') ++i;
      *d++ = eol;
    } else {
      *d++ = s[i];
    }
  }
  out.resize(static_cast<uint32_t>(d - d0));
  destination = out;
  return 0;
}
}  // namespace

MfcCodecResult ToLf(const CMfcString& source, CMfcString& destination) {
  return ToSingle(source, destination, '\n');
}
MfcCodecResult ToCr(const CMfcString& source, CMfcString& destination) {
  return ToSingle(source, destination, '\r');
}

MfcCodecResult UuencodeString(const CMfcString& data, CMfcString& destination,
                              const char* fileName, int32_t option) {
  CMfcUuencode uu;
  uu.SetName(fileName ? fileName : "");
  uu.SetDecoded(data);
  if (!uu.Encode(option != 0)) return -1;
  destination = uu.Encoded();
  return 0;
}

MfcCodecResult UudecodeString(const CMfcString& text, CMfcString& destination,
                              int32_t option1, int32_t option2) {
  CMfcUuencode uu;
  uu.SetEncoded(text);
  const int32_t r = uu.Decode(option1, option2 != 0, true, true, true, true);
  destination = uu.Decoded();
  return MfcCodecResult(r, uu.FirstProblemAt());
}

}  // namespace velmoran::mime

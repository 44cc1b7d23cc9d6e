#include "mime/binhex.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace velmoran::mime {

namespace {

const char kAlphabet[] = "!\"#$%&'()*+,-012345689@ABCDEFGHIJKLMNPQRSTUVXYZ[`abcdefhijklmpqr";
constexpr unsigned char kRun = 0x90;

struct HqxTable {
  int8_t v[256];
  HqxTable() {
    for (int c = 0; c < 256; ++c) v[c] = -1;
    for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  }
};
const HqxTable& Table() {
  static const HqxTable t;
  return t;
}

uint32_t Be32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
void PutBe32(std::vector<unsigned char>& v, uint32_t x) {
  v.push_back(static_cast<unsigned char>(x >> 24));
  v.push_back(static_cast<unsigned char>(x >> 16));
  v.push_back(static_cast<unsigned char>(x >> 8));
  v.push_back(static_cast<unsigned char>(x));
}
void PutCrc(std::vector<unsigned char>& v, const unsigned char* data, uint32_t n) {
  const uint16_t crc = BinHexCrc(data, n);
  v.push_back(static_cast<unsigned char>(crc >> 8));
  v.push_back(static_cast<unsigned char>(crc));
}

}  // namespace

uint16_t BinHexCrc(const unsigned char* data, uint32_t n, uint16_t crc) {
  for (uint32_t i = 0; i < n; ++i) {
    crc ^= static_cast<uint16_t>(data[i] << 8);
    for (int b = 0; b < 8; ++b)
      crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
  }
  return crc;
}

uint64_t BinHexStreamLimit(uint32_t textLength) {
  return std::min(kBinHexMaxStream, std::max(kBinHexExpansionFloor, kBinHexMaxExpansion * textLength));
}

namespace {

// Where the data starts: after the first ":" that begins a line; npos when
// there is none.
uint32_t BinHexDataStart(const unsigned char* p, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    if (p[i] == ':' && (i == 0 || p[i - 1] == '\r' || p[i - 1] == '\n')) return i + 1;
  }
  return CMfcString::npos;
}

// The characters from `pos` to the closing ":" as the bytes their six bits
// make; characters outside the alphabet but blanks are counted in `skipped`.
std::vector<unsigned char> UnpackSixBits(const unsigned char* p, uint32_t n, uint32_t pos, MfcCodecResult& skipped) {
  const HqxTable& t = Table();
  std::vector<unsigned char> raw;
  raw.reserve(((n - pos) / 4) * 3 + 16);
  uint32_t acc = 0;
  int have = 0;
  for (uint32_t i = pos; i < n; ++i) {
    const unsigned char c = p[i];
    if (c == ':') break;
    const int v = t.v[c];
    if (v < 0) {
      if (!(c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ')) {
        ++skipped.code;
        skipped.NoteError(i);
      }
      continue;
    }
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (++have == 4) {
      raw.push_back(static_cast<unsigned char>(acc >> 16));
      raw.push_back(static_cast<unsigned char>(acc >> 8));
      raw.push_back(static_cast<unsigned char>(acc));
      acc = 0;
      have = 0;
    }
  }
  if (have == 3) {
    acc <<= 6;
    raw.push_back(static_cast<unsigned char>(acc >> 16));
    raw.push_back(static_cast<unsigned char>(acc >> 8));
  } else if (have == 2) {
    acc <<= 12;
    raw.push_back(static_cast<unsigned char>(acc >> 16));
  }
  return raw;
}

// Size of the stream once its runs are expanded, worked out before writing
// it.
uint64_t ExpandedSize(const std::vector<unsigned char>& raw) {
  uint64_t size = 0;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == kRun && i + 1 < raw.size()) {
      const unsigned c = raw[i + 1];
      size += c == 0 ? 1 : (c > 1 ? c - 1 : 0);
      ++i;
    } else {
      ++size;
    }
  }
  return size;
}

// The stream with its runs expanded into `d`, `w` bytes of at most `size`:
// 0, -3 when a run has no byte before it to repeat, -4 when the runs pass
// `size`.
int32_t ExpandRuns(const std::vector<unsigned char>& raw, unsigned char* d, uint64_t size, uint64_t& w) {
  w = 0;
  int last = -1;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == kRun && i + 1 < raw.size()) {
      const unsigned c = raw[++i];
      if (c == 0) {
        if (w >= size) return -4;
        d[w++] = kRun;
        last = kRun;
      } else if (c > 1) {
        if (last < 0) return -3;
        if (w + (c - 1) > size) return -4;
        std::memset(d + w, last, c - 1);
        w += c - 1;
      }
    } else {
      if (w >= size) return -4;
      d[w++] = raw[i];
      last = raw[i];
    }
  }
  return 0;
}

// The data fork of a whole stream: d bytes from offset n + 22, as far as the
// stream holds them; nothing when its header is cut short.
void TakeDataFork(const CMfcString& stream, CMfcString& destination) {
  const uint32_t len = stream.length();
  const auto* s = reinterpret_cast<const unsigned char*>(stream.data());
  if (len < 1) return;
  const uint32_t nl = s[0];
  if (len < nl + 22u) return;
  const uint32_t dl = Be32(s + nl + 12);
  uint32_t avail = len - (nl + 22);
  destination.assign(stream, nl + 22, dl < avail ? dl : avail);
}

}  // namespace

MfcCodecResult DecodeBinHex(const CMfcString& text, CMfcString& destination, bool wholeStream) {
  destination.clear();
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const uint32_t n = text.length();
  const uint32_t pos = BinHexDataStart(p, n);
  if (pos == CMfcString::npos) return MfcCodecResult(-1, 0);
  MfcCodecResult skipped;
  const std::vector<unsigned char> raw = UnpackSixBits(p, n, pos, skipped);
  const MfcCodecResult runFirst(-3, pos);
  if (raw.size() >= 2 && raw[0] == kRun && raw[1] != 0) return runFirst;
  const uint64_t size = ExpandedSize(raw);
  if (size > BinHexStreamLimit(n)) return MfcCodecResult(-2, pos);
  char* const buf = new char[size + 1];  // room for c_str()'s NUL
  CMfcString out(buf, static_cast<uint32_t>(size), 0, static_cast<uint32_t>(size));
  uint64_t w = 0;
  if (const int32_t code = ExpandRuns(raw, reinterpret_cast<unsigned char*>(buf), size, w); code != 0)
    return MfcCodecResult(code, pos);
  out.resize(static_cast<uint32_t>(w));
  if (wholeStream) {
    destination = out;
    return skipped;
  }
  TakeDataFork(out, destination);
  return skipped;
}

MfcCodecResult SplitBinHex(const CMfcString& text, CMfcString& name, uint32_t& fileType,
                           uint32_t& creator, uint16_t& flags, CMfcString& dataFork,
                           CMfcString& resourceFork) {
  name.clear();
  dataFork.clear();
  resourceFork.clear();
  fileType = creator = 0;
  flags = 0;
  CMfcString stream;
  const MfcCodecResult r = DecodeBinHex(text, stream, true);
  if (r < 0) return r;
  const uint32_t len = stream.length();
  const auto* s = reinterpret_cast<const unsigned char*>(stream.data());
  const MfcCodecResult tooShort(-10, 0);
  if (len <= 25) return tooShort;
  const uint64_t nl = s[0];
  if (len < nl + 26) return tooShort;
  const uint64_t dl = Be32(s + nl + 12);
  const uint64_t rl = Be32(s + nl + 16);
  name.assign(stream, 1, static_cast<uint32_t>(nl));
  fileType = Be32(s + nl + 2);
  creator = Be32(s + nl + 6);
  flags = static_cast<uint16_t>((s[nl + 10] << 8) | s[nl + 11]);
  if (len >= nl + dl + 26) dataFork.assign(stream, static_cast<uint32_t>(nl + 22), static_cast<uint32_t>(dl));
  // A resource fork cut short is given as far as the stream holds it, so
  // that none of what it carries goes unseen.
  if (len > nl + dl + 24) {
    const uint64_t held = len - (nl + dl + 24);
    resourceFork.assign(stream, static_cast<uint32_t>(nl + 24 + dl), static_cast<uint32_t>(rl < held ? rl : held));
  }
  if (len < nl + dl + 26) {
    resourceFork.clear();
    name.clear();
    fileType = creator = 0;
    flags = 0;
    return tooShort;
  }
  return r;
}

MfcCodecResult RewriteBinHex(const CMfcString& newData, CMfcString& destination,
                             const CMfcString& oldText) {
  CMfcString old;
  const MfcCodecResult decoded = DecodeBinHex(oldText, old, true);
  if (decoded < 0) return MfcCodecResult(-1, decoded.errorAt);
  const auto* s = reinterpret_cast<const unsigned char*>(old.data());
  const uint64_t len = old.length();
  if (len < 1 || len < uint64_t{s[0]} + 20) return MfcCodecResult(-1, 0);
  const uint64_t nl = s[0];
  const uint64_t dl = Be32(s + nl + 12);
  const uint64_t rl = Be32(s + nl + 16);
  std::vector<unsigned char> st;
  // The old resource fork length is outside input: reserve only what the old
  // stream can really supply.
  st.reserve(static_cast<size_t>(nl + 26 + newData.length() + (rl < len ? rl : len) + 4));
  st.insert(st.end(), s, s + nl + 12);
  PutBe32(st, newData.length());
  PutBe32(st, static_cast<uint32_t>(rl));
  if (len > nl + 20) {
    PutCrc(st, st.data(), static_cast<uint32_t>(nl + 20));
    const auto* nd = reinterpret_cast<const unsigned char*>(newData.data());
    const size_t dataAt = st.size();
    st.insert(st.end(), nd, nd + newData.length());
    PutCrc(st, st.data() + dataAt, newData.length());
    // The old resource fork with its CRC, as far as the old stream holds it.
    const uint64_t from = nl + 24 + dl;
    if (from < len) {
      const uint64_t take = (rl + 2 < len - from) ? rl + 2 : len - from;
      st.insert(st.end(), s + from, s + from + take);
    }
  }
  // Run-length compression.
  std::vector<unsigned char> rle;
  rle.reserve(st.size() + st.size() / 8 + 16);
  for (size_t i = 0; i < st.size();) {
    const unsigned char b = st[i];
    size_t run = 1;
    while (i + run < st.size() && st[i + run] == b && run < 255) ++run;
    rle.push_back(b);
    if (b == kRun) rle.push_back(0);
    if (run >= 3) {
      rle.push_back(kRun);
      rle.push_back(static_cast<unsigned char>(run));
      i += run;
    } else {
      ++i;
    }
  }
  // Text form: 64 characters a line counted from the ":".
  CMfcString out;
  out.reserve(static_cast<uint32_t>(rle.size() * 4 / 3 + rle.size() / 32 + 80));
  out.append("(This file must be converted with BinHex 4.0)\r\n");
  out.append(":");
  uint32_t col = 1;
  auto put = [&](char c) {
    out.append(1, c);
    if (++col == 64) {
      out.append("\r\n", 2);
      col = 0;
    }
  };
  size_t i = 0;
  for (; i + 3 <= rle.size(); i += 3) {
    const uint32_t v = (uint32_t{rle[i]} << 16) | (uint32_t{rle[i + 1]} << 8) | rle[i + 2];
    put(kAlphabet[v >> 18]);
    put(kAlphabet[(v >> 12) & 63]);
    put(kAlphabet[(v >> 6) & 63]);
    put(kAlphabet[v & 63]);
  }
  if (rle.size() - i == 2) {
    const uint32_t v = (uint32_t{rle[i]} << 16) | (uint32_t{rle[i + 1]} << 8);
    put(kAlphabet[v >> 18]);
    put(kAlphabet[(v >> 12) & 63]);
    put(kAlphabet[(v >> 6) & 63]);
  } else if (rle.size() - i == 1) {
    const uint32_t v = uint32_t{rle[i]} << 16;
    put(kAlphabet[v >> 18]);
    put(kAlphabet[(v >> 12) & 63]);
  }
  out.append(":\r\n\r\n");
  destination = out;
  return 0;
}

}  // namespace velmoran::mime

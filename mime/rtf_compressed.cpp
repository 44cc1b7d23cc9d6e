#include "mime/rtf_compressed.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

#include "platform/bytes.h"

namespace velmoran::mime {
namespace {

// The ring's initial contents, the same for every stream.
constexpr char kDictionary[] =
    "{\\rtf1\\ansi\\mac\\deff0\\deftab720{\\fonttbl;}{\\f0\\fnil \\froman \\fswiss \\fmodern "
    "\\fscript \\fdecor MS Sans SerifSymbolArialTimes New RomanCourier{\\colortbl\\red0\\green0"
    "\\blue0\r\n\\par \\pard\\plain\\f0\\fs20\\b\\i\\u\\tab\\tx";
constexpr uint32_t kDictionarySize = sizeof kDictionary - 1;
static_assert(kDictionarySize == 207);

constexpr uint32_t kRingSize = 4096;
constexpr uint32_t kRingMask = kRingSize - 1;
constexpr uint32_t kMaxRun = 17;
// How far behind the newest indexed position the compressor's index reaches.
constexpr uint32_t kIndexWindow = 4094;
// Whatever the header says, the text may run this far past the raw size.
constexpr uint64_t kRawSizeSlack = 20;
// The most text one byte of compressed data yields: a control byte and eight
// references of 17 bytes each make 136 bytes from 17.
constexpr uint64_t kMaxExpansion = 8;

// Appends the reference word (ring offset, run length) big-endian.
void PutReference(std::vector<uint8_t>& out, uint32_t position, uint32_t run) {
  const uint32_t word = ((position & kRingMask) << 4) | (run - 2);
  out.push_back(static_cast<uint8_t>(word >> 8));
  out.push_back(static_cast<uint8_t>(word));
}

// Positions of the compressor's buffer by their first two bytes, oldest
// first per pair; the window never holds more than kIndexWindow positions,
// so their links live in a ring.
class PairIndex {
 public:
  explicit PairIndex(const uint8_t* buffer) : m_buffer(buffer), m_oldest(1u << 16, kNone), m_newest(1u << 16, kNone) {}

  uint32_t Key(uint32_t position) const { return uint32_t{m_buffer[position]} << 8 | m_buffer[position + 1]; }

  // Adds `position`; from kIndexWindow on, the position that far behind
  // (always the oldest indexed one) goes first.
  void Add(uint32_t position) {
    if (position >= kIndexWindow) RemoveOldest(Key(position - kIndexWindow));
    const uint32_t key = Key(position);
    if (m_newest[key] == kNone)
      m_oldest[key] = position;
    else
      m_next[m_newest[key] & kRingMask] = position;
    m_newest[key] = position;
  }

  // The oldest position that starts with the two bytes at `position`, and
  // the one after a given one; kNone past the newest.
  uint32_t First(uint32_t key) const { return m_oldest[key]; }
  uint32_t Next(uint32_t key, uint32_t position) const {
    return position == m_newest[key] ? kNone : m_next[position & kRingMask];
  }

  static constexpr uint32_t kNone = 0xFFFFFFFFu;

 private:
  void RemoveOldest(uint32_t key) {
    if (m_oldest[key] == m_newest[key])
      m_oldest[key] = m_newest[key] = kNone;
    else
      m_oldest[key] = m_next[m_oldest[key] & kRingMask];
  }

  const uint8_t* m_buffer;
  std::vector<uint32_t> m_oldest;
  std::vector<uint32_t> m_newest;
  std::array<uint32_t, kRingSize> m_next{};
};

// Decodes LZ data into `out`, stopping at `limit` bytes of text; the ring
// starts as the dictionary followed by zeros. Returns the text's length.
uint32_t DecodeLz(const uint8_t* in, uint32_t inLength, char* out, uint32_t limit) {
  std::array<uint8_t, kRingSize> ring{};
  std::memcpy(ring.data(), kDictionary, kDictionarySize);
  uint32_t write = kDictionarySize;
  uint32_t produced = 0;
  uint32_t at = 0;
  while (at < inLength && produced < limit) {
    const uint8_t control = in[at++];
    for (int bit = 0; bit < 8 && at < inLength && produced < limit; ++bit) {
      if (!(control & (1u << bit))) {
        const uint8_t b = in[at++];
        out[produced++] = static_cast<char>(b);
        ring[write] = b;
        write = (write + 1) & kRingMask;
        continue;
      }
      if (inLength - at < 2) return produced;
      const uint32_t word = uint32_t{in[at]} << 8 | in[at + 1];
      at += 2;
      uint32_t offset = word >> 4;
      const uint32_t run = (word & 0xF) + 2;
      // The end marker ends the data only as its last reference.
      if (offset == write && run == 2 && at == inLength) return produced;
      for (uint32_t i = 0; i < run && produced < limit; ++i) {
        const uint8_t b = ring[offset];
        out[produced++] = static_cast<char>(b);
        ring[write] = b;
        offset = (offset + 1) & kRingMask;
        write = (write + 1) & kRingMask;
      }
    }
  }
  return produced;
}

CMfcString DecodeCompressed(const uint8_t* in, uint32_t inLength, uint32_t rawSize) {
  const uint64_t limit =
      std::min({uint64_t{rawSize} + kRawSizeSlack, uint64_t{kMaxRtfTextSize}, uint64_t{inLength} * kMaxExpansion});
  // One byte more for the zero a short text gets.
  const uint32_t capacity = static_cast<uint32_t>(limit) + 1;
  char* out = new (std::nothrow) char[capacity];
  if (!out) return CMfcString();
  uint32_t length = DecodeLz(in, inLength, out, static_cast<uint32_t>(limit));
  if (length < std::min(rawSize, kMaxRtfTextSize)) out[length++] = '\0';
  return CMfcString(out, capacity, 0, length);
}

}  // namespace

uint32_t RtfCompressedCrc(const uint8_t* data, size_t length) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t crc = 0;
  for (size_t i = 0; i < length; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

CMfcString DecompressRtf(const uint8_t* data, size_t length, bool& wasCompressed) {
  wasCompressed = false;
  if (length < kRtfHeaderSize) return CMfcString();
  const uint32_t compressedSize = plat::LoadU32le(data);
  const uint32_t rawSize = plat::LoadU32le(data + 4);
  const uint32_t type = plat::LoadU32le(data + 8);
  const uint32_t crc = plat::LoadU32le(data + 12);
  wasCompressed = type == kRtfTypeCompressed;
  if (length < uint64_t{compressedSize} + 4 || compressedSize < 12) return CMfcString();
  if (type != kRtfTypeCompressed && type != kRtfTypeUncompressed) return CMfcString();
  const uint8_t* body = data + kRtfHeaderSize;
  const uint32_t bodyLength = compressedSize - 12;
  const uint32_t actual = RtfCompressedCrc(body, bodyLength);
  if (type == kRtfTypeUncompressed) {
    if (crc != actual && crc != 0) return CMfcString();
    const size_t stored = std::min<size_t>(length - kRtfHeaderSize, kMaxRtfTextSize);
    return CMfcString(reinterpret_cast<const char*>(body), static_cast<uint32_t>(stored));
  }
  if (crc != actual) return CMfcString();
  return DecodeCompressed(body, bodyLength, rawSize);
}

uint32_t CompressRtf(const uint8_t* text, uint32_t length, std::vector<uint8_t>& out) {
  std::vector<uint8_t> buffer(size_t{kDictionarySize} + length);
  std::memcpy(buffer.data(), kDictionary, kDictionarySize);
  if (length) std::memcpy(buffer.data() + kDictionarySize, text, length);
  const uint8_t* b = buffer.data();
  const uint32_t end = static_cast<uint32_t>(buffer.size());

  out.clear();
  out.reserve(size_t{length} / 8 + length + 15);
  size_t control = 0;
  uint32_t items = 8;
  auto startItem = [&](bool reference) {
    if (items == 8) {
      control = out.size();
      out.push_back(0);
      items = 0;
    }
    if (reference) out[control] |= static_cast<uint8_t>(1u << items);
    ++items;
  };

  PairIndex index(b);
  for (uint32_t p = 0; p + 1 < kDictionarySize; ++p) index.Add(p);

  uint32_t at = kDictionarySize;
  while (at < end) {
    // The longest run behind `at`, the oldest on equal lengths; a run never
    // reaches `at` itself nor the end of the text.
    uint32_t best = 1;
    uint32_t bestPosition = 0;
    if (end - at >= 2) {
      const uint32_t most = std::min(kMaxRun, end - at);
      const uint32_t key = index.Key(at);
      for (uint32_t q = index.First(key); q != PairIndex::kNone; q = index.Next(key, q)) {
        const uint32_t reach = std::min(most, at - q);
        // Newer positions reach no further than this one.
        if (reach <= best) break;
        if (b[q + best] != b[at + best]) continue;
        uint32_t run = 2;
        while (run < reach && b[q + run] == b[at + run]) ++run;
        if (run > best) {
          best = run;
          bestPosition = q;
          if (best == most) break;
        }
      }
    }
    const uint32_t run = best >= 2 ? best : 1;
    startItem(run >= 2);
    if (run >= 2)
      PutReference(out, bestPosition, run);
    else
      out.push_back(b[at]);
    for (uint32_t p = at - 1; p + 1 < at + run; ++p) index.Add(p);
    at += run;
  }
  startItem(true);
  PutReference(out, end, 2);
  return static_cast<uint32_t>(out.size());
}

CMfcString PackRtf(const CMfcString& rtf, bool compress) {
  const auto* text = reinterpret_cast<const uint8_t*>(rtf.data());
  std::vector<uint8_t> compressed;
  const uint8_t* body = text;
  uint32_t bodyLength = rtf.length();
  if (compress) {
    bodyLength = CompressRtf(text, rtf.length(), compressed);
    body = compressed.data();
  }
  uint8_t header[kRtfHeaderSize];
  plat::StoreU32le(header, bodyLength + 12);
  plat::StoreU32le(header + 4, rtf.length());
  plat::StoreU32le(header + 8, compress ? kRtfTypeCompressed : kRtfTypeUncompressed);
  plat::StoreU32le(header + 12, RtfCompressedCrc(body, bodyLength));
  CMfcString stream;
  stream.reserve(kRtfHeaderSize + bodyLength);
  stream.append(reinterpret_cast<const char*>(header), kRtfHeaderSize);
  stream.append(reinterpret_cast<const char*>(body), bodyLength);
  return stream;
}

}  // namespace velmoran::mime

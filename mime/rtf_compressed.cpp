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

// Positions of the compressor's buffer by a hash of their first `Width`
// bytes, oldest first per hash. The window holds at most kIndexWindow
// positions, all behind the one being matched, so a position is kept as its
// slot in a 4096-slot ring and the links live in that ring.
template <uint32_t Width>
class PrefixIndex {
 public:
  PrefixIndex(const uint8_t* buffer, uint32_t end) : m_buffer(buffer), m_end(end), m_lists(kKeys) {}

  // Adds `position` when its bytes are all in the buffer; from kIndexWindow
  // on, the position that far behind (always the oldest indexed one) goes
  // first.
  void Add(uint32_t position) {
    if (position >= kIndexWindow) RemoveOldest(Key(position - kIndexWindow));
    if (position + Width > m_end) return;
    List& list = m_lists[Key(position)];
    const auto slot = static_cast<uint16_t>(position & kRingMask);
    if (list.newest == kEmpty)
      list.oldest = slot;
    else
      m_next[list.newest] = slot;
    list.newest = slot;
  }

  // Calls `visit` with the positions whose hash is that of `at`'s bytes,
  // oldest first, while it returns true.
  template <class Visit>
  void Walk(uint32_t at, Visit&& visit) const {
    const List& list = m_lists[Key(at)];
    if (list.oldest == kEmpty) return;
    for (uint16_t slot = list.oldest;; slot = m_next[slot]) {
      if (!visit(at - ((at - slot) & kRingMask)) || slot == list.newest) return;
    }
  }

 private:
  static constexpr uint32_t kKeyBits = 12;
  static constexpr uint32_t kKeys = 1u << kKeyBits;
  static constexpr uint16_t kEmpty = 0xFFFF;
  struct List {
    uint16_t oldest = kEmpty;
    uint16_t newest = kEmpty;
  };

  uint32_t Key(uint32_t position) const {
    const uint8_t* b = m_buffer + position;
    uint32_t bytes = uint32_t{b[0]} << 8 | b[1];
    if constexpr (Width == 3) bytes = bytes << 8 | b[2];
    return (bytes * 2654435761u) >> (32 - kKeyBits);
  }

  void RemoveOldest(uint32_t key) {
    List& list = m_lists[key];
    if (list.oldest == list.newest)
      list.oldest = list.newest = kEmpty;
    else
      list.oldest = m_next[list.oldest];
  }

  const uint8_t* m_buffer;
  uint32_t m_end;
  std::vector<List> m_lists;
  std::array<uint16_t, kRingSize> m_next{};
};

// The longest run behind `at` (at most kMaxRun, never reaching `at` itself
// nor `end`), the oldest position on equal lengths; a run below 2 is none.
// Every position that starts with `at`'s two bytes is a candidate; the
// index of three bytes finds the answer sooner: a run of 3 or more starts
// with the same three bytes, and otherwise the oldest position with the
// same two bytes, if it lies 2 or more behind, gives a run of 2.
class RunFinder {
 public:
  RunFinder(const uint8_t* buffer, uint32_t end)
      : m_buffer(buffer), m_end(end), m_pairs(buffer, end), m_triples(buffer, end) {}

  void Add(uint32_t position) {
    m_pairs.Add(position);
    m_triples.Add(position);
  }

  // The run's length (0 for none) and its position.
  uint32_t Find(uint32_t at, uint32_t& position) const {
    const uint8_t* b = m_buffer;
    if (m_end - at < 2) return 0;
    const uint32_t most = std::min(kMaxRun, m_end - at);
    uint32_t best = 2;
    if (most >= 3) {
      m_triples.Walk(at, [&](uint32_t q) {
        const uint32_t reach = std::min(most, at - q);
        // Newer positions reach no further than this one.
        if (reach <= best) return false;
        if (b[q + best] != b[at + best]) return true;
        uint32_t run = 0;
        while (run < reach && b[q + run] == b[at + run]) ++run;
        if (run > best) {
          best = run;
          position = q;
        }
        return best < most;
      });
    }
    if (best > 2) return best;
    uint32_t run = 0;
    m_pairs.Walk(at, [&](uint32_t q) {
      if (b[q] != b[at] || b[q + 1] != b[at + 1]) return true;
      if (at - q >= 2) {
        run = 2;
        position = q;
      }
      return false;
    });
    return run;
  }

 private:
  const uint8_t* m_buffer;
  uint32_t m_end;
  PrefixIndex<2> m_pairs;
  PrefixIndex<3> m_triples;
};

// The decoder writes the text behind a copy of the ring as it starts (zeros,
// then the dictionary at its end), so that every reference reads the bytes
// 1 to 4096 behind the write position from one buffer.
constexpr uint32_t kHistory = kRingSize;

// Decodes LZ data into `out` after its kHistory bytes of starting ring,
// stopping at `limit` bytes of text. Returns the text's length.
uint32_t DecodeLz(const uint8_t* in, uint32_t inLength, uint8_t* out, uint32_t limit) {
  std::memset(out, 0, kHistory - kDictionarySize);
  std::memcpy(out + kHistory - kDictionarySize, kDictionary, kDictionarySize);
  uint8_t* const text = out + kHistory;
  uint32_t produced = 0;
  uint32_t at = 0;
  while (at < inLength && produced < limit) {
    const uint8_t control = in[at++];
    for (int bit = 0; bit < 8 && at < inLength && produced < limit; ++bit) {
      if (!(control & (1u << bit))) {
        text[produced++] = in[at++];
        continue;
      }
      if (inLength - at < 2) return produced;
      const uint32_t word = uint32_t{in[at]} << 8 | in[at + 1];
      at += 2;
      const uint32_t write = (kDictionarySize + produced) & kRingMask;
      const uint32_t offset = word >> 4;
      const uint32_t run = std::min((word & 0xF) + 2, limit - produced);
      // The end marker ends the data only as its last reference.
      if (offset == write && (word & 0xF) == 0 && at == inLength) return produced;
      // An offset equal to the write position reads the byte 4096 behind.
      const uint32_t back = ((write - offset - 1) & kRingMask) + 1;
      const uint8_t* from = text + produced - back;
      for (uint32_t i = 0; i < run; ++i) text[produced + i] = from[i];
      produced += run;
    }
  }
  return produced;
}

CMfcString DecodeCompressed(const uint8_t* in, uint32_t inLength, uint32_t rawSize) {
  const uint64_t limit =
      std::min({uint64_t{rawSize} + kRawSizeSlack, uint64_t{kMaxRtfTextSize}, uint64_t{inLength} * kMaxExpansion});
  // One byte more for the zero a short text gets.
  const uint32_t capacity = kHistory + static_cast<uint32_t>(limit) + 1;
  char* out = new (std::nothrow) char[capacity];
  if (!out) return CMfcString();
  uint32_t length = DecodeLz(in, inLength, reinterpret_cast<uint8_t*>(out), static_cast<uint32_t>(limit));
  if (length < std::min(rawSize, kMaxRtfTextSize)) out[kHistory + length++] = '\0';
  return CMfcString(out, capacity, kHistory, length);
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

  RunFinder finder(b, end);
  for (uint32_t p = 0; p + 1 < kDictionarySize; ++p) finder.Add(p);

  uint32_t at = kDictionarySize;
  while (at < end) {
    uint32_t position = 0;
    const uint32_t found = finder.Find(at, position);
    const uint32_t run = found >= 2 ? found : 1;
    startItem(run >= 2);
    if (run >= 2)
      PutReference(out, position, run);
    else
      out.push_back(b[at]);
    for (uint32_t p = at - 1; p + 1 < at + run; ++p) finder.Add(p);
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

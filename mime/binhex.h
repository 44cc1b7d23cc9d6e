#pragma once
// BinHex 4.0 text: decode to the byte stream or the data fork, split the
// stream into its fields, and write it again with a new data fork.
#include <cstdint>

#include "mime/codec_result.h"
#include "mime/mfc_string.h"

namespace velmoran::mime {

// CRC-16 of BinHex 4.0 (polynomial 0x1021, initial value 0).
uint16_t BinHexCrc(const unsigned char* data, uint32_t n, uint16_t crc = 0);

// Run-length coding lets a text expand about 95 times. The stream decoded
// from a text may be kBinHexMaxExpansion times as long as the text (and
// kBinHexExpansionFloor bytes in any case), never more than
// kBinHexMaxStream bytes; a text that would expand further has no room (-2)
// and is not decoded at all.
inline constexpr uint64_t kBinHexMaxExpansion = 8;
inline constexpr uint64_t kBinHexExpansionFloor = 4u << 10;
inline constexpr uint64_t kBinHexMaxStream = 64u << 20;
// The longest stream a text of `textLength` bytes may decode to.
uint64_t BinHexStreamLimit(uint32_t textLength);

// Count of skipped characters (0 for clean text); -1 no start colon, -2 no
// room (the expanded stream would pass BinHexStreamLimit), -3 the data
// begins with a run marker, -4 the expansion overran. On a negative result
// the destination is empty: the caller scans the text as it stands or
// treats it as content it cannot decode. wholeStream false gives the data
// fork only. errorAt: the first skipped character, or where the data starts
// for a failed expansion.
MfcCodecResult DecodeBinHex(const CMfcString& text, CMfcString& destination, bool wholeStream);

// The decoder's count, or -10 when the stream is too short for its own
// lengths up to the data fork (every output empty or 0). A resource fork
// that the stream cuts short is given as far as the stream holds it.
MfcCodecResult SplitBinHex(const CMfcString& text, CMfcString& name, uint32_t& fileType,
                           uint32_t& creator, uint16_t& flags, CMfcString& dataFork,
                           CMfcString& resourceFork);

// 0 done, -1 when the old text cannot be decoded or is too short. A new data
// fork that compresses far (long runs) may give a text whose stream passes
// its limit: such a text decodes to -2.
MfcCodecResult RewriteBinHex(const CMfcString& newData, CMfcString& destination,
                             const CMfcString& oldText);

}  // namespace velmoran::mime

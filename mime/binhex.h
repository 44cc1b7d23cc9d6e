#pragma once
// BinHex 4.0 text: decode to the byte stream or the data fork, split the
// stream into its fields, and write it again with a new data fork.
#include <cstdint>

#include "mime/codec_result.h"
#include "mime/mfc_string.h"

namespace velmoran::mime {

// CRC-16 of BinHex 4.0 (polynomial 0x1021, initial value 0).
uint16_t BinHexCrc(const unsigned char* data, uint32_t n, uint16_t crc = 0);

// Count of skipped characters (0 for clean text); -1 no start colon, -2 no
// room, -3 the data begins with a run marker, -4 the expansion overran. On
// a negative result the destination is empty. wholeStream false gives the
// data fork only. errorAt: the first skipped character, or where the data
// starts for a failed expansion.
MfcCodecResult DecodeBinHex(const CMfcString& text, CMfcString& destination, bool wholeStream);

// The decoder's count, or -10 when the stream is too short for its own
// lengths up to the data fork (every output empty or 0). A resource fork
// that the stream cuts short is given as far as the stream holds it.
MfcCodecResult SplitBinHex(const CMfcString& text, CMfcString& name, uint32_t& fileType,
                           uint32_t& creator, uint16_t& flags, CMfcString& dataFork,
                           CMfcString& resourceFork);

// 0 done, -1 when the old text cannot be decoded or is too short.
MfcCodecResult RewriteBinHex(const CMfcString& newData, CMfcString& destination,
                             const CMfcString& oldText);

}  // namespace velmoran::mime

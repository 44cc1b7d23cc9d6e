#pragma once
// Compressed RTF, the stream a TNEF message keeps its formatted body in
// (property PR_RTF_COMPRESSED): reading, writing, the LZ compressor and the
// CRC.
//
// Stream, little-endian: compressed size (u32: the bytes after this field,
// 12 + data), raw size (u32: length of the RTF text), type (u32:
// kRtfTypeCompressed "LZFu" or kRtfTypeUncompressed "MELA"), CRC (u32:
// RtfCompressedCrc of the data), then the data. Compressed data: groups of
// one control byte (bits from the least significant) and up to eight items,
// a clear bit one literal byte, a set bit a big-endian reference of 12 bits
// of offset into a 4096-byte ring and 4 bits of length - 2; the ring starts
// with the standard 207-byte dictionary, and the reference whose offset is
// the write position ends the data.
//
// Reading is bounded: the text never grows past kMaxRtfTextSize, nor past
// what the data can produce (at most 8 bytes per input byte) plus the
// declared raw size's slack, whatever the header claims. A stored ("MELA")
// stream is accepted with the CRC of its data or with 0 there (what other
// writers put); written streams always carry the CRC of their data.
//
// Stateless apart from the CRC table, which is built once (thread-safe).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "mime/mfc_string.h"

namespace velmoran::mime {

inline constexpr uint32_t kRtfTypeCompressed = 0x75465A4C;    // "LZFu"
inline constexpr uint32_t kRtfTypeUncompressed = 0x414C454D;  // "MELA"
inline constexpr uint32_t kRtfHeaderSize = 16;
// The largest RTF text one stream decodes to.
inline constexpr uint32_t kMaxRtfTextSize = 64u << 20;

// Reflected polynomial 0xEDB88320, initial value 0, no final exclusive-or.
uint32_t RtfCompressedCrc(const uint8_t* data, size_t length);

// The RTF text of a stream; empty when the stream is not usable (short,
// sizes that do not fit, unknown type, CRC mismatch). `wasCompressed` tells
// whether the type was "LZFu" (set from the type before any other check).
CMfcString DecompressRtf(const uint8_t* data, size_t length, bool& wasCompressed);

// The compressed data (no header) of a text, deterministic: longest run,
// oldest position on equal lengths, runs of at most 17, end marker. Returns
// the data's length (`out` holds it).
uint32_t CompressRtf(const uint8_t* text, uint32_t length, std::vector<uint8_t>& out);

// A whole stream (header and data) of an RTF text, compressed or stored.
CMfcString PackRtf(const CMfcString& rtf, bool compress);

}  // namespace velmoran::mime

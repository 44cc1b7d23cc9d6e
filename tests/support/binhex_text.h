#pragma once
// BinHex 4.0 texts for tests: a file's name, data fork and resource fork
// written as a whole stream (header, forks and their CRCs), its 0x90 bytes
// escaped so that it reads back unchanged, in the text form: the
// introduction line, then the 6-bit characters between colons in lines of
// 64. Header only; the CRC is the MIME library's.
#include <cstdint>
#include <string>

#include "mime/binhex.h"

namespace velmoran::test {

// Raw (already run-length compressed) bytes in the BinHex text form.
inline std::string HqxText(const std::string& raw) {
  static const char kAlphabet[] = "!\"#$%&'()*+,-012345689@ABCDEFGHIJKLMNPQRSTUVXYZ[`abcdefhijklmpqr";
  std::string chars = ":";
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : raw) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      chars += kAlphabet[(acc >> (bits - 6)) & 63];
      bits -= 6;
    }
  }
  if (bits > 0) chars += kAlphabet[(acc << (6 - bits)) & 63];
  chars += ':';
  std::string out = "(This file must be converted with BinHex 4.0)\r\n";
  for (size_t at = 0; at < chars.size(); at += 64) out += chars.substr(at, 64) + "\r\n";
  return out;
}

inline std::string BinHexBe32(uint32_t v) {
  return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
}

// A whole stream: name, type "TEXT", creator "ttxt", flags, both forks and
// the three CRCs.
inline std::string BinHexStream(const std::string& name, const std::string& data, const std::string& resource) {
  const std::string header = std::string(1, static_cast<char>(name.size())) + name + std::string(1, '\0') + "TEXTttxt" +
                             std::string(2, '\0') + BinHexBe32(static_cast<uint32_t>(data.size())) +
                             BinHexBe32(static_cast<uint32_t>(resource.size()));
  auto crc = [](const std::string& s) {
    const uint16_t c =
        mime::BinHexCrc(reinterpret_cast<const unsigned char*>(s.data()), static_cast<uint32_t>(s.size()));
    return std::string{static_cast<char>(c >> 8), static_cast<char>(c)};
  };
  return header + crc(header) + data + crc(data) + resource + crc(resource);
}

// Escapes 0x90 bytes (the run marker) so that the stream reads back unchanged.
inline std::string BinHexEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    out += c;
    if (static_cast<unsigned char>(c) == 0x90) out += '\0';
  }
  return out;
}

// The BinHex text of a file with both forks.
inline std::string BinHexText(const std::string& name, const std::string& data, const std::string& resource) {
  return HqxText(BinHexEscape(BinHexStream(name, data, resource)));
}

}  // namespace velmoran::test

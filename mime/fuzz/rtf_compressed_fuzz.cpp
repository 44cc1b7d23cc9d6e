// Fuzzes compressed RTF: the input read as a stream (any header, bounded
// text); the input after its first 4 bytes (the raw size) as the LZ data of
// a stream with a matching CRC; and the input as a text written compressed
// and stored, each of which must read back as the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "mime/rtf_compressed.h"
#include "platform/bytes.h"

using namespace velmoran::mime;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  bool compressed = false;
  const CMfcString text = DecompressRtf(data, size, compressed);
  if (text.length() > kMaxRtfTextSize || text.length() > 8 * size + 1) std::abort();

  if (size >= 4) {
    uint8_t header[kRtfHeaderSize];
    const uint32_t dataLength = static_cast<uint32_t>(size - 4);
    plat::StoreU32le(header, dataLength + 12);
    std::memcpy(header + 4, data, 4);
    plat::StoreU32le(header + 8, kRtfTypeCompressed);
    plat::StoreU32le(header + 12, RtfCompressedCrc(data + 4, dataLength));
    CMfcString stream(reinterpret_cast<const char*>(header), kRtfHeaderSize);
    stream.append(reinterpret_cast<const char*>(data + 4), dataLength);
    const CMfcString lz = DecompressRtf(reinterpret_cast<const uint8_t*>(stream.data()), stream.length(), compressed);
    if (lz.length() > 8 * size + 1) std::abort();
  }

  const CMfcString input(reinterpret_cast<const char*>(data), static_cast<uint32_t>(size));
  for (bool compress : {true, false}) {
    const CMfcString stream = PackRtf(input, compress);
    const CMfcString back = DecompressRtf(reinterpret_cast<const uint8_t*>(stream.data()), stream.length(), compressed);
    if (compressed != compress || back.length() != size || (size && std::memcmp(back.data(), data, size) != 0))
      std::abort();
  }
  return 0;
}

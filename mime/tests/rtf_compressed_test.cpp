// Compressed RTF: the format document's worked examples both ways, round
// trips of random and RTF texts checked against libytnef's decoder,
// clamav-testfiles' clam.tnef, damaged headers, and the bounds on what a
// header can make the decoder produce.
#include <cstddef>
#include <cstdio>
// libytnef's header declares C functions without saying so.
extern "C" {
#include <ytnef.h>
}

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "mime/rtf_compressed.h"
#include "mime/tests/corpus.h"
#include "mime/tests/tnef_build.h"
#include "mime/tnef_message.h"
#include "tests/support/rtf_text.h"

namespace velmoran::mime {
namespace {

using testing::Le32;
using testing::ReadLe32;

std::string S(const CMfcString& s) { return std::string(s.data(), s.length()); }
CMfcString M(const std::string& s) { return CMfcString(s.data(), static_cast<uint32_t>(s.size())); }
std::string B(std::initializer_list<uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }
const uint8_t* U(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

std::string Decompress(const std::string& stream, bool* wasCompressed = nullptr) {
  bool compressed = false;
  const std::string text = S(DecompressRtf(U(stream), stream.size(), compressed));
  if (wasCompressed) *wasCompressed = compressed;
  return text;
}

// libytnef's decoding of a stream. Its dictionary holds LF CR where the
// format has CR LF (it decodes the format document's example to a text
// ending in LF CR), so that pair is swapped back; texts compared with it
// otherwise have no line breaks, which keeps their streams off those two
// dictionary bytes. It rejects a stream of no text (and leaks), so it is
// not given one.
std::string YtnefDecompress(const std::string& stream) {
  std::string copy = stream;
  variableLength v{reinterpret_cast<BYTE*>(copy.data()), static_cast<int>(copy.size())};
  int size = 0;
  BYTE* out = DecompressRTF(&v, &size);
  std::string text = out ? std::string(reinterpret_cast<char*>(out), static_cast<size_t>(size)) : "";
  std::free(out);
  for (size_t at = text.find("\n\r"); at != std::string::npos; at = text.find("\n\r", at + 2))
    text.replace(at, 2, "\r\n");
  return text;
}

std::string WithoutLineBreaks(std::string text) {
  for (char& c : text)
    if (c == '\r' || c == '\n') c = ' ';
  return text;
}

std::string Header(uint32_t compressedSize, uint32_t rawSize, uint32_t type, uint32_t crc) {
  return Le32(compressedSize) + Le32(rawSize) + Le32(type) + Le32(crc);
}

// A stream with the CRC field set to the CRC of its data.
std::string WithCrc(std::string stream) {
  const std::string data = stream.substr(16, ReadLe32(stream, 0) - 12);
  return stream.substr(0, 12) + Le32(RtfCompressedCrc(U(data), data.size())) + stream.substr(16);
}

const std::string kHello = "{\\rtf1\\ansi\\ansicpg1252\\pard hello world}\r\n";
const std::string kHelloStream =
    B({0x2d, 0x00, 0x00, 0x00, 0x2b, 0x00, 0x00, 0x00, 0x4c, 0x5a, 0x46, 0x75, 0xf1, 0xc5, 0xc7, 0xa7, 0x03,
       0x00, 0x0a, 0x00, 0x72, 0x63, 0x70, 0x67, 0x31, 0x32, 0x35, 0x42, 0x32, 0x0a, 0xf3, 0x20, 0x68, 0x65,
       0x6c, 0x09, 0x00, 0x20, 0x62, 0x77, 0x05, 0xb0, 0x6c, 0x64, 0x7d, 0x0a, 0x80, 0x0f, 0xa0});
const std::string kTest = "{\\rtf1\\ansi\\ansicpg1252\\pard test}";

// The format document's examples decode to their texts, and the texts
// encode to the same bytes. Its repetition example copies a run across the
// write position; our encoder never lets a run overlap the bytes it is
// writing, so it takes the oldest of the equal runs before it instead (one
// group of references more), which libytnef reads the same.
TEST(RtfCompressedTest, WorkedExamplesBothWays) {
  const std::string wxyz = "{\\rtf1 WXYZWXYZWXYZWXYZWXYZ}";
  const std::string wxyzTheirs =
      B({0x1a, 0x00, 0x00, 0x00, 0x1c, 0x00, 0x00, 0x00, 0x4c, 0x5a, 0x46, 0x75, 0xe2, 0xd4, 0x4b,
         0x51, 0x41, 0x00, 0x04, 0x20, 0x57, 0x58, 0x59, 0x5a, 0x0d, 0x6e, 0x7d, 0x01, 0x0e, 0xb0});
  const std::string wxyzOurs =
      WithCrc(Header(30, 28, kRtfTypeCompressed, 0) + B({0xc1, 0x00, 0x04, 0x20, 0x57, 0x58, 0x59, 0x5a, 0x0d, 0x62,
                                                         0x0d, 0x66, 0x05, 0x0d, 0x62, 0x7d, 0x0e, 0xb0}));
  // Stored with the CRC field 0 as the document writes it; we write the CRC.
  const std::string testStored = Header(46, 34, kRtfTypeUncompressed, 0) + kTest;
  const std::string testOurs = WithCrc(testStored);
  const std::string empty = WithCrc(Header(15, 0, kRtfTypeCompressed, 0) + B({0x01, 0x0c, 0xf0}));
  struct Case {
    const char* name;
    std::string text;
    bool compress;
    std::vector<std::string> read;  // streams that decode to the text
    std::string written;
  };
  const Case cases[] = {
      {"hello world", kHello, true, {kHelloStream}, kHelloStream},
      {"repetition", wxyz, true, {wxyzTheirs, wxyzOurs}, wxyzOurs},
      {"stored", kTest, false, {testStored, testOurs}, testOurs},
      {"empty text", "", true, {empty}, empty},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& stream : c.read) {
      bool compressed = !c.compress;
      EXPECT_EQ(Decompress(stream, &compressed), c.text);
      EXPECT_EQ(compressed, c.compress);
    }
    EXPECT_EQ(S(PackRtf(M(c.text), c.compress)), c.written);
    if (c.compress && !c.text.empty()) {
      EXPECT_EQ(YtnefDecompress(c.written), c.text);
    }
  }
  EXPECT_EQ(ReadLe32(kHelloStream, 12), RtfCompressedCrc(U(kHelloStream) + 16, kHelloStream.size() - 16));
}

// Both first users of the CRC see the whole table.
TEST(RtfCompressedTest, CrcTableBuiltOnceForConcurrentFirstUse) {
  uint32_t crcs[4] = {};
  std::vector<std::thread> threads;
  for (uint32_t& crc : crcs)
    threads.emplace_back([&crc] { crc = RtfCompressedCrc(U(kHelloStream) + 16, kHelloStream.size() - 16); });
  for (std::thread& t : threads) t.join();
  for (uint32_t crc : crcs) EXPECT_EQ(crc, 0xA7C7C5F1u);
}

TEST(RtfCompressedTest, RandomAndRtfTextsRoundTripAndDecodeAlikeInLibytnef) {
  std::mt19937 random(38);
  for (size_t size : {0u, 1u, 2u, 206u, 4095u, 4096u, 4097u, 100u << 10, 1u << 20}) {
    std::string noise(size, '\0');
    for (char& c : noise) c = static_cast<char>(random());
    const std::string rtf = velmoran::test::RtfText(size, static_cast<uint32_t>(size));
    const std::string* const kinds[] = {&noise, &rtf};
    for (const std::string* kind : kinds) {
      const std::string& text = *kind;
      SCOPED_TRACE(::testing::Message() << size << " bytes, " << (kind == &noise ? "random" : "RTF"));
      const std::string packed = S(PackRtf(M(text), true));
      bool compressed = false;
      EXPECT_TRUE(Decompress(packed, &compressed) == text);
      EXPECT_TRUE(compressed);
      if (!text.empty()) {
        const std::string flat = WithoutLineBreaks(text);
        EXPECT_TRUE(YtnefDecompress(S(PackRtf(M(flat), true))) == flat);
      }
      EXPECT_TRUE(Decompress(S(PackRtf(M(text), false))) == text);
    }
  }
  // Real text compresses.
  const std::string rtf = velmoran::test::RtfText(100 << 10);
  EXPECT_LT(S(PackRtf(M(rtf), true)).size(), rtf.size() / 2);
}

TEST(RtfCompressedTest, ClamTnefBodyDecodesWithItsCrcLikeLibytnef) {
  std::string file;
  if (!testing::ReadWholeFile(std::string(testing::kClamFiles) + "/clam.tnef", file))
    GTEST_SKIP() << "clamav-testfiles is not installed";
  CMfcTnefMessage message(M(file), nullptr);
  CMfcString property;
  message.GetProperty(kPrRtfCompressed, property);
  const std::string stream = S(property);
  ASSERT_GE(stream.size(), 16u);
  EXPECT_EQ(ReadLe32(stream, 8), kRtfTypeCompressed);
  bool compressed = false;
  const std::string text = Decompress(stream, &compressed);
  EXPECT_TRUE(compressed);
  EXPECT_EQ(text.rfind("{\\rtf1", 0), 0u);
  EXPECT_EQ(text, YtnefDecompress(stream));
  EXPECT_EQ(Decompress(S(PackRtf(M(text), true))), text);
}

TEST(RtfCompressedTest, DamagedStreamsGiveEmptyText) {
  const std::string data = kHelloStream.substr(16);
  const uint32_t crc = RtfCompressedCrc(U(data), data.size());
  const std::string stored = WithCrc(Header(46, 34, kRtfTypeUncompressed, 0) + kTest);
  struct Case {
    const char* name;
    std::string stream;
    bool compressed;
  };
  const Case cases[] = {
      {"shorter than a header", kHelloStream.substr(0, 15), false},
      {"compressed size below 12", Header(11, 43, kRtfTypeCompressed, crc) + data, true},
      {"compressed size above length - 4", Header(46, 43, kRtfTypeCompressed, crc) + data, true},
      {"unknown type", Header(45, 43, 0x12345678, crc) + data, false},
      {"compressed, CRC mismatch", Header(45, 43, kRtfTypeCompressed, crc ^ 1) + data, true},
      {"compressed, CRC 0", Header(45, 43, kRtfTypeCompressed, 0) + data, true},
      {"stored, CRC mismatch", stored.substr(0, 12) + Le32(ReadLe32(stored, 12) ^ 1) + kTest, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool compressed = !c.compressed;
    EXPECT_EQ(Decompress(c.stream, &compressed), "");
    EXPECT_EQ(compressed, c.compressed);
  }
}

// The raw size bounds the text (raw size + 20 at most, a zero byte when the
// data falls short of it), and an end marker followed by more data is an
// ordinary reference (here to two zero bytes of the ring).
TEST(RtfCompressedTest, RawSizeBoundsTheText) {
  const std::string data = kHelloStream.substr(16);
  const std::string padded = data + "!";
  struct Case {
    const char* name;
    std::string stream;
    std::string text;
  };
  const Case cases[] = {
      {"raw size 10", Header(45, 10, kRtfTypeCompressed, 0) + data, kHello.substr(0, 30)},
      {"raw size 100", Header(45, 100, kRtfTypeCompressed, 0) + data, kHello + '\0'},
      {"data after the end marker", Header(46, 46, kRtfTypeCompressed, 0) + padded,
       kHello + std::string(2, '\0') + "!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Decompress(WithCrc(c.stream)), c.text);
  }
}

uint64_t VmPeakKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmPeak:", 0) == 0) return std::strtoull(line.c_str() + 7, nullptr, 10);
  return 0;
}

// A 24-byte stream that claims a text of 4 GiB: the text is what its 8
// bytes of data make (three runs of 17 and the zero byte), in a buffer of
// that order, and no large block was ever mapped (the peak of the address
// space stays put).
TEST(RtfCompressedTest, HugeRawSizeAllocatesNothingLarge) {
  const std::string stream =
      WithCrc(Header(20, 0xFFFFFFFFu, kRtfTypeCompressed, 0) + B({0xff, 0x00, 0x0f, 0x00, 0x0f, 0x00, 0x0f, 0x00}));
  const uint64_t before = VmPeakKb();
  bool compressed = false;
  const CMfcString text = DecompressRtf(U(stream), stream.size(), compressed);
  EXPECT_EQ(text.length(), 3u * 17 + 1);
  EXPECT_LE(text.rep()->capacity, 8u << 10);
  EXPECT_EQ(S(text).substr(0, 17), std::string("{\\rtf1\\ansi\\mac\\d"));
  EXPECT_LT(VmPeakKb() - before, 256u << 10);
}

}  // namespace
}  // namespace velmoran::mime

// The compressed-RTF codec on RTF texts of 64 KB, 1 MB and 8 MB
// (tests/support/rtf_text.h, fixed seeds), each compressed once by
// PackRtf into the stream both decoders read:
//   decompress  DecompressRtf (header, CRC, text into a new string) against
//               libytnef's DecompressRTF (text into a new buffer) on the same
//               stream; each round times both, which goes first alternating
//   compress    PackRtf with compression (header, LZ data, CRC); libytnef
//               has no compressor, so there is no peer and no ratio
// A sample decodes or encodes the text as often as makes 8 MB; the figures
// are medians over the rounds, in MB/s (10^6 bytes of RTF text per second).
// ratio = ours / libytnef (above 1: ours is faster).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/content/sections.h"
#include "bench/support/bench_report.h"
#include "mime/rtf_compressed.h"
#include "tests/support/rtf_text.h"
// libytnef's header declares C functions without saying so, and defines
// type names as macros that the headers above use: it comes last.
extern "C" {
#include <ytnef.h>
}

namespace velmoran::bench::content {
namespace {

using Clock = std::chrono::steady_clock;
using mime::CMfcString;

volatile size_t g_sink = 0;

// Seconds taken by `reps` calls of `call`.
template <class Call>
double Time(int reps, Call&& call) {
  const auto start = Clock::now();
  for (int i = 0; i < reps; ++i) g_sink = g_sink + call();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

size_t Ours(const std::string& stream) {
  bool compressed = false;
  return mime::DecompressRtf(reinterpret_cast<const uint8_t*>(stream.data()), stream.size(), compressed).length();
}

size_t Ytnef(std::string& stream) {
  variableLength v{reinterpret_cast<BYTE*>(stream.data()), static_cast<int>(stream.size())};
  int size = 0;
  BYTE* out = DecompressRTF(&v, &size);
  std::free(out);
  return out ? static_cast<size_t>(size) : 0;
}

}  // namespace

int RunCodecSection(int rounds) {
  std::printf("\ncompressed RTF: MB/s of RTF text, medians of %d paired rounds\n", rounds);
  std::printf("%8s %9s | %12s %12s %8s | %13s\n", "text", "stream", "decompress", "libytnef", "ratio", "compress");
  constexpr size_t kSampleBytes = 8u << 20;
  for (size_t size : {size_t{64} << 10, size_t{1} << 20, size_t{8} << 20}) {
    const std::string text = velmoran::test::RtfText(size, static_cast<uint32_t>(size));
    const CMfcString packed = mime::PackRtf(CMfcString(text.data(), static_cast<uint32_t>(size)), true);
    std::string stream(packed.data(), packed.length());
    bool compressed = false;
    const CMfcString back =
        mime::DecompressRtf(reinterpret_cast<const uint8_t*>(stream.data()), stream.size(), compressed);
    if (std::string(back.data(), back.length()) != text || Ytnef(stream) != size) {
      std::fprintf(stderr, "compressed RTF of %zu bytes does not decode to its text\n", size);
      return 1;
    }
    const int reps = static_cast<int>(kSampleBytes / size);
    const double mb = static_cast<double>(size) * reps / 1e6;
    std::vector<double> ours, theirs, packing;
    for (int r = 0; r < rounds; ++r) {
      auto timeOurs = [&] { ours.push_back(mb / Time(reps, [&] { return Ours(stream); })); };
      auto timeTheirs = [&] { theirs.push_back(mb / Time(reps, [&] { return Ytnef(stream); })); };
      if (r % 2) {
        timeTheirs();
        timeOurs();
      } else {
        timeOurs();
        timeTheirs();
      }
      packing.push_back(mb / Time(reps, [&] {
                          return mime::PackRtf(CMfcString(text.data(), static_cast<uint32_t>(size)), true).length();
                        }));
    }
    const double o = Median(ours), t = Median(theirs);
    std::printf("%6zu KB %6zu KB | %12.0f %12.0f %7.2fx | %13.1f (no peer)\n", size >> 10, stream.size() >> 10, o, t,
                o / t, Median(packing));
  }
  return 0;
}

}  // namespace velmoran::bench::content

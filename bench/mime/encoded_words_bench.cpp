// encoded_words_bench FILE [--repeat N] [--print]
// Decodes every line of FILE (a header text with RFC 2047 encoded words)
// into UTF-16 text, N times; prints key=value lines (headers per second,
// MB per second). With --print it writes each decoded line as UTF-8 once,
// so that run_words.sh can compare the result with Python's email.header.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "mime/ops/header_words.h"
#include "platform/text.h"

using namespace velmoran::mime;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: encoded_words_bench FILE [--repeat N] [--print]\n");
    return 2;
  }
  int repeat = 20;
  bool print = false;
  for (int i = 2; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--repeat") && i + 1 < argc) repeat = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--print")) print = true;
  }
  std::ifstream f(argv[1], std::ios::binary);
  std::vector<CMfcString> lines;
  uint64_t bytes = 0;
  for (std::string line; std::getline(f, line);) {
    lines.emplace_back(line.data(), static_cast<uint32_t>(line.size()));
    bytes += line.size();
  }
  std::u16string out;
  if (print) {
    for (const CMfcString& l : lines) {
      DecodeEncodedWordsToWide(l, out, 65001);
      std::printf("%s\n", plat::Utf16ToUtf8(out).c_str());
    }
    return 0;
  }
  uint64_t sink = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (int r = 0; r < repeat; ++r) {
    for (const CMfcString& l : lines) {
      DecodeEncodedWordsToWide(l, out, 65001);
      sink += out.size();
    }
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("headers=%zu repeat=%d headers_per_s=%.0f MB_per_s=%.2f units=%llu\n", lines.size(), repeat,
              static_cast<double>(lines.size()) * repeat / s, static_cast<double>(bytes) * repeat / 1e6 / s,
              static_cast<unsigned long long>(sink));
  return 0;
}

// tnef_parse FILE...
//   One line per attachment of each TNEF stream: name, size and SHA-256 of
//   its bytes (tab-separated), then the parse + extract rate in MB/s.
// tnef_parse --bench [--repeat N] FILE
//   Times N rounds of parse + extract (every attachment's name and bytes,
//   each byte read once)
//   and of parse + extract + write back (the stream composed again from its
//   records) on a stream held in memory; prints key=value lines that
//   run_tnef.sh reads beside ytnef_parse's.
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "mime/tnef_message.h"

using namespace velmoran::mime;

namespace {

std::string Sha256(const CMfcString& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.length(), digest, &n, EVP_sha256(), nullptr);
  std::string hex;
  char b[3];
  for (unsigned int i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", digest[i]);
    hex += b;
  }
  return hex;
}

bool Read(const char* path, CMfcString& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::ostringstream ss;
  ss << f.rdbuf();
  const std::string s = ss.str();
  out = CMfcString(s.data(), static_cast<uint32_t>(s.size()));
  return true;
}

// Every byte read once, as a scanner reads what it is given (the same loop
// as ytnef_parse's).
uint64_t Touch(const unsigned char* p, uint64_t n) {
  uint64_t sum = 0;
  for (uint64_t i = 0; i < n; ++i) sum += p[i];
  return sum;
}

// Parse and extract every attachment's name and bytes, reading them all;
// the sum keeps the work from being optimised away.
uint64_t ParseExtract(const CMfcString& input, bool writeBack) {
  CMfcTnefMessage m(input, nullptr);
  uint64_t seen = 0;
  CMfcString name, data;
  for (int32_t i = 1; i < m.TnefPartCount(); ++i) {
    m.PartName(i, name);
    m.PartData(i, data);
    seen += name.length() + Touch(reinterpret_cast<const unsigned char*>(data.data()), data.length());
  }
  if (writeBack) {
    m.SetModified();
    seen += m.AsString().length();
  }
  return seen;
}

double Seconds(const CMfcString& input, int repeat, bool writeBack, uint64_t& sink) {
  const auto t0 = std::chrono::steady_clock::now();
  for (int r = 0; r < repeat; ++r) sink += ParseExtract(input, writeBack);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  bool bench = false;
  int repeat = 0;
  int first = 1;
  for (; first < argc && argv[first][0] == '-' && argv[first][1] == '-'; ++first) {
    if (!std::strcmp(argv[first], "--bench")) bench = true;
    else if (!std::strcmp(argv[first], "--repeat") && first + 1 < argc) repeat = std::atoi(argv[++first]);
  }
  if (first >= argc) {
    std::fprintf(stderr, "usage: tnef_parse [--bench [--repeat N]] FILE...\n");
    return 2;
  }
  uint64_t sink = 0, bytes = 0;
  double seconds = 0;
  for (int i = first; i < argc; ++i) {
    CMfcString input;
    if (!Read(argv[i], input)) {
      std::fprintf(stderr, "%s: unreadable\n", argv[i]);
      return 1;
    }
    if (bench) {
      const int n = repeat > 0 ? repeat : 20;
      const double pe = Seconds(input, n, false, sink);
      const double pew = Seconds(input, n, true, sink);
      const double mb = static_cast<double>(input.length()) * n / 1e6;
      std::printf("file=%s size=%u repeat=%d parse_extract_MB_per_s=%.1f "
                  "parse_extract_write_MB_per_s=%.1f\n",
                  argv[i], input.length(), n, mb / pe, mb / pew);
      continue;
    }
    CMfcTnefMessage m(input, nullptr);
    if (m.ParseFailed()) std::fprintf(stderr, "%s: stream could not be read to its end\n", argv[i]);
    CMfcString name, data;
    for (int32_t p = 1; p < m.TnefPartCount(); ++p) {
      m.PartName(p, name);
      m.PartData(p, data);
      std::printf("%.*s\t%u\t%s\n", static_cast<int>(name.length()), name.data(), data.length(),
                  Sha256(data).c_str());
    }
    // The rate over enough rounds to last about half a second.
    int n = 1;
    double s = Seconds(input, n, false, sink);
    while (s < 0.5 && n < (1 << 20)) {
      n *= 4;
      s = Seconds(input, n, false, sink);
    }
    seconds += s;
    bytes += static_cast<uint64_t>(input.length()) * n;
  }
  if (!bench) std::printf("MB_per_s=%.1f\n", seconds > 0 ? bytes / 1e6 / seconds : 0.0);
  return sink == 42 ? 3 : 0;  // (sink is only read so that the work is kept)
}

// Header benchmark of our MIME library: for each message, parse the header
// block, read Subject, From, Date and the Content-Type parameters, change the
// charset parameter and write the block back. Prints messages/s and MB/s.
#include <chrono>
#include <cstdio>
#include <vector>

#include "bench/mime/bench_common.h"
#include "mime/headers.h"

using namespace velmoran::mime;

namespace {

size_t OneMessage(const CMfcString& block) {
  CMfcHeaders h(block, nullptr);
  size_t sum = h.Subject()->AsString().length();
  if (CMfcMailBox* from = h.From()->First())
    sum += from->LocalPart().length() + from->Domain().length() + from->DisplayName().length();
  sum += static_cast<size_t>(h.Date()->EpochSeconds() & 0xff);
  CMfcMediaType* ct = h.ContentType();
  for (CMfcParameter* p = ct->FirstParameter(); p; p = p->Next()) sum += p->Value().length();
  ct->SetParam("charset", "utf-8");
  sum += h.AsString().length();
  return sum;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s MESSAGE_DIR [SECONDS]\n", argv[0]);
    return 2;
  }
  const double seconds = argc > 2 ? std::atof(argv[2]) : 3.0;
  BenchMessage* msgs = nullptr;
  size_t n = BenchLoad(argv[1], &msgs);
  if (n == 0) {
    std::fprintf(stderr, "no messages in %s\n", argv[1]);
    return 1;
  }
  std::vector<CMfcString> blocks;
  size_t bytes = 0;
  for (size_t i = 0; i < n; ++i) {
    blocks.emplace_back(msgs[i].data, static_cast<uint32_t>(msgs[i].headerLength));
    bytes += msgs[i].headerLength;
  }
  size_t sink = 0, rounds = 0;
  for (const auto& b : blocks) sink += OneMessage(b);  // warm-up
  auto start = std::chrono::steady_clock::now();
  double elapsed = 0;
  do {
    for (const auto& b : blocks) sink += OneMessage(b);
    ++rounds;
    elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  } while (elapsed < seconds);
  const double msgsPerS = static_cast<double>(rounds * n) / elapsed;
  const double mbPerS = static_cast<double>(rounds * bytes) / elapsed / 1e6;
  std::printf("velmoran-mime: %zu messages, %.1f KB headers, %zu rounds in %.2f s\n", n,
              static_cast<double>(bytes) / 1e3, rounds, elapsed);
  std::printf("RESULT messages_per_s=%.0f mb_per_s=%.2f (check %zu)\n", msgsPerS, mbPerS,
              sink % 1000);
  for (size_t i = 0; i < n; ++i) std::free(msgs[i].data);
  std::free(msgs);
  return 0;
}

// Fuzzes the readers of what a carrier holds (RTF objects, calendar inline
// binaries, PDF embedded files stored raw) and the first-bytes test: every
// file comes from within the input and is never longer than it, a reader
// stops when told, and the same input gives the same files twice.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "mime/carriers.h"
#include "tests/support/fuzz_target.h"

using namespace velmoran::mime;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  const CMfcString in(reinterpret_cast<const char*>(data), static_cast<uint32_t>(size));
  (void)CarrierOfContent(std::string_view(in.data(), in.length()));
  for (Carrier carrier : {Carrier::kRtf, Carrier::kCalendar, Carrier::kPdf}) {
    std::vector<CMfcString> files, again;
    ReadCarried(in, carrier, [&](CMfcString&& f) {
      if (f.empty() || f.length() > in.length()) std::abort();
      files.push_back(std::move(f));
      return files.size() < 64;
    });
    ReadCarried(in, carrier, [&](CMfcString&& f) {
      again.push_back(std::move(f));
      return again.size() < 64;
    });
    if (files != again) std::abort();
    // Told to stop at the first file, a reader gives no more.
    size_t calls = 0;
    ReadCarried(in, carrier, [&](CMfcString&&) {
      ++calls;
      return false;
    });
    if (calls > 1) std::abort();
  }
  return 0;
}

// The SDK's reading of service answers (classification and status bodies).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "standins/antispam/answer.h"
#include "tests/support/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmoran::antispam;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  ClassifyAnswer a;
  std::string error;
  if (ParseClassifyAnswer(in, a, error)) {
    if (a.messageClass < 0 || a.messageClass > 4 || a.virusThreatLevel < 0 || a.virusThreatLevel > 3) std::abort();
    if (a.refId.size() > kMaxRefIdLength) std::abort();
    for (char c : a.refId) {
      if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F || c == '[' || c == ']') {
        std::abort();
      }
    }
  }
  StatusAnswer s;
  ParseStatusAnswer(in, s);
  return 0;
}

// The spam engine's readers of outside text: the settings string and the
// per-call settings (policy and mail envelopes), the spamd configuration,
// the allow/deny list and spamd's answers. The first byte picks the reader.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "standins/scanfw/spamd/spamd_engine.h"
#include "tests/support/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace scanfw::spamd;
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string error;
  switch (data[0] % 5) {
    case 0: {
      Settings s = ParseSettings(in);
      if (s.instances == 0 || s.instances > kMaxInstances) std::abort();
      break;
    }
    case 1:
      ParseCallSettings(in);
      break;
    case 2: {
      SpamdConfig c;
      if (ParseSpamdConfig(in, c, error) && (c.port == 0 || c.timeoutSeconds <= 0)) std::abort();
      break;
    }
    case 3: {
      AllowDenyList list;
      if (list.Parse(in, error)) list.Check("someone@example.org");
      break;
    }
    default: {
      SpamdAnswer a;
      if (ParseSpamdAnswer(in, a, error)) {
        int level = SpamLevel(a.score, a.threshold);
        if (level < 0 || level > 9 || TestsText(a.tests).size() > kMaxTestsText) std::abort();
      }
      break;
    }
  }
  return 0;
}

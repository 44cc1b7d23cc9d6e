// The classification service's request heads and a rule table read from the
// same bytes, and a message scan over them.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "standins/antispam/service/http_service.h"
#include "standins/antispam/service/rules.h"
#include "tests/support/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmoran::antispam;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  RequestHead h;
  size_t consumed = 0;
  if (ParseRequestHead(in, h, consumed) == HeadParse::Complete && (consumed > in.size() || h.path.empty())) {
    std::abort();
  }
  RuleTable t;
  std::string error;
  if (!RuleTable::Parse(in, t, error)) t = RuleTable::Defaults();
  MessageScan scan(t, Envelope{"192.0.2.1", "a@b", {}}, true);
  for (size_t i = 0; i < in.size(); i += 7) scan.Feed(in.substr(i, 7));
  ServiceVerdict v = scan.Finish();
  if (v.messageClass < 0 || v.messageClass > 4) std::abort();
  return 0;
}

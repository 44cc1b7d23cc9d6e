// A version text from outside: the date read from it is -1 or a time after
// 1970 and never crashes, and the same bytes escaped for the report are
// valid UTF-8 with no markup character, no raw CR (a parser would read it
// as LF) and nothing XML 1.0 forbids.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/text.h"
#include "service/health/health_checker.h"
#include "service/health/xml_text.h"
#include "tests/support/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const int64_t date = velmoran::health::HealthChecker::ParseDatabaseDate(text);
  if (date < -1) __builtin_trap();

  std::string out;
  velmoran::health::AppendXmlText(out, text);
  if (!plat::IsValidUtf8(out)) __builtin_trap();
  for (size_t i = 0; i < out.size();) {
    char32_t c = 0;
    const size_t n = plat::Utf8SequenceAt(out, i, &c);
    if (c == '<' || c == '>' || c == '"' || c == '\'') __builtin_trap();
    if (c < 0x20 && c != '\t' && c != '\n') __builtin_trap();
    if (c == 0xFFFE || c == 0xFFFF) __builtin_trap();
    // '&' only begins one of the five escapes or the CR reference.
    if (c == '&') {
      const std::string_view rest = std::string_view(out).substr(i);
      bool known = false;
      for (const char* e : {"&amp;", "&lt;", "&gt;", "&apos;", "&quot;", "&#13;"})
        known = known || rest.rfind(e, 0) == 0;
      if (!known) __builtin_trap();
    }
    i += n;
  }
  return 0;
}

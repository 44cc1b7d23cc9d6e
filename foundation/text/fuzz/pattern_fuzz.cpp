// Splits the input into a name and a pattern list at the first NUL and runs
// the list and single-pattern matchers on them, plus the extension matcher
// and the wildcard matcher under each of its rules.
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/text/pattern.h"
#include "foundation/text/strings.h"
#include "tests/support/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t split = in.find('\0');
  std::string name(in.substr(0, split));
  std::string list(split == std::string_view::npos ? std::string_view() : in.substr(split + 1));
  list = list.substr(0, list.find('\0'));
  NvMatchPattern(name.c_str(), list.c_str());
  is_file_with_extension(name.c_str(), list.c_str());
  NvWildcardMatch(NvToLower(name), NvToLower(list));
  for (int bits = 0; bits < 8; ++bits) {
    plat::WildcardRules rules;
    rules.foldAsciiCase = (bits & 1) != 0;
    rules.questionMatchesDot = (bits & 2) != 0;
    rules.lenientStars = (bits & 4) != 0;
    plat::WildcardMatch(name, list, rules);
  }
  std::string decoded = name;
  NvUrlDecode(decoded);
  return 0;
}

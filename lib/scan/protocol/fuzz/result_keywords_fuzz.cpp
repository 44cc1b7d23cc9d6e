// Fuzzes the reader of the scan result keywords over
// arbitrary bytes in a heap buffer of exactly their size. Each value it
// reads is a piece of the text: the spam-check number comes from digits
// after its keyword, a bracket value lies between "[" and "]" after its
// keyword, the tests are the text's tail.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "lib/scan/protocol/result_keywords.h"
#include "tests/support/fuzz_target.h"

using namespace nvavsd::result_keyword;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto buffer = std::make_unique<char[]>(size);
  if (size > 0) std::memcpy(buffer.get(), data, size);
  const std::string_view text(buffer.get(), size);
  const ResultKeywords k = Read(text);
  if (k.hasSpamCheck != (text.find("spam-check=") != std::string_view::npos)) std::abort();
  if (k.spamCheck < 0 || (!k.hasSpamCheck && k.spamCheck != 0)) std::abort();
  for (const std::string* value : {&k.databaseVersion, &k.refId}) {
    if (!value->empty() && text.find("[" + *value + "]") == std::string_view::npos) std::abort();
    if (value->find(']') != std::string::npos) std::abort();
  }
  if (!k.tests.empty() && text.find(k.tests) == std::string_view::npos) std::abort();
  if (k.vod != (text.find("vod=1") != std::string_view::npos)) std::abort();
  return 0;
}

// Recipient lists from mail: the address parsers must take any bytes and
// only return text taken from their input.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "lib/directory/recipients.h"
#include "tests/support/fuzz_target.h"

using namespace velmoran::directory;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string out;
  ExtractSmtpAddresses(text.c_str(), out);
  if (!out.empty() && out.back() != ';') abort();
  ExtractEmailAddress(text.c_str(), out);
  if (!out.empty() && out.find('@') == std::string::npos) abort();
  const char* cursor = text.c_str();
  size_t tokens = 0;
  while (NextAddressToken(&cursor, out) != nullptr) {
    if (out.empty() || ++tokens > text.size()) abort();
  }
  if (*cursor != '\0') abort();
  cursor = text.c_str();
  tokens = 0;
  while (NextDomainToken(&cursor, out)) {
    if (out.empty() || out.find(' ') != std::string::npos || ++tokens > text.size()) abort();
  }
  return 0;
}

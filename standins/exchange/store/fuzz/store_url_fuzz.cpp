// Store URLs: a URL that parses writes back to a URL that parses to the same
// names, and no name can step out of its folder.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "standins/exchange/store/store_url.h"
#include "tests/support/fuzz_target.h"

using namespace velmoran::exchange::store;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  StoreUrl url;
  if (!ParseStoreUrl(text, url)) return 0;
  for (const std::string& n : url.names)
    if (!IsValidStoreName(n) || n == "." || n == "..") abort();
  StoreUrl again;
  std::string written = url.ToString();
  if (written.find('"') != std::string::npos) abort();
  if (!ParseStoreUrl(written, again) || again.names != url.names || again.top != url.top ||
      again.domain != url.domain)
    abort();
  return 0;
}

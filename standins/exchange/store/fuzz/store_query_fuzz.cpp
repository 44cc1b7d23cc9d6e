// Store queries: any text is taken or refused within the language's limits.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "standins/exchange/store/store_query.h"
#include "tests/support/fuzz_target.h"

using namespace velmoran::exchange::store;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  StoreQuery q;
  if (!ParseStoreQuery(std::string_view(reinterpret_cast<const char*>(data), size), q)) return 0;
  if (q.fields.empty() || q.fields.size() > kMaxQueryFields || q.url.empty() || q.where.size() > kMaxQueryConditions)
    abort();
  for (const std::string& f : q.fields)
    if (f.empty() || f.find('"') != std::string::npos) abort();
  return 0;
}

// Folder URLs into the walk's query text: a URL that is taken gives a query
// the store's parser reads back to the same canonical URL, and writing a
// canonical URL again changes nothing.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ondemand/store_walk/selection.h"
#include "ondemand/store_walk/tree_walk.h"
#include "standins/exchange/store/store_query.h"
#include "standins/exchange/store/store_url.h"
#include "tests/support/fuzz_target.h"

using namespace velmoran;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const std::string url(reinterpret_cast<const char*>(data), size);
  std::string canonical, again, query;
  const bool taken = ods::CanonicalStoreUrl(url, canonical);
  if (taken != ods::BuildWalkQuery(url, true, query)) abort();
  if (!taken) return 0;
  if (canonical.find('"') != std::string::npos) abort();
  if (!ods::CanonicalStoreUrl(canonical, again) || again != canonical) abort();
  exchange::store::StoreQuery parsed;
  if (!exchange::store::ParseStoreQuery(query, parsed) || parsed.url != canonical || parsed.deep ||
      parsed.fields.size() != 4 || parsed.where.size() != 1)
    abort();
  return 0;
}

// Loads the input as an address list under each separator kind and checks a
// few addresses; every element must hold its own bounds.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "foundation/net/address_set.h"
#include "tests/support/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  using S = CAddressSet::Separators;
  for (S s : {S::CommaOrBlank, S::Comma, S::CommaSemicolonOrWhiteSpace}) {
    CAddressSet set(CAddressSet::Options{s, true, "IP list"});
    set.load(in);
    for (const CAddressSet::Element& e : set.elements()) {
      if (!e.contains(e.low) || !e.contains(e.high)) std::abort();
    }
    set.contains(in);
    set.contains("10.1.2.3");
  }
  CAddressSet::Element e;
  CAddressSet::makeElement(in, e);
  return 0;
}

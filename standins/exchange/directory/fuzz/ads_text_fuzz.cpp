// Text the directory layer composes from outside values and reads from its
// callers: escaped filter and DN values, directory paths, ranged names.
// An escaped DN value must parse back, through libldap, to the value itself.
#include <ldap.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/text.h"
#include "standins/exchange/directory/ldap_text.h"
#include "tests/support/fuzz_target.h"

using namespace velmoran::exchange::adsi;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string filter = EscapeFilterValue(text);
  if (filter.find_first_of(std::string("()*\0", 4)) != std::string::npos) abort();

  if (!text.empty() && plat::IsValidUtf8(text) && text.find('\0') == std::string::npos) {
    std::string dn = "CN=" + EscapeDnValue(text);
    LDAPDN parsed = nullptr;
    if (ldap_str2dn(dn.c_str(), &parsed, LDAP_DN_FORMAT_LDAPV3) != LDAP_SUCCESS || parsed == nullptr) abort();
    if (parsed[0] == nullptr || parsed[1] != nullptr || parsed[0][0] == nullptr || parsed[0][1] != nullptr) abort();
    std::string value(parsed[0][0]->la_value.bv_val, parsed[0][0]->la_value.bv_len);
    ldap_dnfree(parsed);
    if (value != text) abort();
  }

  NormalizeFilter(text);
  AdsPath path;
  if (ParseAdsPath(text, path) && !path.rootDse && path.dn.find('=') == std::string::npos) abort();
  RangedName ranged;
  if (ParseRangedName(text, ranged) && ranged.hasRange && !ranged.toEnd && ranged.high < ranged.low) abort();
  return 0;
}

// Server names taken from directory DNs and legacy DNs.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "lib/directory/environment.h"
#include "tests/support/fuzz_target.h"

using namespace velmoran::directory;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string dn = text;
  if (GetServerNameFromDN(dn) == dn.empty()) abort();
  if (!dn.empty() && (dn.front() == ' ' || dn.back() == ' ' || dn.find(',') != std::string::npos)) abort();
  std::string legacy = text;
  if (GetServerNameFromLegacyDN(legacy) == legacy.empty()) abort();
  if (!legacy.empty() && (legacy.front() == ' ' || legacy.back() == ' ')) abort();
  return 0;
}

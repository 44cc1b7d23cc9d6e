// Policy texts the server parses: extension and mask lists,
// wildcard patterns and the stored proxy password.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/settings/proxy_settings.h"
#include "scan-server/scan/file_helpers.h"
#include "tests/support/fuzz_target.h"
#include "tests/support/temp_folder.h"

namespace {
// The pass phrase setting is read from the registry store: keep it under a
// root of the fuzzer's own (removed at exit).
bool OwnRoot() {
  static const velmoran::test::TempFolder root("velmoran-fuzz");
  return !root.empty() && setenv("VELMORAN_ROOT", root.path().c_str(), 1) == 0;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool rooted = OwnRoot();
  if (data == nullptr) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string z = text.c_str();  // texts end at their NUL
  size_t cut = z.find('\n');
  std::string first = cut == std::string::npos ? z : z.substr(0, cut);
  std::string second = cut == std::string::npos ? std::string() : z.substr(cut + 1);

  nvavsd::match_wildcard(first.c_str(), second.c_str());
  nvavsd::match_mask_list(first.c_str(), second.c_str());
  nvavsd::match_extension_list(first.c_str(), second.c_str());
  std::string masks;
  nvavsd::make_wildcard_list(z.c_str(), masks);
  nvavsd::get_file_extension(z.c_str());
  std::string t = z;
  nvavsd::trim_string(t);
  if (rooted && size <= 2100) velmoran::settings::decode_proxy_password(text);
  return 0;
}

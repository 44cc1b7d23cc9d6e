// Server lists as policy gives them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "scan-client/channel/channel_internal.h"
#include "tests/support/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  size_t cut = text.find('\n');
  std::string_view service = cut == std::string_view::npos ? std::string_view("18971") : text.substr(0, cut);
  std::string_view list = cut == std::string_view::npos ? text : text.substr(cut + 1);
  std::vector<velmoran::nvcipc::detail::ServerAddress> out;
  if (velmoran::nvcipc::detail::ParseServerList(list, service, out)) {
    for (auto& a : out) {
      if (a.port == 0 || a.host.empty() || out.size() > velmoran::nvcipc::kMaxServers) __builtin_trap();
    }
  }
  return 0;
}

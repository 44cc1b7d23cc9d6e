// What a scan server sends on a control connection, fed to a client's server
// link with three open transactions: messages are cut from the input by
// their length fields until one breaks the protocol.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "scan-client/channel/channel_internal.h"
#include "tests/support/fuzz_target.h"

using namespace velmoran::nvcipc::detail;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto link = std::make_shared<ServerLink>(std::weak_ptr<Interaction>(), 1, ServerAddress{"s:1", "s", 1});
  std::shared_ptr<Transaction> open[3];
  for (uint32_t i = 0; i < 3; ++i) {
    open[i] = std::make_shared<Transaction>(i + 1, link);
    open[i]->m_returnMode = static_cast<uint16_t>(i + 1);
    link->adopt(i + 1, open[i]);
  }
  size_t at = 0;
  while (size - at >= 8) {
    const uint8_t* m = data + at;
    size_t length = static_cast<size_t>(m[0]) << 24 | static_cast<size_t>(m[1]) << 16 |
                    static_cast<size_t>(m[2]) << 8 | m[3];
    if (length < 8 || length > size - at) length = size - at;
    if (link->dispatch(std::span<const uint8_t>(m, length)) != 0) break;
    at += length;
  }
  for (auto& t : open) {
    uint16_t wire = 0;
    std::string text;
    t->result(wire, text);
    t->waitResult(0);
    t->drop();
  }
  return 0;
}

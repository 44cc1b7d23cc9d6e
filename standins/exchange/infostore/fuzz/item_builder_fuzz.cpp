// The host's item builder over any mail bytes: every part it hands over is
// bounded (each takes text of its own, so no more parts than bytes), and
// composing the message again with every part changed works on whatever it
// built.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "standins/exchange/infostore/item_builder.h"
#include "tests/support/fuzz_target.h"

using namespace velmoran::exchange::infostore;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string mail(reinterpret_cast<const char*>(data), size);
  ItemPlace place{"HOST", "Group\\Store", "ann", "/Top Of Information Store/Inbox", "file://./x"};
  BuiltItem item;
  if (!BuildItem(mail, place, true, item)) return 0;
  if (item.parts.size() > size + 1) abort();
  std::map<int32_t, std::string> changed;
  for (const ItemPart& p : item.parts) {
    if (p.content.size() > size * 4 + 64) abort();
    if (p.name.size() > kMaxHeaderText) abort();
    changed[p.index] = p.body ? "\r\n \r\n" : "";
  }
  for (const auto& [tag, value] : item.properties)
    if (value.size() > kMaxHeaderText * 2 + kMaxAddresses * 16 && tag != 0x0E97001F && tag != 0x0E98001F) abort();
  std::string composed;
  (void)ComposeItem(mail, changed, composed);
  return 0;
}

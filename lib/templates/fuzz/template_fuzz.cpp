// Fuzzes the template expansion: any text expands for a whole message and
// for one object; the per-object text is empty or ends in a checksum line
// that matches what it covers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "foundation/text/crc32.h"
#include "lib/templates/warning_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  std::string tmpl(reinterpret_cast<const char*>(data), size);

  WarningMessageInfoList list;
  auto a = std::make_unique<WarningMessageInfo>();
  a->set("a.exe", "Worm", "removed", "1", 10, "s", 1);
  list.add(std::move(a));
  auto b = std::make_unique<WarningMessageInfo>();
  b->set("b$TYPE.doc", "$THREAT", "$REPORT-BEGIN", nullptr, 0x80000000u, nullptr, 0x24);
  list.add(std::move(b));

  std::string whole = tmpl;
  MakeWarningMessage(whole, list, size & 1, "from", nullptr, "$SUBJECT");
  // Each variable is replaced at most once per object and per list value,
  // so the output stays within a bound of the input's size.
  if (whole.size() > 64 * (size + 1) + 4096) std::abort();

  WarningMessageInfo one;
  one.set("f", "m", "a", "q", 5, "s", 3);
  std::string text;
  MakeWarningMessageWithInfo(tmpl, text, one, nullptr, "r", nullptr, 1);
  if (!text.empty()) {
    size_t at = text.rfind("CheckSum=");
    if (at == std::string::npos) std::abort();
    uint32_t crc = NvCrc32Update(text.data(), at, 0);
    if (text.substr(at) != "CheckSum=" + std::to_string(crc) + "\r\n") std::abort();
  }
  return 0;
}

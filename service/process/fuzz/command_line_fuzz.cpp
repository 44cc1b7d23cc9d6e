// The command line's splitter and its traced form on any text: the traced
// form never shows the password that was read.
#include "service/process/command_line.h"
#include "tests/support/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const velmoran::nvavmsed::CommandLine line = velmoran::nvavmsed::ParseOptions(text);
  const std::string masked = velmoran::nvavmsed::MaskPasswords(text);
  // A password of a separator-free text of its own is never traced.
  if (line.hasPassword && line.password.size() >= 8 && text.find(line.password) == text.rfind(line.password) &&
      masked.find(line.password) != std::string::npos)
    __builtin_trap();
  (void)velmoran::nvavmsed::UsageText(text.substr(0, 64));
  return 0;
}

// The uninstall-string path on arbitrary bytes: the token rewrites and the
// split into a program and its arguments.
#include <string>

#include "platform/process/process.h"
#include "setup/avremover/avremover.h"
#include "tests/support/fuzz_target.h"

namespace av = velmoran::avremover;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string a = av::ReplaceToken(text, av::kUninstallStringBytes, "/U", "/S");
  std::string b = av::ReplaceToken(a, av::kUninstallStringBytes, "/interact=1", "/interact=0");
  if (b.size() >= av::kUninstallStringBytes || b.find("/U") != std::string::npos) __builtin_trap();
  std::vector<std::string> argv = plat::proc::SplitCommandLine(b);
  (void)argv;
  return 0;
}

// Feeds arbitrary bytes to the trace configuration parser, then writes a few
// lines with whatever settings it produced. Writes go to a hook, so no file
// is created whatever "tf" names.
#include <cstddef>
#include <cstdint>

#include "foundation/trace/trace.h"
#include "foundation/trace/trace_internal.h"
#include "tests/support/fuzz_target.h"

namespace {

size_t g_written = 0;

void CountWrite(const char*, size_t size) { g_written += size; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmoran::trace_detail;
  static bool init = [] {
    SetWriteHook(CountWrite);
    return true;
  }();
  (void)init;
  ParseConfigText(reinterpret_cast<const char*>(data), size);
  g_debugOutput = true;
  DebugModuleEnabled("NVSMTPHK");
  DebugModuleEnabled("");
  DebugTrace("NVSMTPHK", TRACE_ERROR, 0, "line %d\n", 1);
  DebugTrace("address_set", TRACE_INFO, 16, "%s", "x\n");
  {
    DebugScope scope("NVSMTPHK", "scope\n");
  }
  DebugAddIndent(-DebugGetIndent());
  DebugSetEnabled(true);
  return 0;
}

// Fuzzes the check of an internal request's Message-ID: any text is read
// without fault, and a forged stamp is never accepted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "quarantine-client/mark/internal_request.h"
#include "tests/support/temp_folder.h"

namespace {

// The secret is made below a machine root of the fuzz run's own.
struct FuzzRoot {
  FuzzRoot() {
    if (folder.empty()) std::abort();
    setenv("VELMORAN_ROOT", folder.path().c_str(), 1);
  }
  velmoran::test::TempFolder folder{"velmoran-fuzz-message-id"};
};
FuzzRoot g_root;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1024) return 0;
  const std::string id(reinterpret_cast<const char*>(data), size);
  if (!velmoran::mark::CheckRequestMessageId(id, "X")) return 0;
  // Only a stamp made with the secret passes; the fuzzer cannot know it.
  const size_t dot = id.rfind('.');
  std::string again;
  if (!velmoran::mark::MakeRequestMessageId("X", id.substr(0, dot), again) || again != id) std::abort();
  return 0;
}

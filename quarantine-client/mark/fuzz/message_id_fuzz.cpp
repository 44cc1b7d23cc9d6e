// Fuzzes the check of a released Message-Id: any text is parsed without
// fault, and a forged one is never accepted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "quarantine-client/mark/release_mark.h"
#include "tests/support/temp_folder.h"

namespace {

// The secret is made below a machine root of the fuzz run's own.
struct FuzzRoot {
  FuzzRoot() {
    if (folder.empty()) std::abort();
    setenv("VELMORAN_ROOT", folder.path().c_str(), 1);
  }
  velmoran::test::TempFolder folder{"velmoran-fuzz-mark"};
};
FuzzRoot g_root;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  std::string id(reinterpret_cast<const char*>(data), size);
  uint64_t qid = 0;
  if (velmoran::mark::VerifyReleasedMessageId(id, "postmaster@example.test", "X", &qid)) {
    // Only a mark made with the secret passes; the fuzzer cannot know it.
    std::string again;
    size_t dot = id.rfind('.');
    if (!velmoran::mark::MakeReleaseMark("postmaster@example.test", "X", id.substr(0, dot), again) ||
        id.substr(dot + 1, velmoran::mark::kMarkHexChars) != again) {
      std::abort();
    }
  }
  return 0;
}

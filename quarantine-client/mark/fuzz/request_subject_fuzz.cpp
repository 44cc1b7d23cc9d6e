// Fuzzes the check of an internal request's subject: any text is read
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
  velmoran::test::TempFolder folder{"velmoran-fuzz-request"};
};
FuzzRoot g_root;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4 || size > 1024) return 0;
  const uint32_t now = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
                       static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
  std::string subject(reinterpret_cast<const char*>(data) + 4, size - 4);
  using velmoran::mark::RequestSubject;
  const RequestSubject result = velmoran::mark::CheckRequestSubject(subject, "X", now, 0);
  if (result == RequestSubject::kAccepted || result == RequestSubject::kTooOld) {
    // Only a stamp made with the secret passes; the fuzzer cannot know it.
    const size_t dot = subject.rfind('.');
    const size_t start = subject.find_first_not_of(" \t");
    std::string again;
    if (!velmoran::mark::MakeRequestStamp("X", subject.substr(start, dot - start), again) ||
        subject.substr(dot + 1) != again) {
      std::abort();
    }
  }
  return 0;
}

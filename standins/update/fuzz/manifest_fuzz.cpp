// Reads the input as an update manifest; what it accepts must hold its own
// bounds and name only plain folder entries.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "standins/update/manifest.h"
#include "tests/support/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  mfverify::Manifest m;
  std::string error;
  if (!mfverify::ReadManifest(in, m, error)) return 0;
  if (m.files.empty() || m.files.size() > mfverify::kMaxManifestFiles || m.signedLength > size ||
      m.certificate.empty() || m.signature.empty())
    std::abort();
  for (const mfverify::ManifestFile& f : m.files)
    if (!mfverify::IsPlainFileName(f.name) || mfverify::FindManifestFile(m, f.name) != &f) std::abort();
  std::string round;
  if (!mfverify::DecodeBase64(mfverify::EncodeBase64(m.certificate), round) || round != m.certificate) std::abort();
  return 0;
}

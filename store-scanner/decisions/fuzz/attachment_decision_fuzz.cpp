// AttachmentShouldBeProcessed with any name, file lists and recogniser
// output: the decision never fails, and a recogniser failure always
// processes the attachment.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "store-scanner/decisions/attachment_decision.h"
#include "tests/support/fuzz_target.h"

using namespace velmoran::storescan;

namespace {
std::string Take(const uint8_t*& p, const uint8_t* end) {
  const uint8_t* stop = p;
  while (stop < end && *stop != 0xFF) ++stop;
  std::string s(reinterpret_cast<const char*>(p), static_cast<size_t>(stop - p));
  p = stop < end ? stop + 1 : end;
  return s;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t* p = data + 2;
  const uint8_t* end = data + size;
  const std::string name = Take(p, end);
  CMatchlistEntry included, excluded;
  included.m_active = excluded.m_active = true;
  included.m_type = data[0] % 3;
  excluded.m_type = (data[0] / 3) % 3;
  included.m_filter = Take(p, end);
  excluded.m_filter = Take(p, end);
  const std::string text = Take(p, end);
  const int32_t status = static_cast<int32_t>(data[1] % 8);
  Recogniser recogniser = [&](FTR_EXTERNAL_IF*) {
    Recognition r;
    r.status = status;
    if (status == kFtrOk) r.extensions = SplitExtensions(text.c_str());
    return r;
  };
  const bool useRecogniser = (data[0] & 0x80) != 0;
  const bool decided = AttachmentShouldBeProcessed(name, included, excluded, nullptr, useRecogniser, recogniser);
  const bool failed = status != kFtrOk && status != kFtrNotRecognised;
  if (useRecogniser && failed && !decided) abort();
  return 0;
}

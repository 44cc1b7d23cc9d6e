// AttachmentRuleApplies with any name, file lists and recogniser output:
// the decision never fails, and content the recogniser cannot name is always
// scanned and never stripped by type.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "scan-client/filetype/attachment_decision.h"
#include "tests/support/fuzz_target.h"

using namespace velmoran::scanclient;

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
  const Recognition found = RecognitionOf(status, text.c_str());
  const Recogniser recogniser = [&] { return found; };
  const bool useRecogniser = (data[0] & 0x80) != 0;
  const bool scan = AttachmentRuleApplies(AttachmentRule::kScan, name, included, excluded, useRecogniser, recogniser);
  const bool strip = AttachmentRuleApplies(AttachmentRule::kStrip, name, included, excluded, useRecogniser, recogniser);
  const bool unnamed = status != kFtrOk || found.extensions.empty();
  if (useRecogniser && unnamed && !scan) abort();
  // Unnamed content strips only as its name alone would.
  if (useRecogniser && unnamed &&
      strip != AttachmentRuleApplies(AttachmentRule::kStrip, name, included, excluded, false, recogniser))
    abort();
  return 0;
}

// Fuzzes the splitting of the recogniser's type text and the decision that
// uses it: every extension is a non-empty, trimmed token without blanks, the
// extensions stand in the text in their order, and the decision runs without
// fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/text/strings.h"
#include "scan-client/filetype/attachment_decision.h"
#include "tests/support/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  size_t pos = 0;
  for (const std::string& extension : velmoran::scanclient::SplitRecognisedExtensions(text.c_str())) {
    if (extension.empty() || extension.find(' ') != std::string::npos || Trimmed(extension) != extension) std::abort();
    pos = text.find(extension, pos);
    if (pos == std::string::npos) std::abort();
    pos += extension.size();
  }
  CMatchlistEntry include;
  include.m_active = true;
  include.m_type = 1;
  include.m_filter = "*.exe\n*.zip\n";
  CMatchlistEntry exclude = include;
  exclude.m_filter = "*.jpg\n";
  using velmoran::scanclient::AttachmentRule;
  const velmoran::scanclient::Recognition found = velmoran::scanclient::RecognitionOf(0, text.c_str());
  for (AttachmentRule rule : {AttachmentRule::kScan, AttachmentRule::kStrip})
    (void)velmoran::scanclient::AttachmentRuleApplies(rule, "photo.jpg", include, exclude, true, [&] { return found; });
  return 0;
}

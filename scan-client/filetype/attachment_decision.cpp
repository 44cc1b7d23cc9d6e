#include "scan-client/filetype/attachment_decision.h"

#include "foundation/text/strings.h"
#include "foundation/trace/trace.h"
#include "platform/text.h"
#include "standins/typerec/typerec.h"

namespace velmoran::scanclient {

namespace {

constexpr const char* kAttachmentDecisionModule = "evsi";

// Stem (with its dot) and extension at the last dot of the last path
// element; a name without one gets a trailing dot and no extension.
void SplitAttachmentName(std::string_view name, std::string& stem, std::string& extension) {
  const size_t slash = name.find_last_of("/\\");
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    stem = std::string(name) + ".";
    extension.clear();
    return;
  }
  stem = std::string(name.substr(0, dot + 1));
  extension = std::string(name.substr(dot + 1));
}

// The text's first `maxChars` characters (UTF-8).
std::string FirstCharsOf(std::string_view text, size_t maxChars) {
  std::u32string chars = NvDecodeUtf8(text);
  if (chars.size() <= maxChars) return std::string(text);
  chars.resize(maxChars);
  return NvEncodeUtf8(chars);
}

const char* RuleTraceName(AttachmentRule rule) { return rule == AttachmentRule::kScan ? "scan" : "strip"; }

}  // namespace

std::string_view ComparableFileName(std::string_view name) {
  const size_t end = name.find_last_not_of(". ");
  return end == std::string_view::npos ? std::string_view() : name.substr(0, end + 1);
}

std::vector<std::string> SplitRecognisedExtensions(const char* types) {
  std::vector<std::string> extensions;
  if (types == nullptr || !plat::IsValidUtf8(types)) return extensions;
  const std::string text = FirstCharsOf(types, kRecognisedTypesMaxChars);
  ForEachWord(
      text, [](char c) { return c == ' '; },
      [&](std::string_view token) {
        const std::string_view extension = Trimmed(token);
        if (!extension.empty()) extensions.emplace_back(extension);
      });
  return extensions;
}

Recognition RecognitionOf(int32_t status, const char* types) {
  Recognition r;
  r.status = status;
  if (status == kFtrOk) r.extensions = SplitRecognisedExtensions(types);
  return r;
}

Recognition RecogniseStream(FTR_EXTERNAL_IF* stream) {
  if (stream == nullptr) return {};
  FtrStream known(stream);
  typerec::FTR_RESULT record{};
  const int32_t status = typerec::typerecRecognize(known.name().substr(0, kFtrPseudoNameMax).c_str(), &record);
  record.extensions[sizeof record.extensions - 1] = '\0';
  if (status == kFtrOk) {
    NVTRACE(kAttachmentDecisionModule, TRACE_INFO, 5, "FTR returned : '%s'\n", record.extensions);
  } else {
    NVTRACE(kAttachmentDecisionModule, TRACE_INFO, 5, "FTR returned error %d\n", status);
  }
  return RecognitionOf(status, record.extensions);
}

const CMatchlistEntry& ScanListOrEveryFile(const CMatchlistEntry& included) {
  static const CMatchlistEntry kEveryFile{true, "", 1, "*"};
  return included.name().empty() ? kEveryFile : included;
}

bool AttachmentRuleApplies(AttachmentRule rule, std::string_view rawName, const CMatchlistEntry& included,
                           const CMatchlistEntry& excluded, bool useRecogniser, const Recogniser& recognise) {
  const char* const what = RuleTraceName(rule);
  if (rawName.empty()) {
    NVTRACE(kAttachmentDecisionModule, TRACE_WARNING, 3, "No attachment name: %s it\n", what);
    return true;
  }
  const std::string name(ComparableFileName(rawName));
  const bool isIncluded = included.Matches(name);
  const bool isExcluded = excluded.Matches(name);
  NVTRACE(kAttachmentDecisionModule, TRACE_INFO, 5, "%s '%s': inc_list '%s' %d, exc_list '%s' %d\n", what, name.c_str(),
          included.m_name.c_str(), isIncluded, excluded.m_name.c_str(), isExcluded);
  if (isIncluded && !isExcluded) {
    NVTRACE(kAttachmentDecisionModule, TRACE_INFO, 3, "'%s' is included by its name: %s\n", name.c_str(), what);
    return true;
  }
  if (!useRecogniser) {
    NVTRACE(kAttachmentDecisionModule, TRACE_INFO, 3, "FTR is disabled: '%s' is not included by its name\n",
            name.c_str());
    return false;
  }
  const Recognition found = recognise ? recognise() : Recognition{};
  if (found.status != kFtrOk || found.extensions.empty()) {
    // Content the recogniser cannot name is scanned, and never stripped by
    // its type.
    NVTRACE(kAttachmentDecisionModule, TRACE_WARNING, 3, "FTR recognised nothing in '%s' (status %d): %s\n",
            name.c_str(), found.status, rule == AttachmentRule::kScan ? "scan it" : "not stripped by type");
    return rule == AttachmentRule::kScan;
  }
  std::string stem, extension;
  SplitAttachmentName(name, stem, extension);
  if (isExcluded) {
    for (const std::string& e : found.extensions) {
      if (plat::IEquals(e, extension)) {
        NVTRACE(kAttachmentDecisionModule, TRACE_INFO, 3,
                "'%s' is excluded and FTR confirms its extension: not to %s\n", name.c_str(), what);
        return false;
      }
    }
    NVTRACE(kAttachmentDecisionModule, TRACE_INFO, 5, "'%s' is excluded, but FTR does not confirm its extension\n",
            name.c_str());
  }
  for (const std::string& e : found.extensions) {
    if (included.Matches(stem + e)) {
      NVTRACE(kAttachmentDecisionModule, TRACE_INFO, 3, "'%s' is included by its FTR extension '%s': %s\n",
              name.c_str(), e.c_str(), what);
      return true;
    }
  }
  NVTRACE(kAttachmentDecisionModule, TRACE_INFO, 3, "No FTR extension of '%s' is included: not to %s\n", name.c_str(),
          what);
  return false;
}

}  // namespace velmoran::scanclient

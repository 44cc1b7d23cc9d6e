#include "store-scanner/decisions/attachment_decision.h"

#include <cstring>

#include "foundation/trace/trace.h"
#include "platform/text.h"
#include "standins/typerec/typerec.h"

namespace velmoran::storescan {

namespace {

constexpr const char* kModule = "evsi";

// Stem (with its dot) and extension at the last dot of the last path
// element; a name without one gets a trailing dot and no extension.
void SplitName(const std::string& name, std::string& stem, std::string& extension) {
  size_t slash = name.find_last_of("/\\");
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
    stem = name + ".";
    extension.clear();
    return;
  }
  stem = name.substr(0, dot + 1);
  extension = name.substr(dot + 1);
}

}  // namespace

std::vector<std::string> SplitExtensions(const char* text) {
  std::vector<std::string> out;
  if (text == nullptr) return out;
  size_t length = strnlen(text, kFtrExtensionTextMax);
  std::string token;
  for (size_t i = 0; i <= length; ++i) {
    char c = i < length ? text[i] : ' ';
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      if (!token.empty()) out.push_back(std::move(token));
      token.clear();
    } else {
      token += c;
    }
  }
  return out;
}

Recognition RecogniseStream(FTR_EXTERNAL_IF* stream) {
  Recognition r;
  if (stream == nullptr) return r;
  scanclient::FtrStream known(stream);
  typerec::FTR_RESULT record{};
  r.status = typerec::typerecRecognize(known.name().substr(0, kFtrPseudoNameMax).c_str(), &record);
  if (r.status == kFtrOk) {
    record.extensions[sizeof record.extensions - 1] = '\0';
    r.extensions = SplitExtensions(record.extensions);
    NVTRACE(kModule, TRACE_INFO, 5, "FTR returned %zu extensions : '%s'\n", r.extensions.size(), record.extensions);
  } else {
    NVTRACE(kModule, TRACE_INFO, 5, "FTR returned error %d\n", r.status);
  }
  return r;
}

const CMatchlistEntry& ScanListOrEveryFile(const CMatchlistEntry& included) {
  static const CMatchlistEntry kEveryFile{true, "", 1, "*"};
  return included.name().empty() ? kEveryFile : included;
}

bool AttachmentShouldBeProcessed(const std::string& name, const CMatchlistEntry& included,
                                 const CMatchlistEntry& excluded, FTR_EXTERNAL_IF* stream, bool useRecogniser,
                                 const Recogniser& recogniser) {
  if (name.empty()) {
    NVTRACE(kModule, TRACE_WARNING, 3, "Bad input parameter, process it!\n");
    return true;
  }
  const bool isIncluded = included.Matches(name);
  const bool isExcluded = excluded.Matches(name);
  NVTRACE(kModule, TRACE_INFO, 5, "inc_list : '%s', orig_included=%u\n", included.m_name.c_str(), isIncluded);
  NVTRACE(kModule, TRACE_INFO, 5, "exc_list : '%s', orig_excluded=%u\n", excluded.m_name.c_str(), isExcluded);
  if (!useRecogniser) {
    NVTRACE(kModule, TRACE_INFO, 5, "FTR is disabled\n");
    if (isExcluded) {
      NVTRACE(kModule, TRACE_INFO, 3,
              "Atachment is excluded from processing due to its extension is in 'excluded' list\n");
      return false;
    }
    if (isIncluded) {
      NVTRACE(kModule, TRACE_INFO, 3, "Atachment is included for processing due to its extension is 'included'\n");
      return true;
    }
    NVTRACE(kModule, TRACE_INFO, 3,
            "Atachment is excluded from processing due to its extension is not present in both 'included' and "
            "'excluded' lists\n");
    return false;
  }
  NVTRACE(kModule, TRACE_INFO, 5, "FTR will be used\n");
  std::string stem, extension;
  SplitName(name, stem, extension);
  bool recognised = false;
  Recognition found;
  auto recognise = [&] {
    if (!recognised) found = recogniser ? recogniser(stream) : Recognition{};
    recognised = true;
  };
  if (isExcluded) {
    recognise();
    if (found.status == kFtrOk) {
      for (const std::string& e : found.extensions) {
        if (plat::IEquals(e, extension)) {
          NVTRACE(kModule, TRACE_INFO, 3,
                  "Atachment is excluded from processing due to its extension is 'excluded' and right of extension "
                  "is confirmed by FTR\n");
          return false;
        }
      }
    }
    NVTRACE(kModule, TRACE_INFO, 5, "Extension is in 'excluded' list, but FTR doesn't confirm right of extention.\n");
  } else if (isIncluded) {
    NVTRACE(kModule, TRACE_INFO, 3,
            "Atachment is included for processing due to its extension is not 'excluded' and is 'included'\n");
    return true;
  } else {
    NVTRACE(kModule, TRACE_INFO, 5, "Extension is not 'excluded' and is not 'included'.\n");
  }
  recognise();
  if (found.status != kFtrOk && found.status != kFtrNotRecognised) {
    NVTRACE(kModule, TRACE_WARNING, 3,
            "FTR failed during recognition (code 0x%x). Atachment is included for processing due to security "
            "reason.\n",
            static_cast<unsigned>(found.status));
    return true;
  }
  NVTRACE(kModule, TRACE_INFO, 5, "Performing checking with FTR extensions...\n");
  for (const std::string& e : found.extensions) {
    if (included.Matches(stem + e)) {
      NVTRACE(kModule, TRACE_INFO, 3,
              "Atachment is included for processing due to FTR detected 'included' extension '%s'\n", e.c_str());
      return true;
    }
  }
  NVTRACE(kModule, TRACE_INFO, 3,
          "Atachment is excluded from processing due to no FTR-detected extensions is present in 'included' list\n");
  return false;
}

}  // namespace velmoran::storescan

#include "foundation/program/language_part.h"

#include "foundation/text/lang.h"
#include "foundation/trace/trace.h"

namespace velmoran::program {

bool LanguagePart::start() {
  if (!initLangSupport()) {
    NVTRACE(m_options.traceModule, TRACE_ERROR, 1, "Failed initializing localization support\n");
    return false;
  }
  if (setUserLanguage(m_options.productOid, kDefaultLanguage) && NvLoadLocalisedTexts(m_options.texts)) return true;
  NVTRACE(m_options.traceModule, TRACE_ERROR, 1, "init_global_strings() Failed\n");
  if (!m_options.textsRequired) return true;
  termLangSupport();
  return false;
}

void LanguagePart::stop() { termLangSupport(); }

}  // namespace velmoran::program

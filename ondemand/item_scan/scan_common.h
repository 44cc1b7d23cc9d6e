#pragma once
// What the item scanner's files share: the trace module, the numbers of the
// localised texts it shows (foundation/text/loaded_texts.h, loaded by the
// program at start-up), and the exception guard of every operation that
// touches message objects: a structured exception goes to the process's
// reporter, any other is traced, and the operation answers E_FAIL.
#include <cstdint>

#include "foundation/crash/crash_handler.h"
#include "foundation/trace/trace.h"
#include "platform/types.h"
#include "lib/templates/warning_message.h"

namespace velmoran::ods {

constexpr const char kTraceModule[] = "NVSTRODS";

// Texts besides the templates' own (kTextNone 1001, kTextUnknown 1002,
// kTextUnknownSender 1004, kTextUnknownRecipient 1005).
constexpr uint32_t kTextRemovedAction = 1006;    // an object handled
constexpr uint32_t kTextMessageBody = 1010;      // the object name of a body
constexpr uint32_t kTextMessage = 1014;          // the object name of a whole item
constexpr uint32_t kTextDisallowedLabel = 1011;  // label of a "Disallowed..." verdict
constexpr uint32_t kTextScanFailure = 1013;      // label of a scan error
constexpr uint32_t kTextSuspiciousLabel = 1017;  // label of other suspicious verdicts
constexpr uint32_t kTextReportedOnly = 1018;     // an object reported and left alone

// Thrown by THROW_IF_FAILED inside a guarded body.
struct HrFailure {
  HRESULT hr;
};
#define THROW_IF_FAILED(expr)                                    \
  do {                                                           \
    HRESULT hr_ = (expr);                                        \
    if (FAILED(hr_)) throw ::velmoran::ods::HrFailure{hr_};      \
  } while (0)

// Runs the body under the exception translator: its HRESULT, the failure a
// THROW_IF_FAILED threw, or E_FAIL after any other exception.
template <class F>
HRESULT GuardCall(F&& body) noexcept {
  return NvGuardedCall([&]() -> HRESULT {
    try {
      return body();
    } catch (const HrFailure& f) {
      return f.hr;
    } catch (const SE_Exception&) {
      throw;
    } catch (...) {
      NVTRACE(kTraceModule, TRACE_ERROR, 0, "***EXCEPTION!!!\n");
      return E_FAIL;
    }
  });
}

}  // namespace velmoran::ods

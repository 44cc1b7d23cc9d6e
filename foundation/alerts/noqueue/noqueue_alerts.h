#pragma once
// Alerting without a queue, for the quarantine manager, the scan server, the
// on-demand scanner and the update handler: each report_event sends its alert
// at once on the caller's thread (2000 ms, no retry) and says whether the
// agent took it.
//
// The names are those of the protection service's queued alerts
// (foundation/alerts/alerts.h); this form lives in namespace `noqueue` so a
// deliverable picks one explicitly (`noqueue::report_event(...)` or a
// using-declaration in its own namespace).
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "foundation/alerts/alert_args.h"
#include "foundation/alerts/alert_def.h"
#include "foundation/alerts/alert_record.h"

namespace noqueue {

constexpr uint32_t kSendTimeoutMs = 2000;

// Size marker of the records this process sends: 74 (wide, the default) for
// the 64-bit deliverables, 42 for the 32-bit ones (quarantine manager,
// update handler, scan server). Set once at start-up.
void SetRecordMarker(uint16_t marker);

// Stores the session and copies of the source texts. Any null argument:
// traces "Invalid parameter" and changes nothing (false).
bool report_init(HNVMAMODULE session, const char* sourceName, const char* sourceOid);
// Frees the source texts (the session stays); true.
bool report_close();

// Sends one alert: at most 10 arguments; carriage returns and line feeds in
// them become blanks (in the caller's own buffer or std::string too);
// severities 1, 2, 3 and 5 stay, others become 4. True when the agent's
// status has neither top bit set.
bool report_event_args(uint32_t severity, uint16_t alertId, uint32_t count, const alerts_detail::Arg* args,
                       size_t given);
template <class... A>
bool report_event(uint32_t severity, uint16_t alertId, uint32_t count, A&&... args) {
  alerts_detail::Arg list[] = {alerts_detail::MakeArg(args)..., alerts_detail::Arg{}};
  return report_event_args(severity, alertId, count, list, sizeof...(A));
}
// A catalogue alert with its arguments, as many as the entry declares.
template <uint32_t N, class... A>
bool report_event(const Alert<N>& alert, A&&... args) {
  CheckAlertArgCount<N, sizeof...(A)>();
  return report_event(alert.severity, alert.id, N, std::forward<A>(args)...);
}
// A catalogue alert with its arguments as a list (layers that hand alerts
// through hooks). A list of another length than the entry declares is
// traced and not sent (false).
bool report_event_list(const AlertDef& alert, const std::vector<std::string>& args);

}  // namespace noqueue

#pragma once
// The message scanner's administrator alerts. Each is raised with the
// severity the direction's settings give (withSeverity); none is raised at
// severity 0. Arguments 1 to 3 are always the mail's sender, its
// recipients and its subject; in the alerts of one object, 4 is the
// "unknown" text (1003) and the object's size is in decimal.
#include "foundation/alerts/alert_def.h"

namespace velmoran::smtpsink::alerts {

// An infected, disinfected, replaced or grayware object: 5 object name,
// 6 size, 7 threat name, 8 action words, 9 quarantine id.
inline constexpr Alert<9> kObjectInfected{100, 3};
// A problematic mail stopped: nested deeper than the limit, or an unscannable,
// infected or outbreak mail by the whole-message query: 4 the reason text,
// 5 the quarantine id.
inline constexpr Alert<5> kProblematicMail{321, 3};
// A removed object (a stripped attachment, a removed archive or suspicious
// object): arguments as the scan client's kAlertObjectScanFailed
// (scan-client/manager/alerts.h), which the scanner raises for an object it
// could not scan.
inline constexpr Alert<9> kObjectRemoved{360, 3};
// A mail whose body or subject holds a disallowed keyword: 4 the action
// words, 5 the quarantine id, 6 the reason (with the keyword).
inline constexpr Alert<6> kDisallowedContent{500, 3};
// Any other finding (a suspicious object kept, an unsafe one): arguments as
// kObjectInfected.
inline constexpr Alert<9> kObjectFinding{510, 3};

// A mail handled without its quarantine copy: the copy could not be made
// (neither the quarantine manager nor the spool took it) for as many
// tries or as long as the routing sink defers such a mail, so the scan's
// action (remove the object, stop the mail) was carried out without it:
// 4 the reason text. Raised once per such mail, at this severity whatever
// the direction's settings.
inline constexpr Alert<4> kMailNotQuarantined{620, 2};

// A detection in the whole mail as received (the engines' own mail,
// archive and encoding parsing) that the part walk did not explain: the
// mail is stopped and quarantined whole. 4 the detection name, 5 the
// quarantine id. Raised at this severity whatever the settings say: it
// tells of a shape the walk does not reach.
inline constexpr Alert<5> kUnexplainedDetection{322, 3};

// This library's block: every entry above, joined by the catalogue of each
// program that links it.
inline constexpr AlertDef kSinkScannerAlerts[] = {
    kObjectInfected, kProblematicMail,    kObjectRemoved,        kDisallowedContent,
    kObjectFinding,  kMailNotQuarantined, kUnexplainedDetection,
};

}  // namespace velmoran::smtpsink::alerts

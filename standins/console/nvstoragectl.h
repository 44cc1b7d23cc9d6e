#pragma once
// nvstoragectl: the protection service's lists from the shell, read through
// the storage classes the way the scanners read them (platform/com proxies
// of lib/service/storage_api).
//
//   nvstoragectl mailboxes         one line per mailbox: name, URL, e-mail
//   nvstoragectl folders           one line per public folder: name, URL
//   nvstoragectl find ADDRESS      type (1 user, 2 public folder) and URL of
//                                  the recipient ("Name <a@b>" and "SMTP:"
//                                  forms are taken)
//   nvstoragectl dn LEGACYDN       the SMTP address and mailbox name of a
//                                  legacyExchangeDN
//   nvstoragectl refresh [MS]      a new cycle of both lists (wait MS, no
//                                  limit by default) and its results
//
// A list is read only once the service has finished its first cycle of it.
// Fields are tab-separated, with control characters and backslashes as
// C-style escapes (DebugEscaped), so a name from the directory never reaches
// the terminal as a control sequence. Exit codes: 0 done, 1 not found or
// not ready, 2 usage, 3 the service cannot be reached.
#include <ostream>
#include <string>
#include <vector>

namespace velmoran::console {

int NvstoragectlMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace velmoran::console

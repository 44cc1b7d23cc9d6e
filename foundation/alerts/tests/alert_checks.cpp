// Alert raises and catalogues as alert_checks.cmake compiles them: as it
// stands the file compiles; FAULT_DUPLICATE_ID gives two entries of one
// catalogue, from two joined blocks, the same id, FAULT_ARG_COUNT raises
// entries with other numbers of arguments than they declare.
#include <string>
#include <vector>

#include "foundation/alerts/alert_def.h"
#include "foundation/alerts/alerts.h"
#include "foundation/alerts/noqueue/noqueue_alerts.h"
#include "service/process/alert_catalogue.h"

namespace {

constexpr Alert<0> kNone{1, 1};
constexpr Alert<2> kTwo{2, 3};
#ifdef FAULT_DUPLICATE_ID
constexpr Alert<1> kOne{2, 2};
#else
constexpr Alert<1> kOne{3, 2};
#endif
// Two libraries' blocks joined into a program's catalogue.
constexpr AlertDef kFirstAlerts[] = {kNone, kTwo};
constexpr AlertDef kSecondAlerts[] = {kOne};
constexpr auto kCatalogue = JoinAlertBlocks(kFirstAlerts, kSecondAlerts);
static_assert(FirstDuplicateAlertId(kCatalogue) < 0, "two alerts of the program share an id");

// A hook as the transactions' host has it: the entry with a braced list of
// texts, or the entry as a value with a list built at run time.
struct Host {
  virtual ~Host() = default;
  virtual size_t alert(const AlertDef&, const std::vector<std::string>& args) { return args.size(); }
  template <uint32_t N>
  size_t alert(const Alert<N>& entry, AlertArgs<N> args) {
    return alert(entry, args.list);
  }
};

[[maybe_unused]] bool RaiseAll(Host& host, const std::string& text, const std::vector<std::string>& built) {
  bool ok = report_event(kNone) && report_event(kTwo, text, "b") && noqueue::report_event(kOne.withSeverity(4), text);
  ok = ok && host.alert(kNone, {}) == 0 && host.alert(kTwo, {text, "b"}) == 2 && host.alert(kTwo, built) == 2;
#ifdef FAULT_ARG_COUNT
  // One wrong count per way of raising, each declared/given pair another, so
  // that each stops the compilation with an error of its own.
  ok = report_event(kOne, text, text);     // 1, 2
  ok = noqueue::report_event(kTwo, text);  // 2, 1
  ok = host.alert(kNone, {text}) == 1;     // 0, 1
  ok = host.alert(kTwo, {}) == 0;          // 2, 0
#endif
  return ok;
}

}  // namespace

#include "foundation/program/program_parts.h"

#include <utility>

#include "foundation/policy/oid_text.h"
#include "foundation/trace/trace.h"

namespace velmoran::program {

namespace {

constexpr const char* kModule = "parts";

bool Covers(const PolicyOid& declared, std::string_view oid) {
  return oid == declared.oid || (declared.subtree && policy::OidBelow(oid, declared.oid));
}

}  // namespace

PartList::PartList(std::vector<Part*> parts) {
  m_entries.reserve(parts.size());
  for (Part* p : parts) m_entries.push_back(Entry{p});
}

bool PartList::bringUp(bool (Part::*step)(), bool Entry::*up, const char* doing, const char* verb) {
  for (Entry& e : m_entries) {
    NVTRACE(kModule, TRACE_INFO, 1, "%s part '%s'\n", doing, e.part->name().c_str());
    if (!(e.part->*step)()) {
      NVTRACE(kModule, TRACE_ERROR, 1, "Part '%s' failed to %s\n", e.part->name().c_str(), verb);
      return false;
    }
    e.*up = true;
  }
  return true;
}

void PartList::bringDown(void (Part::*step)(), bool Entry::*up, const char* doing) {
  for (auto e = m_entries.rbegin(); e != m_entries.rend(); ++e) {
    if (!std::exchange((*e).*up, false)) continue;
    NVTRACE(kModule, TRACE_INFO, 1, "%s part '%s'\n", doing, e->part->name().c_str());
    (e->part->*step)();
  }
}

bool PartList::load() { return bringUp(&Part::load, &Entry::loaded, "Loading", "load"); }
bool PartList::start() { return bringUp(&Part::start, &Entry::started, "Starting", "start"); }
void PartList::stop() { bringDown(&Part::stop, &Entry::started, "Stopping"); }
void PartList::unload() { bringDown(&Part::unload, &Entry::loaded, "Unloading"); }

void PartList::settingsRead() {
  for (const Entry& e : m_entries) {
    NVTRACE(kModule, TRACE_INFO, 1, "Settings read: part '%s'\n", e.part->name().c_str());
    e.part->settingsRead();
  }
}

void PartList::policyChanged(const std::vector<std::string>& changed) {
  for (const Entry& e : m_entries) {
    const std::vector<PolicyOid> declared = e.part->policyOids();
    std::vector<std::string> mine;
    for (const std::string& oid : changed)
      for (const PolicyOid& d : declared)
        if (Covers(d, oid)) {
          mine.push_back(oid);
          break;
        }
    if (mine.empty()) continue;
    NVTRACE(kModule, TRACE_INFO, 1, "Policy change (%u OIDs): part '%s'\n", static_cast<unsigned>(mine.size()),
            e.part->name().c_str());
    e.part->policyChanged(mine);
  }
}

std::vector<std::string> DeliverPolicyChange(HNVMAMSG message, PartList& parts, const policy::ChangeTrace& trace) {
  std::vector<std::string> changed;
  const bool read = policy::ReadPolicyChange(message, trace, [&](std::string_view oid, ZbPolicyVar) {
    if (!oid.empty()) changed.emplace_back(oid);
  });
  if (read) parts.policyChanged(changed);
  return changed;
}

}  // namespace velmoran::program

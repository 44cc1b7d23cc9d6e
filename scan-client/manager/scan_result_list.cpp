#include "scan-client/manager/scan_result_list.h"

namespace velmoran::scanclient {

bool ScanResultList::Add(std::unique_ptr<ScanResult> result) {
  if (!result) return false;
  std::lock_guard<std::mutex> g(m_lock);
  ScanResult& r = *result;
  m_results.push_back(std::move(result));
  switch (r.m_kind) {
    case kFindingInfection:
      ++m_infections;
      m_infectionName = r.m_threatName;
      break;
    case kFindingSuspicious: ++m_suspicious; break;
    case kFindingDisallowed: ++m_disallowed; break;
    case kFindingGrayware: ++m_grayware; break;
    case kFindingStructure:
      ++m_suspicious;
      m_kind5 = true;
      break;
    case kFindingBannedContent:
      ++m_suspicious;
      m_kind6 = true;
      break;
    default: break;  // stored, not counted
  }
  return true;
}

void ScanResultList::Clear() {
  std::lock_guard<std::mutex> g(m_lock);
  m_results.clear();
}

void ScanResultList::ForEach(Callback callback, void* context, void* user) {
  if (!callback) return;
  std::lock_guard<std::mutex> g(m_lock);
  for (const auto& r : m_results) {
    if (r) callback(*r, context, user);
  }
}

size_t ScanResultList::Size() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_results.size();
}
uint32_t ScanResultList::Infections() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_infections;
}
uint32_t ScanResultList::Suspicious() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_suspicious;
}
uint32_t ScanResultList::Disallowed() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_disallowed;
}
uint32_t ScanResultList::Grayware() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_grayware;
}
bool ScanResultList::HasKind5() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_kind5;
}
bool ScanResultList::HasKind6() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_kind6;
}
std::string ScanResultList::InfectionName() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_infectionName;
}

}  // namespace velmoran::scanclient

#include "standins/scanfw/containers/budget.h"

#include <algorithm>

namespace velmoran::containers {

const char* SuspicionText(BudgetStop stop) {
  switch (stop) {
    case BudgetStop::kDepth: return "Exceeded maximum nesting level";
    case BudgetStop::kMemberSize:
    case BudgetStop::kTotalBytes:
    case BudgetStop::kRatio: return "Too high compression ratio. Archive might be broken";
    case BudgetStop::kMembers: return "Exceeded maximum number of files in archive";
    case BudgetStop::kTime: return "Exceeded maximum scan time";
    case BudgetStop::kNone:
    case BudgetStop::kStopped: break;
  }
  return nullptr;
}

ScanBudget::ScanBudget(BudgetLimits limits) : m_limits(std::move(limits)) {
  // A limit of 0 or one above the hard cap means the hard cap.
  if (m_limits.totalBytes == 0 || m_limits.totalBytes > kHardMaxTotalBytes) m_limits.totalBytes = kHardMaxTotalBytes;
  if (m_limits.members == 0 || m_limits.members > kHardMaxMembers) m_limits.members = kHardMaxMembers;
  if (m_limits.depth == 0 || m_limits.depth > kHardMaxDepth) m_limits.depth = kHardMaxDepth;
}

void ScanBudget::Stop(BudgetStop why) {
  BudgetStop none = BudgetStop::kNone;
  m_stopped.compare_exchange_strong(none, why);
}

void ScanBudget::NoteObjectSize(int64_t size) {
  int64_t unknown = -1;
  if (size >= 0) m_objectSize.compare_exchange_strong(unknown, size);
}

uint64_t ScanBudget::TotalAllowance() const {
  const int64_t size = m_objectSize.load();
  if (size < 0) return m_limits.totalBytes;
  const uint64_t bySize = static_cast<uint64_t>(size) > kHardMaxTotalBytes / kExpansionRatio
                              ? kHardMaxTotalBytes
                              : static_cast<uint64_t>(size) * kExpansionRatio;
  return std::min(m_limits.totalBytes, std::max(kExpansionFloor, bySize));
}

bool ScanBudget::KeepGoing() {
  if (m_limits.stop && m_limits.stop()) {
    Stop(BudgetStop::kStopped);
    return false;
  }
  return true;
}

uint64_t ScanBudget::Grant(uint64_t want, uint64_t soFar, BudgetStop* why) {
  *why = BudgetStop::kNone;
  if (!KeepGoing()) {
    *why = BudgetStop::kStopped;
    return 0;
  }
  // One byte past the member limit is produced, so the size shows the excess.
  const uint64_t memberCap = m_limits.memberBytes + 1;
  uint64_t grant = soFar >= memberCap ? 0 : std::min(want, memberCap - soFar);
  if (soFar + grant > m_limits.memberBytes) *why = BudgetStop::kMemberSize;
  const uint64_t allowance = TotalAllowance();
  const BudgetStop totalWhy = allowance < m_limits.totalBytes ? BudgetStop::kRatio : BudgetStop::kTotalBytes;
  uint64_t produced = m_produced.load();
  while (true) {
    uint64_t take = grant;
    BudgetStop takeWhy = *why;
    if (produced + take > allowance) {
      take = produced >= allowance ? 0 : allowance - produced;
      takeWhy = totalWhy;
    }
    if (m_produced.compare_exchange_weak(produced, produced + take)) {
      grant = take;
      *why = takeWhy;
      break;
    }
  }
  if (*why != BudgetStop::kNone) Stop(*why);
  return grant;
}

bool ScanBudget::CountMember() {
  if (m_members.fetch_add(1) + 1 > m_limits.members) {
    Stop(BudgetStop::kMembers);
    return false;
  }
  return true;
}

bool ScanBudget::AllowDepth(uint32_t depth) {
  if (depth >= m_limits.depth) {
    Stop(BudgetStop::kDepth);
    return false;
  }
  return true;
}

}  // namespace velmoran::containers

#include "ondemand/common/ods_statistics.h"

#include "foundation/policy/policy_client.h"
#include "foundation/trace/trace.h"
#include "ondemand/common/ods_oids.h"

namespace velmoran::ods {

void CStatistics::Flush() {
  NVTRACE("", TRACE_INFO, 3, "CStatistics::Flush()\n");
  ODSStatistics copy;
  HNVMAMODULE session = nullptr;
  ErrorCallback onError;
  {
    Locked record(*this);
    session = m_session != nullptr ? m_session->session() : nullptr;
    if (session == nullptr) return;
    copy = *record;
    onError = m_errorCallback;
  }
  // A scheduled task is reported by its scan report instead.
  if (!copy.TaskID.empty()) return;

  namespace s = oid::ods_stats;
  const auto put = [&](const char* oid, uint32_t value) {
    const int32_t rc = ZbpSetPolicyInt(session, oid, static_cast<int32_t>(value));
    if (rc != ZBP_OK && onError) onError(oid, rc);
  };
  put(s::kRemainingTime, copy.RemainingTime);
  put(s::kElapsedTime, copy.ElapsedTime);
  put(s::kMailboxesTotal, copy.Mailboxes.EntriesTotal);
  put(s::kMailboxesDone, copy.Mailboxes.EntriesDone);
  put(s::kPublicFoldersTotal, copy.PublicFolders.EntriesTotal);
  put(s::kPublicFoldersDone, copy.PublicFolders.EntriesDone);
  put(s::kScanned, copy.TotalScanned());
  put(s::kInfected, copy.TotalInfected());
  put(s::kSuspicious, copy.TotalSuspicious());
  put(s::kGrayware, copy.TotalGrayware());
  put(s::kStripped, copy.TotalStripped());
  put(s::kNotScanned, copy.ItemsNotScanned);
  // The later infection wins; at the same second the public folders'.
  const ODSStoreCounters& latest =
      copy.Mailboxes.LastInfectionTime > copy.PublicFolders.LastInfectionTime ? copy.Mailboxes : copy.PublicFolders;
  put(s::kLastInfectionTime, static_cast<uint32_t>(latest.LastInfectionTime));
  ZbpSetPolicyStringW(session, s::kLastInfectionName, latest.LastInfectionName.c_str());
  if (copy.EndTime != 0) put(s::kEndTime, copy.EndTime);
}

}  // namespace velmoran::ods

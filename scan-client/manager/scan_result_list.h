#pragma once
// The findings of one scanned mail: a list of scan results owned by the
// list, counted by kind as they are added. One lock guards the list for the
// whole of each operation; a ForEach callback runs with it held and must not
// call back into the list.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/findings/finding_kind.h"

namespace velmoran::scanclient {

// A result's kind is a FindingKind; kinds 5 and 6 count as suspicious and
// set a flag of their own.

// One finding: its kind, the threat name (the reason text) and what the
// warnings show of the object: its name, the action words, the quarantine
// id, a detail text (the scan server's interaction text or this host) and
// its size in bytes. Texts are UTF-8.
struct ScanResult {
  int32_t m_kind = kFindingInfection;
  std::string m_threatName;
  std::string m_objectName;
  std::string m_actionText;
  std::string m_quarantineId;
  std::string m_detailText;
  uint32_t m_size = 0;
};

class ScanResultList {
 public:
  using Callback = void (*)(const ScanResult& result, void* context, void* user);

  // Takes ownership; false for a null result.
  bool Add(std::unique_ptr<ScanResult> result);
  // Deletes every result; the counters, flags and infection name stay.
  void Clear();
  void ForEach(Callback callback, void* context, void* user);

  size_t Size();
  uint32_t Infections();
  uint32_t Suspicious();
  uint32_t Disallowed();
  uint32_t Grayware();
  bool HasKind5();
  bool HasKind6();
  std::string InfectionName();

 private:
  std::mutex m_lock;
  std::vector<std::unique_ptr<ScanResult>> m_results;
  uint32_t m_infections = 0;
  uint32_t m_suspicious = 0;
  uint32_t m_disallowed = 0;
  uint32_t m_grayware = 0;
  bool m_kind5 = false;
  bool m_kind6 = false;
  std::string m_infectionName;
};

}  // namespace velmoran::scanclient

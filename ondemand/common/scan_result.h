#pragma once
// The detections of one scanned message: a CScanResult per detected,
// stripped or quarantined object (it fills the warning templates and the
// scan report), held in insertion order by a CScanResultList under its own
// lock. The list counts infections, suspicious objects and grayware by the
// low four bits of a record's type and removals by its flag 0x20, and keeps
// the message of the latest infection and the scan server's name.
//
// Texts are UTF-8.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/findings/finding_kind.h"

namespace velmoran::ods {

// A record's type: its FindingKind in the low four bits (kFindingKindMask),
// and this flag.
inline constexpr uint32_t kResultRemoved = 0x20;  // the object was removed or replaced

class CScanResult {
 public:
  // The texts a null argument of Fill stands for (the language library's
  // placeholders, set once at start-up; empty until then).
  struct Placeholders {
    std::string fileName;
    std::string message;
    std::string actionText;
    std::string quarantineId;
    std::string serverName;
  };
  static void SetPlaceholders(Placeholders texts);

  // A null text becomes its field's placeholder.
  void Fill(const char* fileName, const char* message, const char* actionText, const char* quarantineId,
            uint32_t fileSize, const char* serverName, uint32_t type);

  std::string FileName;
  std::string Message;  // threat name or reason text
  std::string ActionText;
  std::string QuarantineId;
  std::string ServerName;
  uint32_t FileSize = 0;
  uint32_t Type = 0;

  uint32_t Kind() const { return Type & kFindingKindMask; }
  bool Removed() const { return (Type & kResultRemoved) != 0; }
};

class CScanResultList {
 public:
  using Callback = void (*)(const CScanResult& record, void* context1, void* context2);

  // Adds the record and counts it. False for a null record.
  bool Insert(std::unique_ptr<CScanResult> record);
  // Calls back for every record in insertion order, under the list's lock.
  void ForEach(Callback callback, void* context1, void* context2) const;

  size_t Count() const;
  uint32_t Infections() const;
  uint32_t Suspicious() const;
  uint32_t Grayware() const;
  uint32_t Removed() const;
  std::string LastInfectionMessage() const;

  // The scan server's name; the item scanner sets it once.
  void SetServerName(std::string name);
  std::string ServerName() const;

 private:
  mutable std::mutex m_lock;
  std::vector<std::unique_ptr<CScanResult>> m_records;
  uint32_t m_infections = 0;
  uint32_t m_suspicious = 0;
  uint32_t m_grayware = 0;
  uint32_t m_removed = 0;
  std::string m_lastInfectionMessage;
  std::string m_serverName;
};

}  // namespace velmoran::ods

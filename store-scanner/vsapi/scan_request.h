#pragma once
// The scan request of one store object (EVSI2_ScanReq): the texts, options
// and content the scan client pulls through SM_CONTEXT_IF while it scans,
// and the verdict it hands back (slot Quarantine). HrScanAttachStream runs
// one scan, maps the scan result to the store's answer, counts it and raises
// the detection alerts.
//
// One request per store call, on that call's thread, holding a pointer to
// the call's EVSI2_ItemInfo (never freeing it); it needs no lock. Settings
// come in as the RequestSettings of the item's snapshot (mode_settings.h),
// which the caller holds for the request's life; the grayware group is a
// counted reference, so a re-read on another thread does not free it. Texts
// are UTF-8.
//
// Quarantine keeps the detection texts and the attempted flag, decides
// whether the object goes to the quarantine, and hands it to
// QuarantineStoreObject (store_quarantine.h), or to the commit a test set.
#include <cstdint>
#include <functional>
#include <string>

#include "foundation/findings/finding_kind.h"
#include "foundation/settings/settings.h"
#include "platform/types.h"
#include "scan-client/manager/sm_context.h"
#include "store-scanner/vsapi/item_props.h"
#include "store-scanner/vsapi/mode_settings.h"

namespace velmoran::storescan {

class CStatistics;
using vsapi::IVirusScanHost;
using vsapi::IVirusScanItem;

// What one store call knows of its item.
struct EVSI2_ItemInfo {
  IVirusScanItem* item = nullptr;
  IVirusScanHost* host = nullptr;
  void* context = nullptr;
  const SPropValue* values = nullptr;  // kItemPropCount values
  uint8_t mailbox = 0;
  std::string location;
  uint8_t body = 0;
  uint8_t ole = 0;
  uint32_t oleOffset = 0;
  std::string name;
  uint32_t contentLength = 0;
  uint8_t realtime = 1;
};

// The option text sent with the transaction (scan_request_options.h: a
// list that could break out of its quotes is left out).
std::string BuildScanOptions(const RequestSettings& settings, bool realtime);

// Report kinds of a scan result.
enum ReportKind {
  kReportNone = 0,
  kReportSuspicious = 1,
  kReportInfected = 2,
  kReportGrayDropped = 3,
  kReportGrayPassed = 4
};
struct ScanOutcome {
  uint32_t storeResult = 0;  // 0 pass, 1 infected, 2 cleaned by the scan server
  ReportKind report = kReportNone;
  uint32_t messageType = 0;  // the warning text's FindingKind, 0 none
  bool clearName = false;
};
// The store's answer to a scan result code (gray may be null: grayware off).
ScanOutcome MapScanResult(int32_t src, const std::string& detectionName,
                          const CSettings::StorageGraywareScanningSettings* gray);
// The store's answer for the whole message: an infection (cured or replaced
// too) makes it infected, grayware (looked for only when the grayware
// policy drops it, WholeItemGrayware) blocks it unless its name is
// excluded; anything else is no finding.
ScanOutcome MapWholeItemResult(int32_t src, const std::string& detectionName,
                               const CSettings::StorageGraywareScanningSettings* gray);
// Whether the whole message is scanned for grayware: where the grayware
// policy drops what it finds (a report-only policy leaves it in the
// message, which the part walk has reported already).
bool WholeItemGrayware(const CSettings::StorageGraywareScanningSettings* gray);

class EVSI2_ScanReq : public scanclient::SM_CONTEXT_IF {
 public:
  using QuarantineCommit = std::function<void(EVSI2_ScanReq& request, int reasonIndex)>;
  // Replaces the commit (tests); empty: the quarantine client's.
  static void SetQuarantineCommit(QuarantineCommit commit);

  EVSI2_ScanReq() = default;
  ~EVSI2_ScanReq() override = default;

  // Fills the request; nothing without settings, an item or its values.
  void Assign(EVSI2_ItemInfo* item, const RequestSettings* settings);
  // After Assign: the object is the whole message under the part walk
  // (vsapi.h). It is scanned with the options of scanclient::WholeMailOptions
  // (the engines' own mail, archive and encoding parsing), virus checking
  // without disinfection; only an infection or grayware the policy drops
  // counts (HrScanAttachStream), and only they or a failed scan are
  // quarantined.
  void SetWholeItem();
  bool wholeItem() const { return m_wholeItem; }

  const char* GetObjectName() override;
  const char* GetLogName() override;
  const char* GetContextText() override;
  uint32_t GetScanFlags(uint32_t* value1, uint32_t* value2) override;
  const char* GetScanOptions() override { return m_options.c_str(); }
  HRESULT ReadStream(uint32_t offset, void* buffer, uint32_t size, uint32_t* read) override;
  HRESULT NewStream() override;
  HRESULT WriteStream(uint32_t offset, const void* data, uint32_t size, uint32_t* written) override;
  void Quarantine(int32_t type, const char* text, const char* server) override;
  void SetInteractionData(const char* server) override;

  // Texts with their fallbacks.
  std::string objectName() const;
  std::string sender() const;
  std::string recipients() const;
  std::string subject() const;
  std::string location() const;
  std::string serverText() const;
  std::string detectionName() const;
  void setDetectionName(const char* name);
  std::string quarantineId() const;
  const std::string& infectionText() const { return m_infection; }
  const std::string& options() const { return m_options; }
  bool quarantineAttempted() const { return m_quarantineAttempted != 0; }
  uint32_t messageType() const { return m_messageType; }
  void setMessageType(uint32_t type) { m_messageType = type; }
  int32_t scanResult() const { return m_scanResult; }
  void setScanResult(int32_t src) { m_scanResult = src; }
  EVSI2_ItemInfo* item() const { return m_item; }
  const RequestSettings* settings() const { return m_settings; }
  std::string& quarantineIdField() { return m_quarantineId; }

 private:
  static std::string OrText(const std::string& value, uint32_t textId);

  EVSI2_ItemInfo* m_item = nullptr;
  const RequestSettings* m_settings = nullptr;
  CSettings::GrayHolder m_graySettings;
  std::string m_sender, m_recipients, m_subject, m_location;
  uint8_t m_quarantineAttempted = 0;
  std::string m_server, m_infection, m_detection, m_quarantineId;
  int32_t m_scanResult = 0;
  std::string m_options;
  uint32_t m_messageType = 0;
  bool m_wholeItem = false;
  // The texts handed to the scan client live as long as the request.
  std::string m_nameOut, m_senderOut, m_recipientsOut;
};

// What a scan needs beside the request: the scan client's call, the stop
// event it ends on, and the statistics it counts in (may be null).
struct ScanEnvironment {
  std::function<HRESULT(scanclient::SM_CONTEXT_IF*, HANDLE, int32_t*, char*, uint32_t)> scan;
  HANDLE stopEvent = nullptr;
  CStatistics* statistics = nullptr;
};

// Empty when a read of 8 bytes at offset 0 gives nothing.
HRESULT IsEmptyStream(IVirusScanItem* item, bool* empty);
// Scans the request's object; writes the store result and the detection
// name (cut to size - 1).
HRESULT HrScanAttachStream(EVSI2_ScanReq* request, uint32_t* result, char* name, uint32_t size, bool realtime,
                           const ScanEnvironment& environment);

}  // namespace velmoran::storescan

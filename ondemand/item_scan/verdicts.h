#pragma once
// The rules that turn the scan server's verdict on one object of a stored
// message into what the on-demand scanner does with it, and the operations
// that carry them out: whether a verdict leads to quarantine (the callback
// the scan request asks while the scan runs), how a verdict becomes a record
// type, an action text and a removal decision, how a stripped attachment is
// quarantined and recorded, and how an attachment is replaced by a
// virus-information text.
//
// Record types (scan_result.h): 1 infection, 2 suspicious, 3 grayware,
// 4 disallowed, with 0x20 for an object removed or replaced. Quarantine
// reasons (quarantine-client/reasons.h): scan failure, infection,
// suspicious, disallowed attachment, unsafe, grayware. Grayware actions: 1
// report only, 2 drop;
// any other is taken as report only.
//
// Every operation belongs to the message's thread; the quarantine and the
// alerts go through the environment's hooks. Texts are UTF-8.
#include <cstdint>
#include <string>

#include "ondemand/item_scan/scan_context.h"
#include "quarantine-client/reasons.h"
#include "standins/exchange/cdo/cdo.h"

namespace velmoran::ods {

constexpr uint32_t kTypeStrippedAttachment = kFindingDisallowed | kResultRemoved;   // 0x24
constexpr uint32_t kTypeScanErrorStripped = kResultRemoved;                         // 0x20 with the scan-error drop
constexpr uint32_t kGraywareActionReportOnly = 1;
constexpr uint32_t kGraywareActionDrop = 2;
// Characters of the computer name kept.
constexpr size_t kComputerNameChars = 30;
// Creator value of a virus-information text written by a manual scan.
constexpr uint32_t kCreatorManualScan = 2;

class ScanStmQuarantineCallback final : public IScanStreamQuarantine {
 public:
  explicit ScanStmQuarantineCallback(SCAN_MESSAGE_CONTEXT* context) : m_context(context) {}
  uint32_t NeedQuarantine(int32_t result, const std::string& threatName, int& reason) override;

 private:
  SCAN_MESSAGE_CONTEXT* m_context;
};

bool IsMMW(const std::string& name, const CMatchlistEntry* list);

// `tmpl` is null when the verdict has no replacement.
HRESULT HrInterpretScanResult(SCAN_MESSAGE_CONTEXT* context, const std::string& threatName, int32_t result,
                              bool infected, bool suspicious, bool isVirusInfo, bool& remove, std::string& action,
                              const TemplateView*& tmpl, uint32_t& type);

// False without a record when the quarantine it asks for fails
// (context->quarantineFailure is then set): the attachment stays.
bool ApplyStrippingCondition(exchange::ado::Stream* stream, const std::string& fileName,
                             SCAN_MESSAGE_CONTEXT* context, bool afterScan, uint32_t size, std::string& text,
                             std::string& computerName, std::string& quarantineId);

bool InsertScanResult(uint32_t type, CScanResultList* list, const std::string& name, const std::string& threatName,
                      const std::string& action, const std::string& quarantineId, uint32_t size);

// A failed write of the replacement's content is returned (the attachment
// would otherwise keep its content under the replacement's name).
HRESULT ReplaceAttachByVirusInfo(const std::string& fileName, exchange::cdo::IBodyPart* part,
                                 exchange::ado::Stream* stream, SCAN_MESSAGE_CONTEXT* context, uint32_t size,
                                 const std::string& threatName, const std::string& serverName,
                                 const std::string& quarantineId, const TemplateView& tmpl, uint32_t type,
                                 std::string& mediaType);

}  // namespace velmoran::ods

#pragma once
// What the scan of one stored message carries from part to part: the
// services it reaches (ItemScanEnvironment, given by the program once), the
// message's context (SCAN_MESSAGE_CONTEXT: texts, option values taken from
// the message's private copy of the task settings, depth), and the strategy
// that holds that copy and decides which attachments are scanned or
// stripped.
//
// Ownership: the environment outlives every scan; a context, its strategy
// and its result list live for one HrODScanMessage call on one thread and
// are shared with nobody. The pointers into the settings point into the
// strategy's copy. Texts are UTF-8.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/alerts/alert_def.h"
#include "foundation/settings/entries.h"
#include "mime/limits.h"
#include "ondemand/common/ods_settings.h"
#include "ondemand/common/ods_statistics.h"
#include "ondemand/common/scan_result.h"
#include "ondemand/item_scan/stream_scan.h"
#include "platform/kobj/kobj.h"
#include "scan-client/filetype/attachment_decision.h"

namespace velmoran::ods {

// The most parts the walk of one item takes, the parts past a message
// object's part budget included.
inline uint32_t MaxItemParts() { return 10u * static_cast<uint32_t>(mime::DefaultLimits().parts); }

// Whether a rule's lists apply to an attachment, by its name and, with
// recognition on, by its real type read through the stream wrapper; an empty
// name gives true.
using AttachmentShouldBeProcessedFn =
    std::function<bool(scanclient::AttachmentRule rule, const std::string& fileName, const CMatchlistEntry& include,
                       const CMatchlistEntry& exclude, scanclient::FTR_EXTERNAL_IF* stream, bool useRecognition)>;
// The scan client's decision (scanclient::AttachmentRuleApplies), the stream
// read by the recogniser over typerec.
bool ScanClientsAttachmentDecision(scanclient::AttachmentRule rule, const std::string& fileName,
                                   const CMatchlistEntry& include, const CMatchlistEntry& exclude,
                                   scanclient::FTR_EXTERNAL_IF* stream, bool useRecognition);
// Hands a message's detections to the task report (which copies them).
using AddReportItemFn = std::function<void(const CScanResultList& list, const std::string& itemUrl)>;
using AlertCall = std::function<void(const AlertDef& alert, const std::vector<std::string>& args)>;

struct ItemScanEnvironment {
  // The settings of the task that runs.
  std::function<ODSSettingsPtr()> taskSettings;
  // The task statistics (may be null: nothing is counted).
  CStatistics* statistics = nullptr;
  // The name of the mailbox (inMailbox) or public folder with that index in
  // the store enumerator's lists; empty for an index not in the list.
  std::function<std::string(bool inMailbox, uint32_t index)> containerName;
  // Null: ScanClientsAttachmentDecision.
  AttachmentShouldBeProcessedFn attachmentShouldBeProcessed;
  AddReportItemFn addReportItem;
  ScanHooks hooks;
  AlertCall raiseAlert;  // null: sent without a queue
};

// A replacement template as the context sees it.
struct TemplateView {
  bool active = false;
  std::string fileName;
  std::string body;
};

class IScannerStrategy {
 public:
  virtual ~IScannerStrategy() = default;
  virtual HRESULT AttachmentShouldBeScanned(exchange::ado::Stream* stream, const std::string& fileName,
                                            bool& scan) = 0;
  virtual HRESULT AttachmentShouldBeStripped(exchange::ado::Stream* stream, const std::string& fileName,
                                             std::string* matchedCondition, bool& strip) = 0;
};

// Holds the message's copy of the task settings.
class ODSScannerStrategy final : public IScannerStrategy {
 public:
  ODSScannerStrategy(const ODSSettings& task, AttachmentShouldBeProcessedFn decide)
      : m_settings(task), m_decide(std::move(decide)) {}
  HRESULT AttachmentShouldBeScanned(exchange::ado::Stream* stream, const std::string& fileName, bool& scan) override;
  HRESULT AttachmentShouldBeStripped(exchange::ado::Stream* stream, const std::string& fileName,
                                     std::string* matchedCondition, bool& strip) override;
  ODSSettings& Settings() { return m_settings; }

 private:
  ODSSettings m_settings;
  AttachmentShouldBeProcessedFn m_decide;
};

struct SCAN_MESSAGE_CONTEXT {
  CScanResultList* results = nullptr;
  HANDLE stopEvent = nullptr;
  std::string sender;
  std::string recipient;
  std::string subject;
  std::string itemUrl;
  uint32_t attemptToDisinfect = 0;
  TemplateView virusReplacement;
  bool quarantineInfected = false;
  const CMatchlistEntry* infectionQuarantineExclusions = nullptr;
  bool graywareEnabled = false;
  uint32_t graywareAction = 0;
  const CMatchlistEntry* graywareExclusions = nullptr;
  bool quarantineGrayware = false;
  const CMatchlistEntry* graywareQuarantineExclusions = nullptr;
  TemplateView graywareReplacement;
  bool quarantineStripped = false;
  TemplateView strippingReplacement;
  uint32_t alertKind = 0;
  const CMatchlistEntry* attachmentsToStrip = nullptr;
  const CMatchlistEntry* strippingQuarantineExclusions = nullptr;
  IScannerStrategy* strategy = nullptr;
  uint32_t scanBodies = 1;
  uint32_t manualMode = 1;
  uint32_t heuristics = 0;
  uint32_t depth = 0;
  uint32_t maxDepth = 0;
  uint32_t depthExceeded = 0;
  // Parts in the collections met so far in the message object being walked
  // (its part budget, mime/limits.h), and in the whole item.
  uint32_t docParts = 0;
  uint32_t itemParts = 0;
  uint32_t maxItemParts = MaxItemParts();
  // A quarantine that a stripping asked for and that failed: the walk ends
  // with it and the attachment stays.
  HRESULT quarantineFailure = S_OK;
  const scanclient::ScanRequestOptions* archiveOptions = nullptr;
  bool dropDisallowedArchives = false;
  bool dropOverNestedArchives = false;
  bool dropPasswordArchives = false;
  bool quarantineDroppedArchives = false;
  const ItemScanEnvironment* env = nullptr;
};

// The archive part of the scan options.
void FillArchiveOptions(const ArchiveProcessingGroup& archive, scanclient::ScanRequestOptions& options);

}  // namespace velmoran::ods

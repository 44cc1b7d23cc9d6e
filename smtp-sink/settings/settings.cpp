#include "smtp-sink/settings/settings.h"

#include <new>

#include "foundation/policy/policy_client.h"
#include "foundation/policy/product_oids.h"
#include "foundation/trace/trace.h"
#include "smtp-sink/settings/direction_policy.h"
#include "smtp-sink/settings/trace_module.h"

namespace velmoran::smtpsink {

namespace {

namespace t = oid::transport;
using settings::BasedSource;
using settings::IPolicySource;
using settings::ReadRows;
using settings::ReadTextRow;

constexpr const char* kSettingsModule = kTraceModule;
// Cell defaults of the spam action table.
constexpr int32_t kDefaultSpamConfidenceLevel = 1;
constexpr int32_t kDefaultActionOnSpam = 2;

// The actions after their read. Attachments: policy 1 strips and stops the
// message (2), anything else only strips (1). Viruses: 2 stays, anything
// else removes the object (1). Grayware: 3 stops (2), 2 removes (1),
// anything else passes (0).
int32_t NormalisedStripAction(int32_t policyValue) { return policyValue == 1 ? 2 : 1; }
int32_t NormalisedVirusAction(int32_t policyValue) { return policyValue == 2 ? 2 : 1; }
int32_t NormalisedGraywareAction(int32_t policyValue) {
  if (policyValue == 3) return 2;
  return policyValue == 2 ? 1 : 0;
}

void NormaliseActions(DirectionPolicy& p) {
  p.actionOnDisallowedAttachments = NormalisedStripAction(p.actionOnDisallowedAttachments);
  p.virusScanActionOnInfection = NormalisedVirusAction(p.virusScanActionOnInfection);
  p.actionOnGrayware = NormalisedGraywareAction(p.actionOnGrayware);
}

// The quarantine and warning lists and templates the attachment, virus and
// grayware groups share.
template <class Group>
void ResolveHandling(const ::CSettings::GeneralRead& general, Group& group, const std::string& quarantineExclusions,
                     const std::string& toRecipient, const std::string& toSender,
                     const std::string& notificationExclusions) {
  group.QuarantineExclusions = general.fileList(quarantineExclusions);
  group.NotificationToRecipient = general.messageTemplate(toRecipient);
  group.NotificationToSender = general.messageTemplate(toSender);
  group.NotificationExclusions = general.fileList(notificationExclusions);
}

// The file lists and templates the policy values name; the spam group's
// only where its rows were read.
void ResolveNames(const ::CSettings::GeneralRead& general, bool spamRead, DirectionSettings& record) {
  const DirectionPolicy& p = record;
  auto& a = record.AttachFilteringSettings;
  a.AttachmentsToStrip = general.fileList(p.stripAttachmentsList);
  a.Exclusions = general.fileList(p.stripAttachmentsExcludedList);
  ResolveHandling(general, a, p.stripAttachmentsQuarantineExcludedList, p.stripAttachmentsRecipientNotificationTemplate,
                  p.stripAttachmentsSenderNotificationTemplate, p.stripAttachmentsWithoutNotification);
  auto& v = record.VirusScanning;
  v.AttachmentsToScan = general.fileList(p.virusScanAttachmentsList);
  v.Exclusions = general.fileList(p.virusScanExcludedAttachmentsList);
  ResolveHandling(general, v, p.virusScanQuarantineExcludedList, p.virusScanRecipientNotificationTemplate,
                  p.virusScanSenderNotificationTemplate, p.virusScanWithoutNotification);
  auto& r = record.ArchiveProcessing;
  r.AttachmentsToScan = general.fileList(p.virusScanInsideArchiveList);
  r.Exclusions = general.fileList(p.virusScanInsideArchiveExcludedList);
  r.DisallowedFiles = general.fileList(p.scanDisallowedFilesInsideArchiveList);
  record.Security.ProblematicMailSenderTemplate = general.messageTemplate(kProblematicMailSenderTemplate);
  record.MailTrustedSenders = general.fileList(p.mailTrustedSenders);
  record.MailTrustedRecipients = general.fileList(p.mailTrustedRecipients);
  auto& g = record.GraywareProcessing;
  g.Exclusions = general.fileList(p.graywareExclusionList);
  ResolveHandling(general, g, p.graywareQuarantineExcludedList, p.graywareScanRecipientNotificationTemplate,
                  p.graywareScanSenderNotificationTemplate, p.graywareScanWithoutNotification);
  auto& c = record.ContentFilteringSettings;
  c.NotificationToRecipient = general.messageTemplate(p.contentFilterRecipientNotificationTemplate);
  c.NotificationToSender = general.messageTemplate(p.contentFilterSenderNotificationTemplate);
  if (spamRead) {
    auto& m = record.SpamControlSettings;
    m.SafeSenders = general.fileList(p.safeSenders);
    m.BlockedSenders = general.fileList(p.blockedSenders);
    m.SafeRecipients = general.fileList(p.safeRecipients);
    m.BlockedRecipients = general.fileList(p.blockedRecipients);
  }
}

std::string Suffixed(const char* base, const char* suffix) { return std::string(base) + suffix; }

}  // namespace

// One direction's base, defaults and groups of its own.
struct CSettings::Direction {
  const char* base;
  const DirectionPolicy& (*defaults)();
  DirectionSettings TransportSettings::*record;
  bool readsSpam;
  bool readsDisclaimer;
};

CSettings::CSettings(NvmaConnection* session) : m_general(session, ::CSettings::GeneralExtent::Common) {}

CSettings::~CSettings() = default;

void CSettings::setSession(NvmaConnection* session) { m_general.setSession(session); }

void CSettings::setReadErrorCallback(ReadErrorCallback callback) {
  m_general.setReadErrorCallback(std::move(callback));
}

bool CSettings::read() {
  // Reads run one at a time. The store's lock is held only for the general
  // values and for the swap, not while the three directions are asked for.
  FLockGuard reading(&m_readLock);
  if (!m_general.beginRead()) return false;
  ::CSettings::GeneralRead general;
  m_general.readGeneral(general);

  NVCL::CRefCountedPtr<TransportSettings> fresh;
  try {
    fresh = new TransportSettings();
  } catch (const std::bad_alloc&) {
    return false;
  }
  // In reading order.
  static constexpr Direction kDirections[] = {
      {oid::kInboundTransport, InboundPolicyDefaults, &TransportSettings::Inbound, true, false},
      {oid::kOutboundTransport, OutboundPolicyDefaults, &TransportSettings::Outbound, false, true},
      {oid::kInternalTransport, InternalPolicyDefaults, &TransportSettings::Internal, false, false},
  };
  for (const Direction& direction : kDirections) readDirection(direction, general, (*fresh).*direction.record);
  std::unique_ptr<IPolicySource> source = m_general.policySource();
  RescanPolicy rescan;
  ReadRows(RescanRows(), *source, rescan, {});
  fresh->Rescan = BoundedRescan(rescan);
  std::string replacement;
  ReadTextRow(Suffixed(oid::kRealtimeStoreScan, oid::store_scan::kVirusScanReplacementTextTemplate).c_str(), *source,
              replacement, settings::kDefaultReplacementTemplate);
  CTemplateEntry replacementTemplate = general.messageTemplate(replacement);

  FLockGuard guard(&m_lock);
  m_general.applyGeneral(std::move(general));
  transportSettings = fresh.get();
  m_RealtimeVirusScanReplacementTextTemplate = std::move(replacementTemplate);
  return true;
}

void CSettings::readDirection(const Direction& direction, const ::CSettings::GeneralRead& general,
                              DirectionSettings& record) {
  const char* base = direction.base;
  const DirectionPolicy& defaults = direction.defaults();
  std::unique_ptr<IPolicySource> policy = m_general.policySource();
  BasedSource source(*policy, base);
  DirectionPolicy& p = record;
  p = defaults;
  ReadRows(DirectionRows(), source, p, defaults, {});
  GetDisallowedKeywords(Suffixed(base, t::kDisallowedKeywordsMessageSubject).c_str(), general,
                        record.ContentFilteringSettings.DisallowedKeywordsMessageSubject, "");
  GetDisallowedKeywords(Suffixed(base, t::kDisallowedKeywordsMessageText).c_str(), general,
                        record.ContentFilteringSettings.DisallowedKeywordsMessageText, "");
  if (direction.readsSpam) {
    ReadRows(SpamRowsBeforeTable(), source, p, defaults, {});
    ReadActionOnSpamMessagesTable(Suffixed(base, t::kActionOnSpamMessageTable).c_str(),
                                  record.SpamControlSettings.ActionOnSpamMessageTable);
    ReadRows(SpamRowsAfterTable(), source, p, defaults, {});
  }
  if (direction.readsDisclaimer) ReadRows(DisclaimerRows(), source, p, defaults, {});
  NormaliseActions(p);
  ResolveNames(general, direction.readsSpam, record);
}

void CSettings::GetDisallowedKeywords(const char* oid, const ::CSettings::GeneralRead& general,
                                      ContentFilterEntry& filter, const char* defaultName) {
  FLockGuard reading(&m_readLock);
  NVTRACE(kSettingsModule, TRACE_INFO, 3, "CSettings::GetDisallowedKeywords()\n");
  filter.clear();
  std::string name;
  ReadTextRow(oid, *m_general.policySource(), name, defaultName ? defaultName : "");
  const CMatchlistEntry list = general.fileList(name);
  if (list.m_active) filter.compile(list.m_filter);
}

void CSettings::ReadActionOnSpamMessagesTable(const char* oid, std::vector<SpamActionRow>& table) {
  FLockGuard reading(&m_readLock);
  NVTRACE(kSettingsModule, TRACE_INFO, 3, "CSettings::ReadActionOnSpamMessagesTable()\n");
  table.clear();
  uint32_t rows = 0;
  ZbPolicyVar var = m_general.openTable(oid, rows);
  if (!var) return;
  table.reserve(rows);
  for (uint32_t row = 0; row < rows; ++row) {
    SpamActionRow entry;
    m_general.readTableCellInt(var, row, 0, entry.SpamConfidenceLevel, kDefaultSpamConfidenceLevel);
    m_general.readTableCellInt(var, row, 1, entry.ActionOnSpam, kDefaultActionOnSpam);
    table.push_back(entry);
  }
  ZbpClose(var);
}

void CSettings::dump() {
  FLockGuard guard(&m_lock);
  NVTRACE(kSettingsModule, TRACE_INFO, 0, "CSettings::dump()\n");
  // Before the first snapshot there are no records to show.
  if (!transportSettings) return;
  const std::pair<const char*, const DirectionSettings*> records[] = {
      {"transportSettings:Inbound: \n", &transportSettings->Inbound},
      {"transportSettings:Outbound: \n", &transportSettings->Outbound},
      {"transportSettings:Internal: \n", &transportSettings->Internal}};
  for (const auto& [heading, record] : records) {
    NVTRACE(kSettingsModule, TRACE_INFO, 6, "------\n");
    NVTRACE(kSettingsModule, TRACE_INFO, 6, "%s", heading);
    record->dump();
  }
  NVTRACE(kSettingsModule, TRACE_INFO, 6, "------\n");
}

bool CSettings::firstReadDone() { return m_general.readDone(); }

std::string CSettings::getNotificationSenderAddress() { return m_general.getNotificationSenderAddress(); }

std::string CSettings::getInternalDomains() { return m_general.getInternalDomains(); }

std::string CSettings::getIntranetHosts() { return m_general.getIntranetHosts(); }

CTemplateEntry CSettings::getRealtimeVirusScanReplacementTextTemplate() {
  FLockGuard guard(&m_lock);
  return m_RealtimeVirusScanReplacementTextTemplate;
}

CSettings::TransportSettingsRef CSettings::getTransportSettings() {
  FLockGuard guard(&m_lock);
  return transportSettings;
}

}  // namespace velmoran::smtpsink

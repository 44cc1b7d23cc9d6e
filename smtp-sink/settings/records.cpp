#include "smtp-sink/settings/records.h"

#include <atomic>

#include "foundation/trace/trace.h"
#include "smtp-sink/settings/trace_module.h"
#include "standins/cfilt/cfiltlib.h"

namespace velmoran::smtpsink {

namespace {

constexpr const char* kModule = kTraceModule;
// The second argument of every compile.
constexpr int32_t kCompileFlags = 10;

constexpr test::ContentFilteringCalls kBuiltInCalls{ContentFiltering_Compile, ContentFiltering_AddRef,
                                                    ContentFiltering_Release};

std::atomic<const test::ContentFilteringCalls*> g_calls{&kBuiltInCalls};

const test::ContentFilteringCalls& Calls() { return *g_calls.load(std::memory_order_acquire); }

int Flag(bool value) { return value ? 1 : 0; }

// One line of the record dump; a macro keeps the formats literal.
#define DUMP_LINE(...) NVTRACE(kModule, TRACE_INFO, 7, __VA_ARGS__)

// The lines that close the attachment, virus and grayware groups alike.
template <class Group>
void DumpHandling(bool quarantine, const Group& group, int32_t notifyAdministrator) {
  DUMP_LINE(" Quarantine: %d\n", Flag(quarantine));
  DUMP_LINE(" QuarantineExclusions: '%s'\n", group.QuarantineExclusions.m_name.c_str());
  DUMP_LINE(" NotificationToRecipient: '%s'\n", group.NotificationToRecipient.m_name.c_str());
  DUMP_LINE(" NotificationToSender: '%s'\n", group.NotificationToSender.m_name.c_str());
  DUMP_LINE(" NotificationExclusions: '%s'\n", group.NotificationExclusions.m_name.c_str());
  DUMP_LINE(" NotifyAdministrator: %d\n", notifyAdministrator);
}

}  // namespace

void test::SetContentFilteringCalls(const ContentFilteringCalls* calls) {
  g_calls.store(calls ? calls : &kBuiltInCalls, std::memory_order_release);
}

ContentFilterEntry::~ContentFilterEntry() { clear(); }

void ContentFilterEntry::clear() {
  if (!m_handle) return;
  ContentFilterHandle held = m_handle;
  m_handle = nullptr;
  Calls().release(held);
}

void ContentFilterEntry::compile(const std::string& keywords) {
  clear();
  if (keywords.empty()) return;
  m_handle = Calls().compile(keywords.c_str(), kCompileFlags);
  if (m_handle) Calls().addRef(m_handle);
}

void DirectionSettings::dump() const {
  auto name = [](const auto& entry) { return entry.m_name.c_str(); };

  const AttachFilteringGroup& a = AttachFilteringSettings;
  DUMP_LINE("AttachFilteringSettings:\n");
  DUMP_LINE(" Enabled: %d\n", Flag(stripAttachments));
  DUMP_LINE(" AttachmentsToStrip: '%s'\n", name(a.AttachmentsToStrip));
  DUMP_LINE(" Exclusions: '%s'\n", name(a.Exclusions));
  DUMP_LINE(" Action: %d\n", actionOnDisallowedAttachments);
  DumpHandling(quarantineStrippedAttachments, a, stripAttachmentsAdminNotification);

  const VirusScanningGroup& v = VirusScanning;
  DUMP_LINE("VirusScanning:\n");
  DUMP_LINE(" Enabled: %d\n", Flag(virusScan));
  DUMP_LINE(" HeuristicScanning: %d\n", Flag(virusScanHeuristic));
  DUMP_LINE(" AttachmentsToScan: '%s'\n", name(v.AttachmentsToScan));
  DUMP_LINE(" Exclusions: '%s'\n", name(v.Exclusions));
  DUMP_LINE(" AttemptToDisinfect: %d\n", Flag(virusScanDisinfection));
  DUMP_LINE(" Action: %d\n", virusScanActionOnInfection);
  DumpHandling(virusScanQuarantineInfected, v, virusScanAdminNotification);

  const GraywareProcessingGroup& g = GraywareProcessing;
  DUMP_LINE("GraywareProcessing:\n");
  DUMP_LINE(" Enabled: %d\n", Flag(graywareScan));
  DUMP_LINE(" Exclusions: '%s'\n", name(g.Exclusions));
  DUMP_LINE(" Action: %d\n", actionOnGrayware);
  DumpHandling(quarantineGrayware, g, graywareScanAdminNotification);

  const ArchiveProcessingGroup& r = ArchiveProcessing;
  DUMP_LINE("ArchiveProcessing:\n");
  DUMP_LINE(" Enabled: %d\n", Flag(virusScanInsideArchive));
  DUMP_LINE(" AttachmentsToScan: '%s'\n", name(r.AttachmentsToScan));
  DUMP_LINE(" Exclusions: '%s'\n", name(r.Exclusions));
  DUMP_LINE(" MaxNestedLevel: %d\n", maxArchiveNestedLevel);
  DUMP_LINE(" ActionOnExceededNestLevels: %d\n", actionOnArchivesExceededNestLevels);
  DUMP_LINE(" ActionOnPwdProtectedArchives: %d\n", actionOnPwdProtectedArchives);
  DUMP_LINE(" Quarantine: %d\n", Flag(quarantineDroppedArchives));
  DUMP_LINE(" DetectDisallowedFiles: %d\n", Flag(scanDisallowedFilesInsideArchive));
  DUMP_LINE(" DisallowedFiles: '%s'\n", name(r.DisallowedFiles));
  DUMP_LINE(" ActionOnArchivesWithDisallowedFiles: %d\n", actionOnDisallowedFilesInsideArchives);

  DUMP_LINE("Security:\n");
  DUMP_LINE(" MaxLevelsOfNestedMessages: %d\n", maxMailNestedLevel);
  DUMP_LINE(" ActionOnMalformedMails: %d\n", actionOnMalformedMails);
  DUMP_LINE(" ActionOnMailsWithExceedingNestingLevels: %d\n", actionOnMailsExceededNestLevels);
  DUMP_LINE(" QuarantineProblematicMessages: %d\n", Flag(quarantineProblematicMails));

  DUMP_LINE("SpamControlSettings:\n");
  DUMP_LINE(" Enabled: %d\n", Flag(spamFiltering));
  DUMP_LINE(" HeuristicsEnabled: %d\n", Flag(heuristicSpamAnalysis));
  DUMP_LINE(" SpamFilteringLevel: %d\n", spamFilteringLevel);
  DUMP_LINE(" AddXHeaderWithSpamFlag: %d\n", Flag(addXHeaderSpamFlag));
  DUMP_LINE(" AddXHeaderWithSummary: %d\n", Flag(addXHeaderSpamSummary));
  DUMP_LINE(" ModifySpamMessageSubject: %d\n", Flag(modifySpamMessageSubject));
  DUMP_LINE(" AddThisTextToSpamMessageSubject: '%s'\n", textToSpamMessageSubject.c_str());
  DUMP_LINE(" ForwardSpamMessagesToEMailAddress: '%s'\n", forwardSpamToEmailAddress.c_str());
  DUMP_LINE(" MaxMessageSize: %d\n", spamFilterMaxMailSize);

  const ContentFilteringGroup& c = ContentFilteringSettings;
  DUMP_LINE("ContentFilteringSettings:\n");
  DUMP_LINE(" Enabled: %d\n", Flag(filterContent));
  DUMP_LINE(" ActionOnDisallowedContent: %d\n", actionOnDisallowedContent);
  DUMP_LINE(" NotificationToRecipient: '%s'\n", name(c.NotificationToRecipient));
  DUMP_LINE(" NotificationToSender: '%s'\n", name(c.NotificationToSender));
  DUMP_LINE(" NotifyAdministrator: %d\n", contentFilterAdminNotification);

  DUMP_LINE("Other:\n");
  DUMP_LINE(" FileTypeRecognition (FTR) Enabled: %d\n", Flag(useFileTypeRecognition));
  DUMP_LINE(" ZeroDayProtection (VOD) Enabled: %d\n", Flag(proactiveVirusThreatDetection));
#undef DUMP_LINE
}

}  // namespace velmoran::smtpsink

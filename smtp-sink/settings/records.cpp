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
void DumpHandling(const Group& group) {
  DUMP_LINE(" Quarantine: %d\n", Flag(group.Quarantine));
  DUMP_LINE(" QuarantineExclusions: '%s'\n", group.QuarantineExclusions.m_name.c_str());
  DUMP_LINE(" NotificationToRecipient: '%s'\n", group.NotificationToRecipient.m_name.c_str());
  DUMP_LINE(" NotificationToSender: '%s'\n", group.NotificationToSender.m_name.c_str());
  DUMP_LINE(" NotificationExclusions: '%s'\n", group.NotificationExclusions.m_name.c_str());
  DUMP_LINE(" NotifyAdministrator: %d\n", group.NotifyAdministrator);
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
  DUMP_LINE(" Enabled: %d\n", Flag(a.Enabled));
  DUMP_LINE(" AttachmentsToStrip: '%s'\n", name(a.AttachmentsToStrip));
  DUMP_LINE(" Exclusions: '%s'\n", name(a.Exclusions));
  DUMP_LINE(" Action: %d\n", a.Action);
  DumpHandling(a);

  const VirusScanningGroup& v = VirusScanning;
  DUMP_LINE("VirusScanning:\n");
  DUMP_LINE(" Enabled: %d\n", Flag(v.Enabled));
  DUMP_LINE(" HeuristicScanning: %d\n", Flag(v.HeuristicScanning));
  DUMP_LINE(" AttachmentsToScan: '%s'\n", name(v.AttachmentsToScan));
  DUMP_LINE(" Exclusions: '%s'\n", name(v.Exclusions));
  DUMP_LINE(" AttemptToDisinfect: %d\n", Flag(v.AttemptToDisinfect));
  DUMP_LINE(" Action: %d\n", v.Action);
  DumpHandling(v);

  const GraywareProcessingGroup& g = GraywareProcessing;
  DUMP_LINE("GraywareProcessing:\n");
  DUMP_LINE(" Enabled: %d\n", Flag(g.Enabled));
  DUMP_LINE(" Exclusions: '%s'\n", name(g.Exclusions));
  DUMP_LINE(" Action: %d\n", g.Action);
  DumpHandling(g);

  const ArchiveProcessingGroup& r = ArchiveProcessing;
  DUMP_LINE("ArchiveProcessing:\n");
  DUMP_LINE(" Enabled: %d\n", Flag(r.Enabled));
  DUMP_LINE(" AttachmentsToScan: '%s'\n", name(r.AttachmentsToScan));
  DUMP_LINE(" Exclusions: '%s'\n", name(r.Exclusions));
  DUMP_LINE(" MaxNestedLevel: %d\n", r.MaxNestedLevel);
  DUMP_LINE(" ActionOnExceededNestLevels: %d\n", r.ActionOnExceededNestLevels);
  DUMP_LINE(" ActionOnPwdProtectedArchives: %d\n", r.ActionOnPwdProtectedArchives);
  DUMP_LINE(" Quarantine: %d\n", Flag(r.Quarantine));
  DUMP_LINE(" DetectDisallowedFiles: %d\n", Flag(r.DetectDisallowedFiles));
  DUMP_LINE(" DisallowedFiles: '%s'\n", name(r.DisallowedFiles));
  DUMP_LINE(" ActionOnArchivesWithDisallowedFiles: %d\n", r.ActionOnArchivesWithDisallowedFiles);

  const SecurityGroup& s = Security;
  DUMP_LINE("Security:\n");
  DUMP_LINE(" MaxLevelsOfNestedMessages: %d\n", s.MaxLevelsOfNestedMessages);
  DUMP_LINE(" ActionOnMalformedMails: %d\n", s.ActionOnMalformedMails);
  DUMP_LINE(" ActionOnMailsWithExceedingNestingLevels: %d\n", s.ActionOnMailsWithExceedingNestingLevels);
  DUMP_LINE(" QuarantineProblematicMessages: %d\n", Flag(s.QuarantineProblematicMessages));

  const SpamControlGroup& p = SpamControlSettings;
  DUMP_LINE("SpamControlSettings:\n");
  DUMP_LINE(" Enabled: %d\n", Flag(p.Enabled));
  DUMP_LINE(" HeuristicsEnabled: %d\n", Flag(p.HeuristicsEnabled));
  DUMP_LINE(" SpamFilteringLevel: %d\n", p.SpamFilteringLevel);
  DUMP_LINE(" AddXHeaderWithSpamFlag: %d\n", Flag(p.AddXHeaderWithSpamFlag));
  DUMP_LINE(" AddXHeaderWithSummary: %d\n", Flag(p.AddXHeaderWithSummary));
  DUMP_LINE(" ModifySpamMessageSubject: %d\n", Flag(p.ModifySpamMessageSubject));
  DUMP_LINE(" AddThisTextToSpamMessageSubject: '%s'\n", p.AddThisTextToSpamMessageSubject.c_str());
  DUMP_LINE(" ForwardSpamMessagesToEMailAddress: '%s'\n", p.ForwardSpamMessagesToEMailAddress.c_str());
  DUMP_LINE(" MaxMessageSize: %d\n", p.MaxMessageSize);

  const ContentFilteringGroup& c = ContentFilteringSettings;
  DUMP_LINE("ContentFilteringSettings:\n");
  DUMP_LINE(" Enabled: %d\n", Flag(c.Enabled));
  DUMP_LINE(" ActionOnDisallowedContent: %d\n", c.ActionOnDisallowedContent);
  DUMP_LINE(" NotificationToRecipient: '%s'\n", name(c.NotificationToRecipient));
  DUMP_LINE(" NotificationToSender: '%s'\n", name(c.NotificationToSender));
  DUMP_LINE(" NotifyAdministrator: %d\n", c.NotifyAdministrator);

  DUMP_LINE("Other:\n");
  DUMP_LINE(" FileTypeRecognition (FTR) Enabled: %d\n", Flag(FileTypeRecognition));
  DUMP_LINE(" ZeroDayProtection (VOD) Enabled: %d\n", Flag(ZeroDayProtection));
#undef DUMP_LINE
}

}  // namespace velmoran::smtpsink

#pragma once
// The records of the SMTP sink's transport rules: one DirectionSettings per
// mail direction, its groups and fields, the compiled keyword filter of
// content filtering, the rows of the spam action table, and the rescan
// limits all directions share.
//
// A record is filled once by the settings store while only the reading
// thread knows it and is never changed after its snapshot was published
// (settings.h); it lives exactly as long as that snapshot, and so does every
// list entry, template and keyword filter in it. Records are not copied.
//
// Texts are UTF-8; list entries and templates are copies of rows of the
// store's tables (foundation/settings/entries.h), empty when the name they
// were read from names no row.
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/settings/entries.h"

namespace velmoran::smtpsink {

// A compiled keyword filter of the content-filtering library.
using ContentFilterHandle = void*;

// One compiled keyword filter, or none. It owns one reference on its handle:
// a compile takes it (compile, then one AddRef on a non-null result), a later
// compile or the destruction gives it back (one Release).
class ContentFilterEntry {
 public:
  ContentFilterEntry() = default;
  virtual ~ContentFilterEntry();
  ContentFilterEntry(const ContentFilterEntry&) = delete;
  ContentFilterEntry& operator=(const ContentFilterEntry&) = delete;

  // Releases a held handle; an empty text leaves none.
  void compile(const std::string& keywords);
  // Releases a held handle.
  void clear();
  ContentFilterHandle handle() const { return m_handle; }

 private:
  ContentFilterHandle m_handle = nullptr;
};

// How often and how long an object is scanned again when no scan server
// can take it now, for every direction (read from policy in seconds,
// bounded by the store, held here in milliseconds; the defaults are
// RescanPolicy's).
struct RescanSettings {
  // Scans after the first one of an object.
  uint32_t MaxRescans{};
  // Wait on the stop event before each rescan.
  uint32_t RescanWaitMs{};
  // From the start of the mail's scan to the last rescan's start.
  uint32_t MessageBudgetMs{};
};

struct SpamActionRow {
  int32_t SpamConfidenceLevel = 0;
  int32_t ActionOnSpam = 0;
};

// A mail's direction, which picks its DirectionSettings.
enum MessageDirection : int { kInbound = 0, kOutbound = 1, kInternal = 2 };

// Fields in declared order; names are those of the trace dump, or the
// policy variable's where the dump does not show the field. The defaults of
// the settings are the policy struct's (foundation/settings/
// transport_settings.h, and the sink's per-direction ones): every scalar the
// read writes starts value-initialised, stating none. The spam group's
// initialisers are its values outside inbound mail, where the read leaves
// the group as constructed: off, level 9, no size bound.
struct DirectionSettings {
  struct AttachFilteringGroup {
    bool Enabled{};
    CMatchlistEntry AttachmentsToStrip;
    CMatchlistEntry Exclusions;
    int32_t Action{};  // 1 strip the attachment, 2 also stop the message
    bool Quarantine{};
    CMatchlistEntry QuarantineExclusions;
    CTemplateEntry NotificationToRecipient;
    CTemplateEntry NotificationToSender;
    CMatchlistEntry NotificationExclusions;
    int32_t NotifyAdministrator{};  // alert severity; 0 sends none
  };
  struct VirusScanningGroup {
    bool Enabled{};
    bool HeuristicScanning{};
    CMatchlistEntry AttachmentsToScan;
    CMatchlistEntry Exclusions;
    bool AttemptToDisinfect{};
    int32_t Action{};  // 1 remove the infected object, 2 also stop the message
    bool Quarantine{};
    CMatchlistEntry QuarantineExclusions;
    CTemplateEntry NotificationToRecipient;
    CTemplateEntry NotificationToSender;
    CMatchlistEntry NotificationExclusions;
    int32_t NotifyAdministrator{};
  };
  struct ArchiveProcessingGroup {
    bool Enabled{};
    CMatchlistEntry AttachmentsToScan;
    CMatchlistEntry Exclusions;
    int32_t MaxNestedLevel{};
    int32_t ActionOnExceededNestLevels{};
    int32_t ActionOnPwdProtectedArchives{};
    bool Quarantine{};
    bool DetectDisallowedFiles{};
    CMatchlistEntry DisallowedFiles;
    int32_t ActionOnArchivesWithDisallowedFiles{};
    int32_t ProblematicArchiveAdminNotification{};
  };
  struct GraywareProcessingGroup {
    bool Enabled{};
    int32_t Action{};  // 0 pass, 1 remove the object, 2 also stop the message
    CMatchlistEntry Exclusions;
    bool Quarantine{};
    CMatchlistEntry QuarantineExclusions;
    CTemplateEntry NotificationToRecipient;
    CTemplateEntry NotificationToSender;
    CMatchlistEntry NotificationExclusions;
    int32_t NotifyAdministrator{};
  };
  struct SecurityGroup {
    int32_t MaxLevelsOfNestedMessages{};  // below 1: no limit
    int32_t ActionOnMalformedMails{};
    int32_t ActionOnMailsWithExceedingNestingLevels{};  // 1 stops the message
    bool QuarantineProblematicMessages{};
    int32_t ProblematicMailAdminNotification{};
    CTemplateEntry ProblematicMailSenderTemplate;
  };
  struct SpamControlGroup {
    bool Enabled = false;
    bool HeuristicsEnabled = false;
    int32_t SpamFilteringLevel = 9;
    std::vector<SpamActionRow> ActionOnSpamMessageTable;  // in the policy table's order
    bool AddXHeaderWithSpamFlag = false;
    bool AddXHeaderWithSummary = false;
    bool ModifySpamMessageSubject = false;
    std::string AddThisTextToSpamMessageSubject;
    std::string ForwardSpamMessagesToEMailAddress;
    CMatchlistEntry SafeSenders;
    CMatchlistEntry BlockedSenders;
    CMatchlistEntry SafeRecipients;
    CMatchlistEntry BlockedRecipients;
    int32_t MaxMessageSize = 2147483647;
  };
  struct ContentFilteringGroup {
    bool Enabled{};
    int32_t ActionOnDisallowedContent{};  // 0 passes, above 0 stops the message
    ContentFilterEntry DisallowedKeywordsMessageSubject;
    ContentFilterEntry DisallowedKeywordsMessageText;
    CTemplateEntry NotificationToRecipient;
    CTemplateEntry NotificationToSender;
    int32_t NotifyAdministrator{};
  };

  AttachFilteringGroup AttachFilteringSettings;
  VirusScanningGroup VirusScanning;
  ArchiveProcessingGroup ArchiveProcessing;
  bool ZeroDayProtection{};
  GraywareProcessingGroup GraywareProcessing;
  bool FileTypeRecognition{};
  SecurityGroup Security;
  CMatchlistEntry MailTrustedSenders;
  CMatchlistEntry MailTrustedRecipients;
  SpamControlGroup SpamControlSettings;
  ContentFilteringGroup ContentFilteringSettings;
  bool DisclaimerEnabled{};
  std::string DisclaimerText;

  // Traces the record (information, level 7).
  void dump() const;
};

namespace test {
// The content-filtering library's calls, replaced by a test; null puts
// back the library's own.
struct ContentFilteringCalls {
  ContentFilterHandle (*compile)(const char* keywords, int32_t flags);
  void (*addRef)(ContentFilterHandle handle);
  void (*release)(ContentFilterHandle handle);
};
void SetContentFilteringCalls(const ContentFilteringCalls* calls);
}  // namespace test

}  // namespace velmoran::smtpsink

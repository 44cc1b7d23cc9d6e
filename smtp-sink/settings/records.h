#pragma once
// The records of the SMTP sink's transport rules: one DirectionSettings per
// mail direction (the policy values and what is resolved from them), the
// compiled keyword filter of content filtering, the rows of the spam action
// table, and the rescan limits all directions share.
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
#include "foundation/settings/transport_settings.h"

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

// One direction's transport rules: the policy struct itself
// (settings::DirectionPolicy, foundation/settings/transport_settings.h),
// read by its rows with the direction's defaults, and beside it what the
// read resolves from it, grouped by the names of the trace dump: the file
// lists, templates and compiled keyword filters the policy names, and the
// spam action table. A new setting is a member and a row there, and
// resolving here only when it names a list or template.
//
// The store normalises the three actions after their read
// (actionOnDisallowedAttachments: 1 strip the attachment, 2 also stop the
// message; virusScanActionOnInfection: 1 remove the infected object, 2 also
// stop the message; actionOnGrayware: 0 pass, 1 remove the object, 2 also
// stop the message). A group the direction does not read (spam outside
// inbound mail, the disclaimer outside outbound mail) holds the direction's
// defaults (direction_policy.h).
struct DirectionSettings : settings::DirectionPolicy {
  struct AttachFilteringGroup {
    CMatchlistEntry AttachmentsToStrip;
    CMatchlistEntry Exclusions;
    CMatchlistEntry QuarantineExclusions;
    CTemplateEntry NotificationToRecipient;
    CTemplateEntry NotificationToSender;
    CMatchlistEntry NotificationExclusions;
  };
  struct VirusScanningGroup {
    CMatchlistEntry AttachmentsToScan;
    CMatchlistEntry Exclusions;
    CMatchlistEntry QuarantineExclusions;
    CTemplateEntry NotificationToRecipient;
    CTemplateEntry NotificationToSender;
    CMatchlistEntry NotificationExclusions;
  };
  struct ArchiveProcessingGroup {
    CMatchlistEntry AttachmentsToScan;
    CMatchlistEntry Exclusions;
    CMatchlistEntry DisallowedFiles;
  };
  struct GraywareProcessingGroup {
    CMatchlistEntry Exclusions;
    CMatchlistEntry QuarantineExclusions;
    CTemplateEntry NotificationToRecipient;
    CTemplateEntry NotificationToSender;
    CMatchlistEntry NotificationExclusions;
  };
  struct SecurityGroup {
    CTemplateEntry ProblematicMailSenderTemplate;
  };
  struct SpamControlGroup {
    std::vector<SpamActionRow> ActionOnSpamMessageTable;  // in the policy table's order
    CMatchlistEntry SafeSenders;
    CMatchlistEntry BlockedSenders;
    CMatchlistEntry SafeRecipients;
    CMatchlistEntry BlockedRecipients;
  };
  struct ContentFilteringGroup {
    ContentFilterEntry DisallowedKeywordsMessageSubject;
    ContentFilterEntry DisallowedKeywordsMessageText;
    CTemplateEntry NotificationToRecipient;
    CTemplateEntry NotificationToSender;
  };

  AttachFilteringGroup AttachFilteringSettings;
  VirusScanningGroup VirusScanning;
  ArchiveProcessingGroup ArchiveProcessing;
  GraywareProcessingGroup GraywareProcessing;
  SecurityGroup Security;
  CMatchlistEntry MailTrustedSenders;
  CMatchlistEntry MailTrustedRecipients;
  SpamControlGroup SpamControlSettings;
  ContentFilteringGroup ContentFilteringSettings;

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

#pragma once
// The store scanner's per-item tests: the store's SMTP system mailbox, the
// mailbox and public-folder filters, several recipients, untitled items,
// embedded OLE objects, message bodies, the non-IPM subtree, and the wrapper
// through which the file-type recogniser reads an item (CFTRWrap4EVSI).
//
// The filters take the values of one mode (real-time or background) as the
// FilterSettings of the item's snapshot (mode_settings.h); the tests
// themselves read no shared state except the SMTP mailbox mask, which is
// built once per process before any thread reads it. Texts are UTF-8.
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/settings/entries.h"
#include "scan-client/filetype/attachment_decision.h"
#include "store-scanner/vsapi/item_props.h"
#include "store-scanner/vsapi/mode_settings.h"

namespace velmoran::storescan {

using vsapi::IVirusScanHost;
using vsapi::IVirusScanItem;

// Filter modes: nothing, everything, the included table, all but the
// excluded table (any other value scans everything).
enum FilterMode : int32_t { kFilterDisabled = 0, kFilterAll = 1, kFilterIncluded = 2, kFilterExcluded = 3 };

// Bytes of an item's content searched for the compound-file signature.
constexpr uint32_t kOleSearchBytes = 1024;
// Characters of the SMTP mailbox mask and of the computer name in it.
constexpr size_t kSmtpMaskMaxChars = 45;
constexpr const char kSmtpMailboxPrefix[] = "SMTP (";
constexpr const char kUntitledAttachment[] = "Untitled Attachment";
constexpr const char kTransportQueueFolder[] = "/NON_IPM_SUBTREE/MDB Transport Queue Folder";

// The process's mask: "SMTP (" and, when the computer has a name, the name
// and "-{". Built on first use.
const std::string& SmtpMailboxMask();
// For tests: the mask a computer of that name gets.
std::string SmtpMailboxMaskFor(const std::string& computerName);
bool MatchesSmtpMask(const std::string& mailbox, const std::string& mask);
bool IsIt_SMTP_Mailbox(IVirusScanItem* item, IVirusScanHost* host);
// Whether the store hands over the whole message (vsapi::PROPTAG_WHOLE_ITEM
// set) rather than one of its parts.
bool IsWholeItem(IVirusScanItem* item, IVirusScanHost* host);

bool Are_There_Several_Recipients(const SPropValue* values);
bool MailboxShouldBeScanned(const FilterSettings& settings, const std::string& mailbox, const SPropValue* values);
bool PublicFolderShouldBeScanned(const FilterSettings& settings, const std::string& path, const SPropValue* values);

// Whether the attachment `name` of the item is scanned: the scan client's
// attachment decision over the set's scan lists, the item's content read by
// the recogniser (CFTRWrap4EVSI) when recognition is on.
bool AttachmentIsScanned(const FilterSettings& settings, const std::string& name, IVirusScanItem* item,
                         IVirusScanHost* host);

// Body kinds: 0 plain, 1 html, 2 rtf.
bool IsMessageBody(const char* contentType, int* kind);
// The name given to untitled attachments: the localised text or the fixed one.
bool IsUntitledName(const std::string& name);
// The signature wholly within the first kOleSearchBytes bytes; its offset.
bool IsOLEObject(IVirusScanItem* item, uint32_t* offset);
bool IsNonIpmSubtreeItem(const std::string& path);

// Reads an item for the recogniser: position, size (the item's content
// length), seek with clamping at 0, and reads at the position.
class CFTRWrap4EVSI : public scanclient::FTR_EXTERNAL_IF {
 public:
  CFTRWrap4EVSI(IVirusScanItem* item, IVirusScanHost* host);
  int32_t GetPosition(uint32_t* position) override;
  int32_t Seek(int32_t offset, uint16_t origin) override;
  int32_t GetSize(uint32_t* size) override;
  int32_t Read(void* buffer, uint32_t count, uint32_t* read) override;

 private:
  IVirusScanItem* m_item;
  IVirusScanHost* m_host;
  uint32_t m_position = 0;
  uint32_t m_size = 0;
};

}  // namespace velmoran::storescan

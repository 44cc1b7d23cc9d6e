#pragma once
// What the release of a quarantined item writes, composed whole in memory:
//
// - an attachment comes back as a new multipart/mixed message: an
//   explanation (text/plain, UTF-8, quoted-printable) and the stored bytes
//   (application/octet-stream, base64) under the item's file name;
// - a whole mail comes back as a metadata file (UTF-16LE "ForwardRecipients:"
//   line, then the stored metadata), the stored mail with a new Date header,
//   and an internal request message naming the metadata file.
//
// Every message carries "x-nvavag4mse-vltid: <mail>,<release>,<id>,<file>"
// and a Message-Id whose end is the release mark (quarantine-client/mark).
//
// Values that come from the quarantined mail (subject, file name,
// recipients) never reach a header unchecked: text is cleaned of line ends
// and controls and encoded (mime/header_encode.h); an address that is not a
// plain address (address-spec without comments, blanks or brackets) is left
// out, and with no address left there is nothing to submit.
//
// Text is UTF-8. Nothing is shared between calls except the cached DNS
// domain name (guarded by its own lock).
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/settings/entries.h"
#include "mime/headers.h"
#include "quarantine-client/mark/internal_request.h"
#include "quarantine-client/property_bag.h"

namespace velmoran::release {

constexpr const char kVltIdHeader[] = "x-nvavag4mse-vltid";
using mark::kInternalRequestSubject;
constexpr const char kInternalRequestBody[] =
    "This message was sent by Norvane Velmoran\nPlease remove this message if it was accidentally delivered\n";
constexpr const char kForwardRecipientsLabel[] = "ForwardRecipients:";
constexpr const char kNoAttachmentName[] = "noname";
// The quarantine plug-in's To fold width (BuildToText).
constexpr size_t kToLineFold = 70;

// A plain address: local part (dot-atom or quoted string) "@" domain
// (dot-atom or address literal), no blanks, controls, comments or
// brackets; UTF-8 letters allowed.
bool IsPlainAddress(std::string_view address);
// True for the marked Exchange-internal forms "ex:" and "x500:" (any case).
bool IsLegacyAddress(std::string_view address);

// The To text: every plain address of the list, joined by ", ". The line
// length starts at 4 ("To: ") and counts each separator and address; an
// address that would start at `foldWidth` or more begins a new line (CR LF
// TAB, the length back at 4). Empty when no address is usable.
std::string BuildToText(const std::vector<std::string>& recipients, size_t foldWidth = kToLineFold);

// "<mail>,<release>,<id>": the first three fields of the vltid header.
std::string VltIdPrefix(bool isMail, bool reprocess, uint64_t quarantineId);

// The computer's DNS domain, kept once known; "X" when it cannot be read.
std::string GetDnsDomainName();

// Sets the message's "message-id" field; `idText` (may be null) receives
// it. False when no release mark can be made (the per-installation secret
// is not available).
bool MakeMessageId(mime::CMfcHeaders* headers, uint64_t quarantineId, const std::string& sender,
                   std::string* idText = nullptr);

// The last value of bag property `id` as UTF-8 text; with `nonEmpty`, the
// last whose first character is not zero.
bool LastStringProperty(CPropertyBag& bag, uint32_t id, bool nonEmpty, std::string& out);

// The explanation of a released attachment: the template's subject and
// body, each wrapped in "$REPORT-BEGIN" ... "$REPORT-END" unless it holds a
// report block, expanded (MakeWarningMessage) over the item's sender,
// recipients and subject from the attachment bag, and over one entry (name,
// reason details, localised text 1003, id, size) when the bag names the
// attachment and its reason details.
void ExpandReleasedAttachmentTemplate(const CTemplateEntry& tmpl, CPropertyBag& bag, uint64_t quarantineId,
                                      std::string& subject, std::string& body);

struct AttachmentMessage {
  std::string sender;
  std::string toText;       // from BuildToText
  std::string vltId;        // the whole header value; no header when empty
  uint64_t quarantineId = 0;
  std::string subject;      // expanded template subject
  std::string body;         // expanded template body
  std::string name;         // the attachment's file name
  std::string_view content; // the stored bytes
  int64_t now = 0;          // calendar time of the Date header
};
// The whole message text, or false when no release mark can be made or the
// content is too large to encode. `messageId` (may be null) receives the
// Message-Id field's text.
bool ComposeAttachmentMessage(const AttachmentMessage& m, mime::CMfcString& text, std::string* messageId = nullptr);

// The internal request for a whole mail, addressed to and from `sender`.
bool ComposeInternalRequest(const std::string& sender, const std::string& vltId, uint64_t quarantineId,
                            int64_t now, mime::CMfcString& text);

// Offset just past the LF that ends the header block (the first LF followed
// by LF or CR LF); 0 when there is none.
size_t FindSMTPHeaderEnd(const uint8_t* data, size_t size);

// The metadata file: UTF-16LE "ForwardRecipients:" and the plain SMTP
// addresses of the list joined by ",", CR LF, then `metaData`.
std::vector<uint8_t> ComposeMetadataFile(const std::vector<std::string>& forward, std::string_view metaData);

// The stored mail's header block with its Date field replaced (or added).
std::string ReplaceDate(std::string_view headerBlock, int64_t now);

// The stored mail's header block with a new Message-Id (MakeMessageId,
// its text in `messageId`) and Date. False when no release mark can be made.
bool RestampHeaders(std::string_view headerBlock, uint64_t quarantineId, const std::string& sender, int64_t now,
                    std::string& headers, std::string& messageId);

// The Date text of a calendar time, in this machine's zone.
std::string DateText(int64_t now);
// The current calendar time (seconds since 1970) of the platform clock.
int64_t CalendarNow();

}  // namespace velmoran::release

#pragma once
// The message operations the scanners walk mail with. They take a message
// object made by NewMessage (a MIME message or a TNEF stream) and a part
// index, and hide the differences between the four kinds of message:
//
//   kind            parts
//   Single MIME     1: the message's own body
//   Multipart MIME  the body parts of the top-level body, in text order
//   RFC822          the pieces of a plain-text body with uuencoded files
//                   (none unless one piece has a file name)
//   TNEF            the message text (until removed) and the attachments
//
// Every operation writes its entry line ("GetNumParts()\n") and status lines
// through the trace facility under "mimeops", catches exceptions (reported
// through ReportMimeException) and turns them into a failed result, except
// add_bodypart, which reports and passes them on. A null message gives 0,
// false, null or an empty result. Message objects belong to one thread.
#include <cstdint>
#include <string_view>
#include <vector>

#include "mime/message.h"
#include "mime/tnef_message.h"

namespace velmoran::mime {

enum MessageKind : int32_t {
  kKindNone = 0,
  kKindSingleMime = 1,
  kKindMultipartMime = 2,
  kKindRfc822 = 3,
  kKindTnef = 4,
};

// A TNEF stream or an RFC 822 message.
bool IsMessage(const CMfcString& text);
// A new message object over the text (parsed when first used), owned by the
// caller and freed with DeleteMessage; null when it cannot be made.
CMfcMessage* NewMessage(const CMfcString& text);
// The same for text taken out of outer's mail (an attached message that a
// walker parses again): the new message shares outer's limits and part
// budget (CMfcEntity::ShareBudgetOf), so the walk of one mail and of every
// message it carries makes at most MfcLimits::parts parts in all. Past the
// budget a nested message's parts stop early; UnwalkedRest (body.h) of the
// message, or of any entity whose parts the walker walks, gives what they
// left out. outer may be null (then as NewMessage).
CMfcMessage* NewNestedMessage(const CMfcString& text, CMfcMessage* outer);
void DeleteMessage(CMfcMessage* message);
// The kind, and the Content-Type's type and subtype codes (text/plain when
// there is none; left as they are for TNEF).
int32_t GetMessageKind(CMfcMessage* message, int32_t* type = nullptr, int32_t* subtype = nullptr);
int32_t GetNumParts(CMfcMessage* message);
// Parts of any component: a message or body part (with a non-empty preamble
// and epilogue counted for multipart), a TNEF message or a body.
int32_t GetNumParts(CMfcMessageComponent* component);
bool IsPartAttachment(CMfcMessage* message, int32_t index, bool* compound = nullptr);
// How a walker classes a MIME part by its Content-Type's type and subtype
// codes (kTypeNone without one), whether that type says it is a whole mail,
// and its disposition type: true for an attachment, and in `compound`
// whether the part holds parts of its own (a multipart, a whole mail, TNEF;
// of these only TNEF is an attachment).
bool IsAttachmentByType(int32_t type, int32_t subtype, bool carriesMail, int32_t disposition, bool* compound);
// Whether a media type ("text/html", with or without parameters) is of the
// top-level type text.
bool IsTextMediaType(std::string_view mediaType);
// A text as an entity of type text/plain, whose encoded files
// ListEncodedFiles finds.
CMfcString PlainTextEntity(const char* text, uint32_t length);
inline CMfcString PlainTextEntity(const CMfcString& text) { return PlainTextEntity(text.data(), text.length()); }
// A multipart entity sent in a transfer encoding (base64 or
// quoted-printable), which readers decode and take apart: `mail` becomes
// the mail it reads as, its Content-Type field above its decoded body.
// False, `mail` unchanged, for any other entity.
bool DecodedMultipart(CMfcEntity& entity, CMfcString& mail);
bool GetPartMimeType(CMfcMessage* message, int32_t index, CMfcString& out);
// The part's file name ("nameless_attachment_<index>" when it has none);
// for TNEF the UTF-16LE name with its zero character. False for a bad index.
bool GetAttachmentName(CMfcMessage* message, int32_t index, CMfcString& name);
bool MakeBodyPartName(int32_t flag, int32_t index, CMfcString& name);
// The uuencoded, xxencoded, BinHex and yEnc blocks in part index when it is a
// text part, as CMfcEntity::TextSegments gives them (Single MIME: index 0,
// the message; Multipart MIME: body part index). Walk them with
// FirstUUPart/Next, skip kSegPlain, decode each with DecodeSegment
// (uuencode.h), which also gives its file name. Null for RFC822 (its pieces
// are its parts already), TNEF, a bad index and a part that is not text.
// The body belongs to the part and lasts until the part is changed.
CMfcBody* GetTextSegments(CMfcMessage* message, int32_t index);
int32_t GetPartEncodedSize(CMfcMessage* message, int32_t index);
// The header texts (for TNEF: recipients, sender, subject, correlation key);
// valid while the field is unchanged. Null for a null message, empty when
// absent.
const CMfcString* GetToText(CMfcMessage* message);
const CMfcString* GetFromText(CMfcMessage* message);
const CMfcString* GetSubjectText(CMfcMessage* message);
const CMfcString* GetMessageIdText(CMfcMessage* message);
CMfcString GetCharsetParameter(CMfcEntity* part);
// The Windows code page of the part's charset, 0 when it has none.
int32_t GetPartCodePage(CMfcEntity* part);
bool HasNameParameter(CMfcEntity* part);
// A text part without a file name; kind 1 plain, 2 html, else 0.
bool IsPlainTextBody(CMfcEntity* part, int32_t& kind);

// Two readings of one header block. Readers differ on where a block ends
// that no empty line ends (a line of only NUL or blanks, a line that is no
// field): the library ends it there, a reader that waits for an empty line
// reads on (kDefectHeaderEnd, CMfcEntity::EmptyLineReading). And they differ
// on a content field given twice: some take the first, others the last. The
// library reads the first Content-Type, Content-Transfer-Encoding and
// boundary. ReadsTwoWays tells whether the entity's own header block reads
// two ways (its end, or a different last content field: the conflicting
// types, encodings and boundaries of CMfcHeaders::Defects). OtherReading is
// the entity's text as the other reader reads it: for the end, the
// EmptyLineReading; else each of those fields but the last of its name left
// out, the last Content-Type written with only its last boundary when it
// gives several, then a blank line and the body as it stands (a field given
// twice in the EmptyLineReading reads two ways again there).
bool ReadsTwoWays(CMfcEntity& entity);
CMfcString OtherReading(CMfcEntity& entity);
// The other readings of the entities of the tree below top (top, the parts
// of its multipart bodies and the mails enclosed in them) that read two
// ways, for a scanner that walks the first reading. False when more than
// one entity reads two ways (in the first reading or inside the other):
// their readings combine, and a walker then treats the mail as one it
// cannot walk whole.
bool OtherReadings(CMfcEntity& top, std::vector<CMfcString>& readings);
// The texts of the tree below top that no part holds, as entities of type
// text/plain (for ListEncodedFiles): the preambles and epilogues of its
// multipart bodies, where readers find encoded files too.
void FramingTexts(CMfcEntity& top, std::vector<CMfcString>& texts);

// The files encoded in the text of an entity (its header block and body as
// stored, read as CMfcEntity::TextSegments reads them): its uuencoded,
// xxencoded, BinHex and yEnc blocks, each decoded (a BinHex resource fork as a
// file of its own) under the name it gives; a block that does not decode is
// given as it stands. None for an entity that is not text. False when the
// text holds more blocks than the part budget takes (those past it are left
// out), which a walker treats as a limit reached. `maxBytes` bounds what the
// files hold together (names and contents): the listing stops, false, once
// they would hold more.
struct MfcEncodedFile {
  CMfcString name;
  CMfcString content;
  // The media type of a leaf part, lower case ("text/plain" for one without
  // a Content-Type); empty for a file decoded from a text.
  CMfcString contentType;
};
bool ListEncodedFiles(const CMfcString& entity, std::vector<MfcEncodedFile>& files, uint64_t maxBytes = UINT64_MAX);
// The files of a container a store hands over whole (a multipart or an
// enclosed mail, with its header block): every leaf part of its multipart
// bodies and enclosed mails at any depth, decoded under its attachment name
// (empty when it has none) and in its other decodings (mime/decodings.h)
// under the same name; the files of the mails a leaf holds (the entity of
// an opaque-signed file, the mails of an mbox that is no text); the files
// encoded in its texts and in its preambles and epilogues; those of a
// multipart sent in a transfer encoding read decoded and of the first piece
// of a partial mail read as a mail; and those of the other reading of a
// header block that reads two ways. False when a parse limit left part of it out
// or several blocks read two ways, or when the files would hold more than
// `maxBytes` together, which a walker treats as a limit reached.
bool ListContainerFiles(const CMfcString& container, std::vector<MfcEncodedFile>& files,
                        uint64_t maxBytes = UINT64_MAX);
// Only the other decodings of the leaves of a mail (its parts, those of the
// multiparts and enclosed mails in it), as ListContainerFiles lists them:
// what lenient readers make of a part that a store hands over as it
// stands. False past a limit, as above.
bool ListOtherDecodingFiles(const CMfcString& mail, std::vector<MfcEncodedFile>& files, uint64_t maxBytes = UINT64_MAX);
// The files of the mails a file (a leaf's content) holds, listed as
// ListContainerFiles lists a container's: the entity a SignedData carries
// (an opaque-signed S/MIME file), the mails of an mbox. True with no files
// for a file that holds no mail; false past a limit, as above.
bool ListHeldMailFiles(const CMfcString& content, std::vector<MfcEncodedFile>& files, uint64_t maxBytes = UINT64_MAX);

// Part extraction and replacement.
bool ExtractAttachmentToString(CMfcMessage* message, int32_t index, CMfcString& out);
bool ExtractBodyPartToString(CMfcEntity* part, CMfcString& out);
bool RemoveBodyPart(CMfcMessage* message, int32_t index);
bool ReplaceBodyPartFromString(CMfcMessage* message, int32_t index, const char* fileName,
                               const CMfcString& content);
bool ReplaceBodyPartFromString(CMfcEntity* part, const CMfcString& content);
bool replace_bodypart(CMfcMessage* message, int32_t index, const char* fileName,
                      const CMfcString& content, bool replace);
// May replace the message object itself (a single-part message): the new
// object is made first, and the old one is deleted only when that worked.
bool ReplaceCompoundBodyPartFromString(CMfcMessage*& message, int32_t index, const char* fileName,
                                       const CMfcString& content);
bool add_bodypart(CMfcMessage* message, const CMfcString& text);
bool AddToBody(CMfcMessage* message, const CMfcString& text);
// 0 failed, 1 already multipart/mixed, 2 converted.
int32_t convert_to_multipart_mixed(CMfcMessage* message);
// Ends an SMTP message text with CR LF "." CR LF: lines starting with "."
// get a second one (also before a terminator the text already ends with),
// and the terminator is added unless it is there.
void AddCrlfDotCrlf(CMfcString& text);
void ConvertToCrlf(CMfcString& text);

// The disclaimer mark, the message code page, the TNEF correlation key.
bool HasDisclaimer(CMfcBasicMessage& message);
bool MarkDisclaimer(CMfcBasicMessage& message);
// Kind -1: worked out here.
int32_t GetMessageCodepage(CMfcMessage* message, int32_t kind = -1);
CMfcString GetTnefCorrelator(CMfcMessage* message, int32_t kind = -1);

// Own one message object or header block and delete it (traced) when
// released or replaced.
class MessageHolder {
 public:
  explicit MessageHolder(CMfcMessage* message = nullptr) : m_message(message) {}
  ~MessageHolder() { Release(); }
  MessageHolder(const MessageHolder&) = delete;
  MessageHolder& operator=(const MessageHolder&) = delete;
  CMfcMessage* Get() const { return m_message; }
  void Set(CMfcMessage* message) { m_message = message; }  // without releasing
  void Clear() { m_message = nullptr; }
  void Reset(CMfcMessage* message) {
    Release();
    m_message = message;
  }
  void Release();

 private:
  CMfcMessage* m_message;
};

class HeadersHolder {
 public:
  explicit HeadersHolder(CMfcHeaders* headers = nullptr) : m_headers(headers) {}
  ~HeadersHolder() { Release(); }
  HeadersHolder(const HeadersHolder&) = delete;
  HeadersHolder& operator=(const HeadersHolder&) = delete;
  CMfcHeaders* Get() const { return m_headers; }
  void Set(CMfcHeaders* headers) { m_headers = headers; }
  void Clear() { m_headers = nullptr; }
  void Reset(CMfcHeaders* headers) {
    Release();
    m_headers = headers;
  }
  void Release();

 private:
  CMfcHeaders* m_headers;
};

}  // namespace velmoran::mime

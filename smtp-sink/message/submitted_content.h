#pragma once
// The mail message's content as the scanners see it: parsed into a MIME
// message object (mime/ops/message_ops.h), or, when that cannot be made at
// all, kept whole as one raw object for the scanner; and a changed message
// written back at once. The holder keeps the content as it was read too
// (Content: the one copy, which the parsed message shares until it changes),
// which is what the mail's quarantine copy carries.
//
// A header block whose transfer encoding is unknown or binary is parsed
// anyway: an unknown encoding reads as the bytes as they stand. The header
// block is where the MIME parser finds it (FindHeaderEnd); content that is
// all header block has none. Write-back composes the whole new text first (with
// CR LF appended unless it already ends with one) and swaps it in with one
// ReplaceContent, so a failure leaves the original content and is returned.
// One holder and its message belong to one thread.
#include <cstdint>

#include "mime/headers.h"
#include "mime/mfc_string.h"
#include "mime/ops/message_ops.h"
#include "standins/exchange/mailmsg/mailmsg.h"

namespace velmoran::smtpsink {

// What MakeMessageFromSubmittedContent made of the content.
class SubmittedMessage {
 public:
  // The parsed message, or null.
  mime::CMfcMessage* Parsed() const { return m_parsed.Get(); }
  // True when the content is held whole in Raw() instead.
  bool IsRaw() const { return m_isRaw; }
  const mime::CMfcString& Raw() const { return m_raw; }
  bool Empty() const { return !m_parsed.Get() && !m_isRaw; }
  // The content as MakeMessageFromSubmittedContent read it, whatever the
  // scan changes in the parsed message; empty once the holder is cleared or
  // set anew.
  const mime::CMfcString& Content() const { return m_content; }

  void Clear();
  void SetParsed(mime::CMfcMessage* message);
  void SetRaw(const mime::CMfcString& content);

 private:
  friend HRESULT MakeMessageFromSubmittedContent(IMailMsgProperties* message, bool& ownRecent,
                                                 SubmittedMessage* holder);

  mime::MessageHolder m_parsed;
  mime::CMfcString m_raw;
  bool m_isRaw = false;
  mime::CMfcString m_content;
};

// Where the header block ends, as the MIME parser ends it (mime::SplitEntity:
// an empty line, a line of only NUL or blanks, or the first line that is no
// field); null when the block runs to the end of the content.
const char* FindHeaderEnd(const char* bytes, size_t length);
// The headers name a Content-Transfer-Encoding that is unknown or binary.
bool HasUnparsableTransferEncoding(mime::CMfcHeaders* headers);
// S_OK with the holder filled (parsed or raw), the mapping's failure, or
// E_OUTOFMEMORY when not even the raw object could be kept. `ownRecent`
// tells whether the header block carries this installation's own stamp of
// at most kOwnRecentSeconds for the mail's one envelope recipient
// (own_stamp.h).
HRESULT MakeMessageFromSubmittedContent(IMailMsgProperties* message, bool& ownRecent, SubmittedMessage* holder);
HRESULT UpdateSubmittedContentFromMessage(IMailMsgProperties* message, mime::CMfcMessage* parsed);

}  // namespace velmoran::smtpsink

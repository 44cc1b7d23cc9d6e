#pragma once
// The warning messages the sink sends in place of, or around, a mail it
// warns about:
// - CreateMimeWarn: multipart/mixed with a base64 UTF-8 text part (the
//   warning text) and the warned mail whole as a message/rfc822 attachment;
// - CreateTnefWarn: for a mail that came as TNEF (a winmail.dat part), a
//   message whose body is a new TNEF stream: the warning text as its
//   compressed RTF body and the warned TNEF message embedded as an
//   attachment.
// Both copy the warned mail's addressing and routing fields
// (CopyWarningHeaders, kWarningCopiedFields in order) and set From and
// Subject from the WarningSpec. Those come from templates filled with
// the warned mail's own subject and sender, so they are made header-safe:
// CR, LF and other control characters are dropped and non-ASCII text is
// written as RFC 2047 UTF-8 words.
//
// Texts are UTF-8. The builders borrow the warned message (it may be null
// for CreateMimeWarn) and return a new message owned by the caller, or null
// (the reason is traced). ExtractWarnedTnef returns a parsed TNEF message
// (kind 4) owned by the caller, or null. No shared state beyond the
// correlator counter (smtp-sink/message/message_ids.h).
#include <cstddef>
#include <cstdint>
#include <string>

#include "mime/message.h"

namespace velmoran::smtpsink {

struct WarningSpec {
  std::string from;
  std::string subject;
  std::string body;
  mime::CMfcMessage* warned = nullptr;  // not owned
  int tnefPart = -1;                    // CreateTnefWarn: the TNEF part, or -1 to search
};

// Fields copied from the warned mail, in this order, when it has them.
extern const char* const kWarningCopiedFields[18];

mime::CMfcMessage* CreateMimeWarn(WarningSpec spec);
mime::CMfcMessage* CreateTnefWarn(WarningSpec spec);
void CopyWarningHeaders(mime::CMfcHeaders* warned, mime::CMfcHeaders* warning);
mime::CMfcMessage* ExtractWarnedTnef(mime::CMfcMessage* message, int index);
// The index of the part named winmail.dat of a mail with a TNEF correlator,
// or -1.
int FindWinmailDatPart(mime::CMfcMessage* message);

}  // namespace velmoran::smtpsink

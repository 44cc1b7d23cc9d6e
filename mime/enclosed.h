#pragma once
// Mails that a file of a part holds and that mail readers open as mails,
// though the MIME structure does not say so: the mails of an mbox file,
// and the MIME entity that an opaque-signed S/MIME part carries inside its
// signature. A walker takes each apart as an enclosed mail (on the part
// budget of the mail it came from) besides scanning the file itself; what
// needs a change in one takes the file with it.
//
// Both read outside bytes: every count and depth is bounded, and what does
// not parse gives nothing (the file is still scanned as it stands).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "mime/body.h"

namespace velmoran::mime {

// The mails of an mbox: a text that begins with a "From " line, and every
// further "From " line that follows an empty line (or begins the text)
// starts the next mail, which is the text after that line up to the next
// one. False for a text that is no mbox, or past `maxMails` mails (those
// past it are left out, which a walker treats as a limit reached).
bool MboxMails(const CMfcString& text, std::vector<CMfcString>& mails, size_t maxMails);

// The content of a CMS SignedData (RFC 5652) in BER or DER: the octets of
// its encapsulated content, a constructed octet string's pieces joined.
// False when the bytes are no SignedData or carry no content (a detached
// signature).
bool SignedDataContent(const CMfcString& ber, CMfcString& content);

// Whether an entity is opaque-signed S/MIME: of type application/pkcs7-mime
// or application/x-pkcs7-mime, with no smime-type or smime-type
// signed-data.
bool IsOpaqueSigned(CMfcEntity& entity);
// The MIME entity an opaque-signed entity carries: its body decoded by its
// transfer encoding (base64, quoted-printable, or as it stands) and read as
// a SignedData. False for any other entity, or when that does not parse.
bool SignedEntity(CMfcEntity& entity, CMfcString& text);

}  // namespace velmoran::mime

#pragma once
// Whole messages from the SMTP sink to the quarantine manager, through the
// process's quarantine client (quarantine-client/quarantine_client.h).
//
// QuarantineWholeMessage writes the content to a new work file in the
// client's working directory, fills a VLT_QUARANTINE_MAIL_INFO record from
// the envelope's texts the caller read (sender, HELO, client's address)
// and from the message (id, subject, the recipients not yet delivered),
// packs the message's and recipients' properties into a metadata bag
// (message_metadata.h) and commits it with
// CQuarantineManager::commitMail, which spools the request when the
// manager cannot be reached. A message is quarantined at most once: the
// result is kept on the message as the product property NVAV4MSE_MPROP_QID
// (the id in decimal, or localised text 1003 while the request waits in the
// spool) with NVAV4MSE_MPROP_REASON (the reason index, quarantine-client/reasons.h), and a
// message that carries the id is answered with it and not committed again.
//
// Failures: the call fails only when neither the commit nor the spool took
// the mail; no work file is then left behind. E_INVALIDARG for a null
// message or one whose recipients are all delivered; E_OUTOFMEMORY without
// a quarantine client or without one readable property; 0x8007010B without
// a working directory; the failing step's HRESULT otherwise; E_FAIL for an
// exception.
//
// Texts of the record (UTF-8 here) go only into
// the record and the bag; no name from a mail reaches a path. Runs on any
// of the host's threads at once; each call holds its own guard on the
// client.
#include <cstdint>
#include <string>

#include "platform/types.h"
#include "smtp-sink/message/mail_msg_info.h"
#include "standins/exchange/mailmsg/mailmsg.h"

namespace velmoran::smtpsink {

// Characters (with the terminating zero) a quarantine id is read with.
constexpr DWORD kQuarantineIdChars = 128;

// Quarantines `content` as the message's text: the caller hands the text
// and the envelope's texts it holds; the message gives the rest of the
// record and the properties.
HRESULT QuarantineWholeMessage(IMailMsgProperties* message, const EnvelopeTexts& envelope, const BYTE* content,
                               DWORD contentSize, int reasonIndex, const char* reasonDetails,
                               std::string& quarantineId);

// Reads NVAV4MSE_MPROP_QID into `buffer` of `capacity` characters (emptied
// first, its last character forced to zero). False for a null message or
// buffer, a zero capacity or a failed read; with `digitsOnly`, also unless
// the value is one or more of the digits 0 to 9.
bool GetQuarantineIdProperty(IMailMsgProperties* message, DWORD capacity, char16_t* buffer, bool digitsOnly);

}  // namespace velmoran::smtpsink

#pragma once
// The sink's operations on the SMTP service's mail message
// (standins/exchange/mailmsg/mailmsg.h): stopping delivery for some or all
// recipients, moving recipients to a new copy or sending a copy to one more
// address (both handed to the server object's SubmitMessage), and the
// sink's own product properties in the message's property store.
//
// Each operation traces its name on entry and runs its calls of the
// service's objects under the guard of guard.h; an exception gives the
// operation's failure value. A recipient leaves the original message (is
// marked RP_DELIVERED) for a copy only once that copy was committed and its
// submission accepted; a refused submission fails the operation.
//
// Product properties: a range of kProductPropertyCount ids that the store
// allocates for kProductPropertyGuid, asked for again on every access; the
// id is the range's base plus the index below. They travel into forks.
#include <cstdint>
#include <string>

#include "smtp-sink/message/mail_msg_info.h"

namespace velmoran::smtpsink {

constexpr plat::com::GUID kProductPropertyGuid = plat::com::MakeGuid("{C63FC100-BCB8-4D80-A226-120C9FF84000}");
constexpr DWORD kProductPropertyCount = 100;

// Indexes of the product properties.
constexpr DWORD kPropRecreated = 0;         // 32-bit: 1 when re-created from the quarantine
constexpr DWORD NVAV4MSE_MPROP_QID = 1;     // UTF-16: the quarantine id in decimal digits
constexpr DWORD kPropRecreatedKind = 2;     // 32-bit: 5 a whole mail, 10 an attachment
constexpr DWORD kPropReleased = 3;          // 32-bit: 1 released, deliver without scanning
constexpr DWORD NVAV4MSE_MPROP_REASON = 6;  // 32-bit: quarantine reason index
constexpr DWORD kPropSavedSubject = 7;      // UTF-16: the decoded subject
constexpr DWORD kPropPassMark = 50;         // 32-bit: kPassMarkValue means not to be scanned
constexpr DWORD kPassMarkValue = 888;
constexpr DWORD kSavedSubjectCapacity = 2047;  // characters the saved subject is read with

// Delivery.
void StopIMailMsgDelivery(IMailMsgProperties* message);
bool StopMailMsgDeliveryForRecipients(IMailMsgProperties* message, const SmtpAddressVector& addresses);
// The first recipient whose SMTP address equals `address` without regard to
// case, or -1.
int findRecipient(IMailMsgRecipientsBase* recipients, DWORD count, const char* address);

// New messages. The fork of `message` with an empty recipients-add list,
// rebound after the fork; false (traced) when either step fails.
bool ForkMessage(IMailMsgProperties* message, plat::com::ComPtr<IMailMsgProperties>& newMessage,
                 plat::com::ComPtr<IMailMsgRecipientsAdd>& newList);
// True when the new message was committed and its submission
// accepted.
bool ForkMailMsgForRecipients(IMailMsgProperties* message, ISMTPServer* server, const SmtpAddressVector& addresses);
bool SendMessageCopyToRecipient(IMailMsgProperties* message, ISMTPServer* server, const char* address);
// Adds recipient `index` by its SMTP and X.500 names to `newList`.
bool copyRecipient(IMailMsgRecipientsBase* recipients, int index, IMailMsgRecipientsAdd* newList);
// Writes the list into the new message, sets its count and status, commits
// and submits it. `submitted` (may be null) receives SubmitMessage's result
// and is left as it was when the message was not committed.
bool CompleteNewMessage(IMailMsgProperties* newMessage, IMailMsgRecipientsAdd* newList, ISMTPServer* server,
                        HRESULT* submitted = nullptr);

// Product properties.
HRESULT GetProductPropertyBase(IMailMsgProperties* message, DWORD* base);
bool PutProductDWORD(IMailMsgProperties* message, DWORD index, DWORD value);
// The value is 0 unless the read succeeds.
bool GetProductDWORD(IMailMsgProperties* message, DWORD index, DWORD* value);
bool PutProductStringW(IMailMsgProperties* message, DWORD index, const char16_t* value);
// `capacity` characters with the zero; the buffer is emptied first.
bool GetProductStringW(IMailMsgProperties* message, DWORD index, DWORD capacity, char16_t* value);

}  // namespace velmoran::smtpsink

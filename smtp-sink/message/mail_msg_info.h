#pragma once
// The envelope of one SMTP message as the sink reads it from the SMTP
// service's mail message (standins/exchange/mailmsg/mailmsg.h): SmtpAddress,
// MailMsgInfo and the readers that fill them.
//
// Texts: 8-bit texts are UTF-8 (the system's ANSI code page); an
// SmtpAddress also holds its UTF-16 form, at most kSmtpAddressMaxUnits units.
// MailMsgInfo borrows its mail message (the caller keeps it alive) and owns
// one reference to the server object, released under the operations' guard.
// One MailMsgInfo belongs to one thread.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/com/unknown.h"
#include "standins/exchange/mailmsg/mailmsg.h"

namespace velmoran::mime {
class CMfcMessage;
}

namespace velmoran::smtpsink {

// Room for an address read from the mail message: 511 characters and the
// terminating zero.
constexpr DWORD kSmtpAddressRoom = 512;
// The UTF-16 form's longest length: it fits 511 units with its zero.
constexpr size_t kSmtpAddressMaxUnits = 510;
// Room for the connection address, terminating zero included.
constexpr DWORD kConnectionAddressRoom = 128;
// Recipients named in a joined list before "...".
constexpr size_t kJoinedRecipients = 3;
// Room for an envelope text kept as it came: 4095 bytes and the zero.
constexpr DWORD kEnvelopeTextRoom = 4096;

class SmtpAddress {
 public:
  SmtpAddress() = default;
  // Throws the text "Invalid SMTP address" for a null or empty text or one
  // whose UTF-16 form does not fit.
  explicit SmtpAddress(const char* text);
  // The same without throwing; both texts are cleared first.
  bool Set(const char* text);

  const std::string& Ansi() const { return m_ansi; }
  const std::u16string& Wide() const { return m_wide; }
  bool Empty() const { return m_ansi.empty(); }

 private:
  std::string m_ansi;
  std::u16string m_wide;
};

using SmtpAddressVector = std::vector<SmtpAddress>;

// Appends the readable, non-empty recipients (IMMPID_RP_ADDRESS_SMTP) in
// order until `limit` were appended; `count` is the message's own count.
void GetMailRecipientsFromIMailMsg(IMailMsgProperties* message, DWORD& count, SmtpAddressVector& recipients,
                                   size_t limit);
// The envelope's texts as the host gave them, for the records that keep
// them as they came (the quarantine copy's): the null sender stays apart
// from one that could not be read, the client's address is untrimmed.
struct EnvelopeTexts {
  bool senderRead = false;    // IMMPID_MP_SENDER_ADDRESS_SMTP could be read
  std::string sender;         // empty for the null sender "<>"
  std::string heloDomain;     // IMMPID_MP_HELO_DOMAIN; empty when absent
  std::string clientAddress;  // IMMPID_MP_CONNECTION_IP_ADDRESS; empty when absent
};
// Each text read once, at most kEnvelopeTextRoom - 1 bytes (a longer one
// reads as absent); all empty for a null message.
EnvelopeTexts ReadEnvelopeTexts(IMailMsgProperties* message);
// The UTF-16 forms of the first `count` recipients joined by "; ", with
// "..." after them when there are more.
void JoinRecipients(const SmtpAddressVector& recipients, std::u16string& out, size_t count);

struct MailMsgInfo {
  MailMsgInfo() = default;
  // Reads recipients (no limit), the envelope's texts and the content
  // size, in this order.
  explicit MailMsgInfo(IMailMsgProperties* message);
  ~MailMsgInfo();
  MailMsgInfo(const MailMsgInfo&) = delete;
  MailMsgInfo& operator=(const MailMsgInfo&) = delete;

  // The operations of mail_msg_ops.h and submitted_content.h on this
  // message and server object.
  bool SendCopyTo(const char* address);
  bool SendCopyToWide(const char16_t* address);
  bool ForkFor(const SmtpAddressVector& addresses);
  bool StopFor(const SmtpAddressVector& addresses);
  bool WriteBack(mime::CMfcMessage* parsed);

  EnvelopeTexts envelope;
  // From the envelope: the sender when it is not empty and fits an
  // address's room; the client's address, white space trimmed, when it
  // fits kConnectionAddressRoom.
  SmtpAddress sender;
  std::string connectionAddress;
  SmtpAddressVector recipients;
  IMailMsgProperties* mailMsg = nullptr;  // borrowed
  DWORD contentSize = 0;
  plat::com::ComPtr<ISMTPServer> server;  // set by the routing sink
};

}  // namespace velmoran::smtpsink

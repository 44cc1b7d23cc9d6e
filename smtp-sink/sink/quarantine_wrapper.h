#pragma once
// MQuarantineWrapper: the message scanner's way to the message-level
// actions (IMsgQuarantWrapInterface), one per message and scan. It is made
// with the mail the routing sink holds while it scans: the host's mail
// message and the content as the sink read it (SubmittedMessage::Content).
// quarantineMessage quarantines that content whole with the envelope's
// texts the sink read (smtp-sink/quarantine/whole_message.h), the
// recipients as the mail message has them then, without reading the
// content again; it fails only when neither the commit nor the
// spool took it, and gives the quarantine id text (localised text 1003
// while spooled). Reports go to the quarantine manager (NotifyVLT), those
// on a re-created item while its copy is submitted to the run that submits
// it (HoldReport, smtp-sink/quarantine/revert.h).
//
// Notification mails (sendMessage) are held until the routing sink knows
// the mail's outcome: TakeHeld hands them over (HeldMails), and
// HeldMails::Send sends them (SendIMailMessage) once the host has handed
// the mail on (or stopped it); a mail that is deferred, by the sink or by a
// hand-off that failed, drops them, so its retry sends them once.
#include <cstdint>
#include <string>
#include <vector>

#include "mime/mfc_string.h"
#include "smtp-sink/message/mail_msg_info.h"
#include "smtp-sink/scanner/quarantine_wrap_interface.h"
#include "standins/exchange/mailmsg/mailmsg.h"

namespace velmoran::smtpsink {

// Notification mails held for a mail's outcome.
class HeldMails {
 public:
  void Add(const char* sender, const char* recipient, const char* subject, const char* body);
  // Sends them, in the order they came, and forgets them.
  void Send();

 private:
  struct Mail {
    std::string sender, recipient, subject, body;
  };
  std::vector<Mail> m_mails;
};

class MQuarantineWrapper final : public IMsgQuarantWrapInterface {
 public:
  // The mail message is borrowed (the routing sink keeps it alive while it
  // scans); the content is shared.
  MQuarantineWrapper(IMailMsgProperties* message, const EnvelopeTexts& envelope, const mime::CMfcString& content)
      : m_message(message), m_envelope(envelope), m_content(content) {}

  HRESULT quarantineMessage(int reasonIndex, const char* reasonDetails, std::string& quarantineId) override;
  HRESULT notifyVLT(uint64_t quarantineId, bool processCompleted, int32_t processStatus,
                    const char* reasonDetails) override;
  // Held; S_OK.
  HRESULT sendMessage(const char* sender, const char* recipient, const char* subject, const char* body) override;
  // The mails held so far, handed over.
  HeldMails TakeHeld();

 private:
  IMailMsgProperties* const m_message;
  const EnvelopeTexts m_envelope;
  const mime::CMfcString m_content;
  HeldMails m_held;
};

}  // namespace velmoran::smtpsink

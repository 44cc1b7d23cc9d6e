#pragma once
// MQuarantineWrapper: the message scanner's way to the message-level
// actions (IMsgQuarantWrapInterface), one per message. A whole message goes
// to the quarantine (smtp-sink/quarantine/whole_message.h):
// quarantineMessage fails only when neither the commit nor the spool took
// it, and gives the quarantine id text (localised text 1003 while spooled)
// and the content size. Reports go to the quarantine manager (NotifyVLT),
// those on a re-created item while its copy is submitted to the run that
// submits it (HoldReport, smtp-sink/quarantine/revert.h).
//
// Notification mails (sendMessage) are held until the routing sink knows
// the mail's outcome: SendHeld sends them (SendIMailMessage) once the host
// has handed the mail on (or stopped it); a mail that is deferred, by the
// sink or by a hand-off that failed, drops them with the wrapper, so its
// retry sends them once.
#include <cstdint>
#include <string>
#include <vector>

#include "smtp-sink/scanner/quarantine_wrap_interface.h"

namespace velmoran::smtpsink {

class MQuarantineWrapper final : public IMsgQuarantWrapInterface {
 public:
  HRESULT quarantineMessage(IMailMsgProperties* message, int reasonIndex, const char* reasonDetails,
                            std::string& quarantineId, uint32_t& contentSize) override;
  HRESULT notifyVLT(uint64_t quarantineId, bool processCompleted, int32_t processStatus,
                    const char* reasonDetails) override;
  // Held; S_OK.
  HRESULT sendMessage(const char* sender, const char* recipient, const char* subject, const char* body) override;
  // Sends the held mails, in the order they came.
  void SendHeld();

 private:
  struct Mail {
    std::string sender, recipient, subject, body;
  };
  std::vector<Mail> m_held;
};

}  // namespace velmoran::smtpsink

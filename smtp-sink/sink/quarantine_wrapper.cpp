#include "smtp-sink/sink/quarantine_wrapper.h"

#include <utility>

#include "quarantine-client/quarantine_client.h"
#include "smtp-sink/message/notification_mail.h"
#include "smtp-sink/quarantine/revert.h"
#include "smtp-sink/quarantine/whole_message.h"

namespace velmoran::smtpsink {

void HeldMails::Add(const char* sender, const char* recipient, const char* subject, const char* body) {
  auto text = [](const char* t) { return std::string(t != nullptr ? t : ""); };
  m_mails.push_back({text(sender), text(recipient), text(subject), text(body)});
}

void HeldMails::Send() {
  std::vector<Mail> held;
  held.swap(m_mails);
  for (const Mail& m : held) SendIMailMessage(m.sender.c_str(), m.recipient.c_str(), m.subject.c_str(), m.body.c_str());
}

HRESULT MQuarantineWrapper::quarantineMessage(int reasonIndex, const char* reasonDetails, std::string& quarantineId) {
  return QuarantineWholeMessage(m_message, m_envelope, reinterpret_cast<const BYTE*>(m_content.data()),
                                m_content.length(), reasonIndex, reasonDetails, quarantineId);
}

HRESULT MQuarantineWrapper::notifyVLT(uint64_t quarantineId, bool processCompleted, int32_t processStatus,
                                      const char* reasonDetails) {
  // A re-created item's report waits for its copy's outcome (revert.h).
  if (HoldReport(quarantineId, processCompleted, processStatus, reasonDetails)) return S_OK;
  return NotifyVLT(quarantineId, processCompleted, processStatus, reasonDetails);
}

HRESULT MQuarantineWrapper::sendMessage(const char* sender, const char* recipient, const char* subject,
                                        const char* body) {
  m_held.Add(sender, recipient, subject, body);
  return S_OK;
}

HeldMails MQuarantineWrapper::TakeHeld() { return std::exchange(m_held, HeldMails()); }

}  // namespace velmoran::smtpsink

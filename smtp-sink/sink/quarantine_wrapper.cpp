#include "smtp-sink/sink/quarantine_wrapper.h"

#include "quarantine-client/quarantine_client.h"
#include "smtp-sink/message/notification_mail.h"
#include "smtp-sink/quarantine/revert.h"
#include "smtp-sink/quarantine/whole_message.h"

namespace velmoran::smtpsink {

HRESULT MQuarantineWrapper::quarantineMessage(IMailMsgProperties* message, int reasonIndex, const char* reasonDetails,
                                              std::string& quarantineId, uint32_t& contentSize) {
  return QuarantineWholeMessageFromMailMsg(message, reasonIndex, reasonDetails, quarantineId, contentSize);
}

HRESULT MQuarantineWrapper::notifyVLT(uint64_t quarantineId, bool processCompleted, int32_t processStatus,
                                      const char* reasonDetails) {
  // A re-created item's report waits for its copy's outcome (revert.h).
  if (HoldReport(quarantineId, processCompleted, processStatus, reasonDetails)) return S_OK;
  return NotifyVLT(quarantineId, processCompleted, processStatus, reasonDetails);
}

HRESULT MQuarantineWrapper::sendMessage(const char* sender, const char* recipient, const char* subject,
                                        const char* body) {
  auto text = [](const char* t) { return std::string(t != nullptr ? t : ""); };
  m_held.push_back({text(sender), text(recipient), text(subject), text(body)});
  return S_OK;
}

void MQuarantineWrapper::SendHeld() {
  std::vector<Mail> held;
  held.swap(m_held);
  for (const Mail& m : held) SendIMailMessage(m.sender.c_str(), m.recipient.c_str(), m.subject.c_str(), m.body.c_str());
}

}  // namespace velmoran::smtpsink

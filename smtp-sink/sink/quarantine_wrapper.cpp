#include "smtp-sink/sink/quarantine_wrapper.h"

#include "quarantine-client/quarantine_client.h"
#include "smtp-sink/message/notification_mail.h"
#include "smtp-sink/quarantine/whole_message.h"

namespace velmoran::smtpsink {

HRESULT MQuarantineWrapper::quarantineMessage(IMailMsgProperties* message, int reasonIndex, const char* reasonDetails,
                                              std::string& quarantineId, uint32_t& contentSize) {
  return QuarantineWholeMessageFromMailMsg(message, reasonIndex, reasonDetails, quarantineId, contentSize);
}

HRESULT MQuarantineWrapper::notifyVLT(uint64_t quarantineId, bool processCompleted, int32_t processStatus,
                                      const char* reasonDetails) {
  return NotifyVLT(quarantineId, processCompleted, processStatus, reasonDetails);
}

HRESULT MQuarantineWrapper::sendMessage(const char* sender, const char* recipient, const char* subject,
                                        const char* body) {
  return SendIMailMessage(sender, recipient, subject, body);
}

}  // namespace velmoran::smtpsink

#pragma once
// MQuarantineWrapper: the message scanner's way to the message-level
// actions (IMsgQuarantWrapInterface). It has no state and passes its
// arguments on unchanged. A whole message goes to the quarantine
// (smtp-sink/quarantine/whole_message.h): quarantineMessage fails only when
// neither the commit nor the spool took it, and gives the quarantine id
// text (localised text 1003 while spooled) and the content size. Reports go
// to the quarantine manager (NotifyVLT); sending a mail comes with its issue
// and answers E_NOTIMPL until then.
#include <cstdint>
#include <string>

#include "smtp-sink/scanner/quarantine_wrap_interface.h"

namespace velmoran::smtpsink {

class MQuarantineWrapper final : public IMsgQuarantWrapInterface {
 public:
  HRESULT quarantineMessage(IMailMsgProperties* message, int reasonIndex, const char* reasonDetails,
                            std::string& quarantineId, uint32_t& contentSize) override;
  HRESULT notifyVLT(uint64_t quarantineId, bool processCompleted, int32_t processStatus,
                    const char* reasonDetails) override;
  HRESULT sendMessage(const char* sender, const char* recipient, const char* subject, const char* body) override;
};

}  // namespace velmoran::smtpsink

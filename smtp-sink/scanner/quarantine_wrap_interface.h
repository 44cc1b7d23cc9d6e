#pragma once
// IMsgQuarantWrapInterface: the message scanner's way to the message-level
// actions of the routing sink (quarantine of the whole mail, reports to the
// quarantine manager, mails of the sink's own). The routing sink implements
// it (smtp-sink/sink/quarantine_wrapper.h); tests give their own.
//
// Texts are UTF-8. quarantineMessage, at most once per mail and after its
// walk, with the mail's final reason, empties quarantineId, then writes the
// new id (decimal) into it; a failure means that neither the commit nor the
// spool took the mail. The caller keeps the mail message alive during the
// call. notifyVLT tells the quarantine manager what became of a re-processed
// item.
#include <cstdint>
#include <string>

#include "platform/types.h"
#include "standins/exchange/mailmsg/mailmsg.h"

namespace velmoran::smtpsink {

class IMsgQuarantWrapInterface {
 public:
  virtual ~IMsgQuarantWrapInterface() = default;
  virtual HRESULT quarantineMessage(IMailMsgProperties* message, int reasonIndex, const char* reasonDetails,
                                    std::string& quarantineId, uint32_t& contentSize) = 0;
  virtual HRESULT notifyVLT(uint64_t quarantineId, bool processCompleted, int32_t processStatus,
                            const char* reasonDetails) = 0;
  virtual HRESULT sendMessage(const char* sender, const char* recipient, const char* subject, const char* body) = 0;
};

}  // namespace velmoran::smtpsink

#pragma once
// IMsgQuarantWrapInterface: the message scanner's way to the message-level
// actions of the routing sink (quarantine of the whole mail, reports to the
// quarantine manager, mails of the sink's own). The routing sink implements
// it (smtp-sink/sink/quarantine_wrapper.h); tests give their own.
//
// Texts are UTF-8. quarantineMessage hands over the scan's verdict on the
// mail's copy, at most once per mail and after its walk: the mail's final
// reason and its details. The routing sink makes the copy of the mail it
// holds (its content and envelope texts as read, the recipients as the mail
// message has them then);
// the call empties quarantineId, then writes the new id (decimal) into it. A
// failure means that neither the commit nor the spool took the mail.
// notifyVLT tells the quarantine manager what became of a re-processed item.
#include <cstdint>
#include <string>

#include "platform/types.h"

namespace velmoran::smtpsink {

class IMsgQuarantWrapInterface {
 public:
  virtual ~IMsgQuarantWrapInterface() = default;
  virtual HRESULT quarantineMessage(int reasonIndex, const char* reasonDetails, std::string& quarantineId) = 0;
  virtual HRESULT notifyVLT(uint64_t quarantineId, bool processCompleted, int32_t processStatus,
                            const char* reasonDetails) = 0;
  virtual HRESULT sendMessage(const char* sender, const char* recipient, const char* subject, const char* body) = 0;
};

}  // namespace velmoran::smtpsink

#include "smtp-sink/sink/quarantine_wrapper.h"

#include "quarantine-client/quarantine_client.h"

namespace velmoran::smtpsink {

HRESULT MQuarantineWrapper::quarantineMessage(IMailMsgProperties*, int, const char*, std::string& quarantineId,
                                              uint32_t& contentSize) {
  quarantineId.clear();
  contentSize = 0;
  return E_NOTIMPL;
}

HRESULT MQuarantineWrapper::notifyVLT(uint64_t quarantineId, bool processCompleted, int32_t processStatus,
                                      const char* reasonDetails) {
  return NotifyVLT(quarantineId, processCompleted, processStatus, reasonDetails);
}

HRESULT MQuarantineWrapper::sendMessage(const char*, const char*, const char*, const char*) { return E_NOTIMPL; }

}  // namespace velmoran::smtpsink

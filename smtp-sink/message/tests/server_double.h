#pragma once
// The SMTP service's server object for tests of the sink's mail-message
// operations: it keeps every submitted message (the host's own message
// objects), runs `onSubmit` on it as the host's routing would, and answers
// `answer`, or throws. Not thread-safe; counts its references but never
// frees itself (it lives on the test's stack).
#include <functional>
#include <stdexcept>
#include <vector>

#include "platform/com/unknown.h"
#include "standins/exchange/mailmsg/mail_message.h"

namespace velmoran::smtpsink::test {

class ServerDouble final : public ISMTPServer {
 public:
  HRESULT QueryInterface(const IID&, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
  HRESULT SubmitMessage(IMailMsgProperties* message) override {
    if (throws) throw std::runtime_error("refused");
    message->AddRef();
    submitted.push_back(plat::com::ComPtr<exchange::mailmsg::MailMessage>::Adopt(
        static_cast<exchange::mailmsg::MailMessage*>(message)));
    if (onSubmit) onSubmit(message);
    return answer;
  }
  ULONG refs = 1;
  HRESULT answer = S_OK;
  std::function<void(IMailMsgProperties*)> onSubmit;
  bool throws = false;
  std::vector<plat::com::ComPtr<exchange::mailmsg::MailMessage>> submitted;
};

}  // namespace velmoran::smtpsink::test

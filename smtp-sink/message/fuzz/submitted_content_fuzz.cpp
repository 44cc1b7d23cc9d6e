// Fuzzes MakeMessageFromSubmittedContent over any content: it never fails
// for content the message holds, what it makes gives the content back byte
// for byte, and writing it back changes at most the final CR LF.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "smtp-sink/message/fuzz/fuzz_root.h"
#include "smtp-sink/message/submitted_content.h"
#include "standins/exchange/mailmsg/mail_message.h"
#include "tests/support/fuzz_target.h"

namespace {
velmoran::smtpsink::test::FuzzRoot g_root;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using velmoran::exchange::mailmsg::MailMessage;
  if (size > 65536) return 0;
  plat::com::ComPtr<MailMessage> message;
  if (MailMessage::Create({"s@x.test", {"r@x.test"}, {}}, std::vector<BYTE>(data, data + size), nullptr, {},
                          &message) != S_OK)
    std::abort();
  velmoran::smtpsink::SubmittedMessage holder;
  bool own = false;
  if (velmoran::smtpsink::MakeMessageFromSubmittedContent(message.get(), own, &holder) != S_OK || holder.Empty())
    std::abort();
  const std::string input(reinterpret_cast<const char*>(data), size);
  if (holder.IsRaw()) {
    if (std::string(holder.Raw().data(), holder.Raw().size()) != input) std::abort();
    return 0;
  }
  const auto& text = holder.Parsed()->AsString();
  if (std::string(text.data(), text.size()) != input) std::abort();
  if (velmoran::smtpsink::UpdateSubmittedContentFromMessage(message.get(), holder.Parsed()) != S_OK) std::abort();
  auto written = message->content();
  const std::string back(written->begin(), written->end());
  if (back != input && back != input + "\r\n") std::abort();
  return 0;
}

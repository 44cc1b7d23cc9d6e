// The SMTP server's reader of client bytes: commands and their arguments,
// XFORWARD among them, and DATA, fed in slices whose sizes the input's first
// byte picks, with messages past a small threshold held in unnamed files as
// the host holds large mails; each message read goes through the
// header-field reader that makes the message's properties, as the host's
// pipeline does. Nothing read may pass the limits.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "standins/exchange/smtp/message_fields.h"
#include "standins/exchange/smtp/smtp_reader.h"
#include "standins/exchange/smtp/tests/content_text.h"
#include "tests/support/fuzz_target.h"
#include "tests/support/temp_folder.h"

using namespace velmoran::exchange::smtp;

namespace {

void CheckProperties(const Envelope& envelope, const std::string& content) {
  for (const auto& [id, value] : PropertiesOf(envelope, content)) {
    (void)id;
    if (value.empty() || value.size() > kMaxFieldValue || value.find_first_of("\r\n") != std::string::npos) abort();
    if (value.front() == ' ' || value.front() == '\t') abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  constexpr size_t kMaxLine = 512, kMaxMessage = 8192;
  const size_t slice = data[0] % 17 + 1;
  static const velmoran::test::TempFolder spool("smtp-reader-fuzz");
  SmtpReader reader(kMaxLine, kMaxMessage, {spool.string(), 256});
  Envelope envelope;
  for (size_t at = 1; at < size; at += slice) {
    reader.Feed(reinterpret_cast<const char*>(data) + at, std::min(slice, size - at));
    if (reader.buffered() > kMaxLine + kMaxMessage + slice + 2) abort();
    std::string line;
    while (true) {
      SmtpReader::Result r = reader.Next(line);
      if (r == SmtpReader::Result::NeedMore) break;
      if (r == SmtpReader::Result::DataDone) {
        const std::string content = test_content::ContentText(reader.TakeContent());
        if (content.size() > kMaxMessage) abort();
        CheckProperties(envelope, content);
        envelope = {};
      }
      if (r != SmtpReader::Result::Line) continue;
      if (line.size() > kMaxLine) abort();
      Command c = ParseCommand(line);
      std::string address, parameters;
      if (c.verb == Verb::Data) reader.BeginData();
      if (c.verb == Verb::Mail && ParsePath(c.argument, "FROM", address, parameters)) {
        (void)FindParameter(parameters, "BODY");
        if (address.find_first_of("<> \t") != std::string::npos) abort();
        envelope.mailFrom = address;
      }
      if (c.verb == Verb::Rcpt && ParsePath(c.argument, "TO", address, parameters))
        envelope.recipients.push_back(address);
      if (c.verb == Verb::Xforward && ParseXforward(c.argument, envelope.xforward)) {
        for (const auto& v : envelope.xforward.values)
          if (v && (v->empty() || v->size() > kMaxXforwardValue || *v == "[UNAVAILABLE]")) abort();
      }
    }
  }
  return 0;
}

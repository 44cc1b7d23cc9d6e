// The SMTP server's reader of client bytes: commands and their arguments,
// XFORWARD among them, and DATA, fed in slices whose sizes the input's first
// byte picks. Nothing read may pass the limits.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "standins/exchange/smtp/smtp_reader.h"
#include "tests/support/fuzz_target.h"

using namespace velmoran::exchange::smtp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  constexpr size_t kMaxLine = 512, kMaxMessage = 4096;
  const size_t slice = data[0] % 17 + 1;
  SmtpReader reader(kMaxLine, kMaxMessage);
  XforwardAttributes xforward;
  for (size_t at = 1; at < size; at += slice) {
    reader.Feed(reinterpret_cast<const char*>(data) + at, std::min(slice, size - at));
    if (reader.buffered() > kMaxLine + kMaxMessage + slice + 2) abort();
    std::string line;
    while (true) {
      SmtpReader::Result r = reader.Next(line);
      if (r == SmtpReader::Result::NeedMore) break;
      if (r == SmtpReader::Result::DataDone && reader.TakeContent().size() > kMaxMessage) abort();
      if (r != SmtpReader::Result::Line) continue;
      if (line.size() > kMaxLine) abort();
      Command c = ParseCommand(line);
      std::string address, parameters;
      if (c.verb == Verb::Data) reader.BeginData();
      if (c.verb == Verb::Mail && ParsePath(c.argument, "FROM", address, parameters)) {
        (void)FindParameter(parameters, "BODY");
        if (address.find_first_of("<> \t") != std::string::npos) abort();
      }
      if (c.verb == Verb::Rcpt) (void)ParsePath(c.argument, "TO", address, parameters);
      if (c.verb == Verb::Xforward && ParseXforward(c.argument, xforward)) {
        for (const auto& v : xforward.values)
          if (v && (v->empty() || v->size() > kMaxXforwardValue || *v == "[UNAVAILABLE]")) abort();
      }
    }
  }
  return 0;
}

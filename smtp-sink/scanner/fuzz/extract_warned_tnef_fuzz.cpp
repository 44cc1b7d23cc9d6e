// Fuzzes the warned TNEF message's extraction and the warnings built around
// what it accepts. The first byte chooses the input's form: even, the bytes
// are a winmail.dat part (base64) of a mail with a TNEF correlator; odd, the
// bytes are the whole mail.
#include <cstddef>
#include <cstdint>
#include <string>

#include "mime/codec.h"
#include "mime/ops/message_ops.h"
#include "smtp-sink/scanner/warning_message.h"
#include "tests/support/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace mime = velmoran::mime;
  namespace sink = velmoran::smtpsink;
  if (size < 1 || size > 65536) return 0;
  const mime::CMfcString bytes(reinterpret_cast<const char*>(data) + 1, static_cast<uint32_t>(size - 1));
  mime::CMfcString text;
  if ((data[0] & 1) == 0) {
    mime::CMfcString encoded;
    mime::EncodeBase64(bytes, encoded);
    text = mime::CMfcString(
               "To: bob@example.test\r\nx-ms-tnef-correlator: <c@example.test>\r\nMIME-Version: 1.0\r\n"
               "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nx\r\n"
               "--b\r\nContent-Type: application/ms-tnef; name=\"winmail.dat\"\r\n"
               "Content-Transfer-Encoding: base64\r\n\r\n") +
           encoded + "\r\n--b--\r\n";
  } else {
    text = bytes;
  }
  mime::MfcMessageHolder mail(mime::NewMessage(text));
  if (!mail) return 0;
  mime::MfcMessageHolder extracted(sink::ExtractWarnedTnef(mail.Get(), -1));
  if (extracted) {
    mime::MfcMessageHolder tnef(sink::CreateTnefWarn({"p@example.test", "S", "Text", mail.Get(), -1}));
    if (tnef) (void)tnef->AsString();
  }
  mime::MfcMessageHolder warning(sink::CreateMimeWarn({"p@example.test", "S", "Text", mail.Get()}));
  if (warning) (void)warning->AsString();
  return 0;
}

#pragma once
// The stamp by which the sink recognises the mails it sent itself when the
// SMTP service routes them back: the header field kOwnStampField holding a
// 64-bit value in hexadecimal digits (written lower case without leading
// zeros; read skipping leading blanks, taking digits of either case and
// skipping any other character).
//
// The value's upper 32 bits are the sender's tick count (platform/timers)
// when the mail was made, its lower 32 bits a check value: the first four
// bytes, big endian, of the installation's HMAC-SHA256
// (quarantine-client/mark) over the field's name and a zero byte, the time
// and GetHostSeedValue (four bytes each, big endian), the mail's one
// recipient (StampRecipient) and a zero byte, and the Message-ID text from
// its first non-blank character. The check is compared in constant time; a
// stamp is recent for kOwnRecentSeconds whole seconds, and one ahead of the
// clock never is.
//
// The recipient binds the stamp to the mail's envelope: whoever receives a
// notification holds its Message-ID and stamp, and could copy them into a
// mail of his own; such a mail is honoured only when it goes to him alone,
// as the notification did, so it reaches nobody else unscanned.
//
// GetHostSeedValue: a 32-bit FNV-1a value from a fixed seed over the
// upper-cased computer name, the upper-cased DNS domain and the machine id
// (kMachineIdFile), each followed by a zero byte; computed once per process
// (thread-safe) and kept.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mime/headers.h"

namespace velmoran::smtpsink {

constexpr const char kOwnStampField[] = "x-nvavag4mse-ts";
constexpr uint32_t kOwnRecentSeconds = 30;
constexpr const char kMachineIdFile[] = "/etc/machine-id";

uint32_t GetHostSeedValue();
// The form of an address the stamp binds: the text inside its last "<" up
// to the next ">" (all of it without one), without blanks at either end, in
// ASCII lower case.
std::string StampRecipient(std::string_view address);
// The stamp of a mail with this Message-ID text to this one recipient made
// now; false when the installation's secret is not available.
bool MakeOwnMessageStamp(std::string_view messageIdText, std::string_view recipient, uint64_t& stamp);
// The headers carry a stamp of this installation, made at most
// kOwnRecentSeconds ago for their Message-ID and for the envelope's
// recipients, which must be exactly one.
bool IsOwnRecentMessage(mime::CMfcHeaders* headers, const std::vector<std::string>& envelopeRecipients);

}  // namespace velmoran::smtpsink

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
// and GetHostSeedValue (four bytes each, big endian) and the Message-ID text
// from its first non-blank character. The check is compared in constant
// time; a stamp is recent for kOwnRecentSeconds whole seconds, and one ahead
// of the clock never is.
//
// GetHostSeedValue: a 32-bit FNV-1a value from a fixed seed over the
// upper-cased computer name, the upper-cased DNS domain and the machine id
// (kMachineIdFile), each followed by a zero byte; computed once per process
// (thread-safe) and kept.
#include <cstdint>
#include <string_view>

#include "mime/headers.h"

namespace velmoran::smtpsink {

constexpr const char kOwnStampField[] = "x-nvavag4mse-ts";
constexpr uint32_t kOwnRecentSeconds = 30;
constexpr const char kMachineIdFile[] = "/etc/machine-id";

uint32_t GetHostSeedValue();
// The stamp of a mail with this Message-ID text made now; false when the
// installation's secret is not available.
bool MakeOwnMessageStamp(std::string_view messageIdText, uint64_t& stamp);
// The headers carry a stamp of this installation, made for their Message-ID
// at most kOwnRecentSeconds ago.
bool IsOwnRecentMessage(mime::CMfcHeaders* headers);

}  // namespace velmoran::smtpsink

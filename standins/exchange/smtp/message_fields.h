#pragma once
// The message properties the host writes on each mail it accepts besides
// its sender (0x1002, MAIL FROM), taken from the envelope and the header
// block:
//   0x1009  XFORWARD ADDR (absent when the MTA did not know it)
//   0x100A  XFORWARD HELO
//   0x101F  Message-ID, 0x1020 Subject, 0x1021 From, 0x1022 To, 0x1023 Cc
// A header field is the first of its name (without regard to case) in the
// header block (up to the first empty line); its value is unfolded, CR and
// LF dropped, blanks at both ends trimmed and cut to kMaxFieldValue bytes.
// A field that is absent or empty gives no property.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/types.h"
#include "standins/exchange/smtp/smtp_server.h"

namespace velmoran::exchange::smtp {

constexpr size_t kMaxFieldValue = 2048;

using MessageProperties = std::vector<std::pair<DWORD, std::string>>;

MessageProperties PropertiesOf(const Envelope& envelope, std::string_view content);

// The unfolded value of the first `name` field of the header block, empty
// when there is none.
std::string HeaderField(std::string_view content, std::string_view name);

}  // namespace velmoran::exchange::smtp

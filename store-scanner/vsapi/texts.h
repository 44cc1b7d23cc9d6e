#pragma once
// The localised texts the store scanner loads at start-up (1001 to 1017),
// by what they name; and the ranges it loads.
#include <cstdint>

#include "foundation/text/loaded_texts.h"

namespace velmoran::storescan {

constexpr uint32_t kTextUnknown = 1001;          // object name, subject, quarantine id fallback
constexpr uint32_t kTextUntitled = 1002;         // untitled attachment; location, server text fallback
constexpr uint32_t kTextSpooled = 1003;          // quarantine id of a spooled request
constexpr uint32_t kTextNoSender = 1004;
constexpr uint32_t kTextNoRecipients = 1005;
constexpr uint32_t kTextActionBlocked = 1006;    // action text of an infected object
constexpr uint32_t kTextActionCleaned = 1007;    // action text otherwise
constexpr uint32_t kTextScanFailed = 1013;       // infection text of an object quarantined unscanned
constexpr uint32_t kTextMessage = 1014;          // object name of the whole message
constexpr uint32_t kTextSuspicious = 1017;       // detection name of suspicious or unsafe content

inline constexpr std::initializer_list<NvTextRange> kStoreScannerTextRanges = {{1001, 1011}, {1013, 1017}};

}  // namespace velmoran::storescan

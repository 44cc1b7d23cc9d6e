#pragma once
// The metadata bag that goes with a whole message to the quarantine and
// comes back with its release or reprocess request: a PBAG
// (quarantine-client/property_bag.h) of type 0x33333333 whose properties are
// nested bags, each stored under its own type with its complete serialised
// record as the value:
//
//   0x0FFF  one bag of the message's properties 0x1002..0x1038, without
//           the ids in kExcludedMessageProperties;
//   0x1FFF  one bag per recipient, in recipient order, of its properties
//           0x2000..0x2014; only a recipient with at least one property has
//           one.
//
// Each property is stored under its own id as the bytes the message gives
// for it, read into kMetadataValueBytes: a 32-bit value as 4 bytes
// little-endian, an 8-bit text with its zero byte, a UTF-16 text as
// UTF-16LE with its zero unit. Absent properties and values that do not
// fit are left out.
#include <cstdint>

#include "platform/types.h"
#include "quarantine-client/property_bag.h"
#include "standins/exchange/mailmsg/mailmsg.h"

namespace velmoran::smtpsink {

constexpr uint32_t kMessagePropertiesBagType = 0x0FFF;
constexpr uint32_t kRecipientPropertiesBagType = 0x1FFF;
constexpr DWORD kFirstMessageProperty = 0x1002;
constexpr DWORD kLastMessageProperty = 0x1038;
constexpr DWORD kExcludedMessageProperties[] = {0x1000, 0x1001, 0x1007, 0x100F, 0x1013, 0x101B, 0x101C, 0x102F};
constexpr DWORD kFirstRecipientProperty = 0x2000;
constexpr DWORD kLastRecipientProperty = 0x2014;
constexpr DWORD kMetadataValueBytes = 4096;

// Whether `id` is a message property the 0x0FFF bag holds; a stored bag is
// put back on a message only through this check.
bool IsStoredMessageProperty(DWORD id);

// Fills `bag` (re-initialised) from the message and its recipients:
// S_OK; E_OUTOFMEMORY when not one message property could be read or the
// bag could not grow; the recipients' QueryInterface or Count failure as
// it came.
HRESULT BuildMessageMetadataBag(IMailMsgProperties* message, CPropertyBag& bag);

}  // namespace velmoran::smtpsink

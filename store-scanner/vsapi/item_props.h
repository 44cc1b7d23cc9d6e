#pragma once
// The properties the store scanner asks of every item (one GetProps call,
// kItemPropCount tags in a fixed order), lookups in the values that come
// back, and their trace (DumpItemProperties).
//
// A value whose tag differs from the one asked for (a missing property comes
// back with an error tag) counts as absent. The values belong to the store;
// the helpers only read them.
#include <cstdint>
#include <string>

#include "standins/exchange/infostore/vsapi.h"

namespace velmoran::storescan {

using vsapi::SPropValue;

enum ItemProp : uint32_t {
  kPropServerName = 0,
  kPropDatabaseName,
  kPropMailboxName,
  kPropFolderName,
  kPropMessageUrlName,
  kPropSubject,
  kPropSenderName,
  kPropSenderAddrType,
  kPropSenderEmailAddress,
  kPropDisplayTo,
  kPropAddrTo,
  kPropDisplayCc,
  kPropAddrCc,
  kPropAttachFilename,
  kPropContentLength,
  kPropContentType,
  kPropScanType,
  kItemPropCount
};

inline constexpr uint32_t VIRSCAN_PROPTAG_SERVER_NAME = 0x67FF001F;
inline constexpr uint32_t VIRSCAN_PROPTAG_DATABASE_NAME = 0x8006001F;
inline constexpr uint32_t VIRSCAN_PROPTAG_MAILBOX_NAME = 0x661C001F;
inline constexpr uint32_t VIRSCAN_PROPTAG_FOLDER_NAME = 0x66B5001F;
inline constexpr uint32_t VIRSCAN_PROPTAG_MESSAGE_URL_NAME = 0x10F3001F;
inline constexpr uint32_t VIRSCAN_PROPTAG_SUBJECT = 0x0037001F;
inline constexpr uint32_t VIRSCAN_PROPTAG_SENDER_NAME = 0x0C1A001F;
inline constexpr uint32_t VIRSCAN_PROPTAG_SENDER_ADDRTYPE = 0x0C1E001F;
inline constexpr uint32_t VIRSCAN_PROPTAG_SENDER_EMAIL_ADDRESS = 0x0C1F001F;
inline constexpr uint32_t VIRSCAN_PROPTAG_DISPLAY_TO = 0x0E04001F;
inline constexpr uint32_t VIRSCAN_PROPTAG_ADDR_TO = 0x0E97001F;
inline constexpr uint32_t VIRSCAN_PROPTAG_DISPLAY_CC = 0x0E03001F;
inline constexpr uint32_t VIRSCAN_PROPTAG_ADDR_CC = 0x0E98001F;
inline constexpr uint32_t VIRSCAN_PROPTAG_ATTACH_FILENAME = 0x3707001F;
inline constexpr uint32_t VIRSCAN_PROPTAG_CONTENT_LENGTH = 0x00090003;
inline constexpr uint32_t VIRSCAN_PROPTAG_CONTENT_TYPE = 0x370E001F;
inline constexpr uint32_t VIRSCAN_PROPTAG_SCANTYPE = 0xD0010003;

// The tags in the order of ItemProp, and their names as the trace shows them.
extern const uint32_t kItemPropTags[kItemPropCount];
extern const char* const kItemPropNames[kItemPropCount];

// The value at `index` when it came back with its own tag, else null.
const SPropValue* Prop(const SPropValue* values, uint32_t index);
// Its text when it is a text with a value, else null.
const char* PropText(const SPropValue* values, uint32_t index);
// True when the text is present and not empty.
bool HasText(const SPropValue* values, uint32_t index);

// Characters a formatted value keeps.
constexpr size_t kPropValueTextMax = 511;
// One value as the trace shows it (by its type).
std::string FormatPropValue(const SPropValue& value);
// The frame of trace lines of an item's values (nothing when tracing is off).
void DumpItemProperties(const SPropValue* values);

}  // namespace velmoran::storescan

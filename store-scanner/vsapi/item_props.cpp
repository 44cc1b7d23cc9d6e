#include "store-scanner/vsapi/item_props.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>

#include "foundation/trace/trace.h"

namespace velmoran::storescan {

namespace {
constexpr const char* kItemPropsModule = "evsi";
}  // namespace

const uint32_t kItemPropTags[kItemPropCount] = {
    VIRSCAN_PROPTAG_SERVER_NAME,     VIRSCAN_PROPTAG_DATABASE_NAME,       VIRSCAN_PROPTAG_MAILBOX_NAME,
    VIRSCAN_PROPTAG_FOLDER_NAME,     VIRSCAN_PROPTAG_MESSAGE_URL_NAME,    VIRSCAN_PROPTAG_SUBJECT,
    VIRSCAN_PROPTAG_SENDER_NAME,     VIRSCAN_PROPTAG_SENDER_ADDRTYPE,     VIRSCAN_PROPTAG_SENDER_EMAIL_ADDRESS,
    VIRSCAN_PROPTAG_DISPLAY_TO,      VIRSCAN_PROPTAG_ADDR_TO,             VIRSCAN_PROPTAG_DISPLAY_CC,
    VIRSCAN_PROPTAG_ADDR_CC,         VIRSCAN_PROPTAG_ATTACH_FILENAME,     VIRSCAN_PROPTAG_CONTENT_LENGTH,
    VIRSCAN_PROPTAG_CONTENT_TYPE,    VIRSCAN_PROPTAG_SCANTYPE};

const char* const kItemPropNames[kItemPropCount] = {
    "VIRSCAN_PROPTAG_SERVER_NAME",  "VIRSCAN_PROPTAG_DATABASE_NAME",     "VIRSCAN_PROPTAG_MAILBOX_NAME",
    "VIRSCAN_PROPTAG_FOLDER_NAME",  "VIRSCAN_PROPTAG_MESSAGE_URL_NAME",  "VIRSCAN_PROPTAG_SUBJECT",
    "VIRSCAN_PROPTAG_SENDER_NAME",  "VIRSCAN_PROPTAG_SENDER_ADDRTYPE",   "VIRSCAN_PROPTAG_SENDER_EMAIL_ADDRESS",
    "VIRSCAN_PROPTAG_DISPLAY_TO",   "VIRSCAN_PROPTAG_ADDR_TO",           "VIRSCAN_PROPTAG_DISPLAY_CC",
    "VIRSCAN_PROPTAG_ADDR_CC",      "VIRSCAN_PROPTAG_ATTACH_FILENAME",   "VIRSCAN_PROPTAG_CONTENT_LENGTH",
    "VIRSCAN_PROPTAG_CONTENT_TYPE", "VIRSCAN_PROPTAG_SCANTYPE"};

const SPropValue* Prop(const SPropValue* values, uint32_t index) {
  if (values == nullptr || index >= kItemPropCount) return nullptr;
  return values[index].ulPropTag == kItemPropTags[index] ? &values[index] : nullptr;
}

const char* PropText(const SPropValue* values, uint32_t index) {
  const SPropValue* v = Prop(values, index);
  if (v == nullptr) return nullptr;
  uint32_t type = vsapi::PropType(v->ulPropTag);
  return type == vsapi::PT_UNICODE || type == vsapi::PT_STRING8 ? v->lpsz : nullptr;
}

bool HasText(const SPropValue* values, uint32_t index) {
  const char* t = PropText(values, index);
  return t != nullptr && *t != '\0';
}

std::string FormatPropValue(const SPropValue& value) {
  char buffer[kPropValueTextMax + 1];
  const uint32_t type = vsapi::PropType(value.ulPropTag);
  switch (type) {
    case vsapi::PT_UNICODE:
    case vsapi::PT_STRING8:
      if (value.lpsz == nullptr) return "NULL pointer insted of PT_ERROR!";
      std::snprintf(buffer, sizeof buffer, "'%s'", value.lpsz);
      break;
    case vsapi::PT_LONG:
      std::snprintf(buffer, sizeof buffer, "%d (0x%X)", value.l, static_cast<unsigned>(value.l));
      break;
    case vsapi::PT_ERROR:
      std::snprintf(buffer, sizeof buffer, "ERROR: 0x%08X", static_cast<unsigned>(value.l));
      break;
    case vsapi::PT_SYSTIME: {
      // 100 ns units since 1601 to seconds since 1970, shown in UTC.
      constexpr uint64_t kEpochDelta = 116444736000000000ull;
      int64_t seconds = value.ft >= kEpochDelta ? static_cast<int64_t>((value.ft - kEpochDelta) / 10000000u)
                                                : -static_cast<int64_t>((kEpochDelta - value.ft) / 10000000u);
      std::time_t t = static_cast<std::time_t>(seconds);
      std::tm tm{};
      if (gmtime_r(&t, &tm) == nullptr) tm = std::tm{};
      std::snprintf(buffer, sizeof buffer, "%02d/%02d/%04d(dd/mm/yy) %d:%02d:%02d", tm.tm_mday, tm.tm_mon + 1,
                    tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
      break;
    }
    case vsapi::PT_BINARY:
      std::snprintf(buffer, sizeof buffer, "BIN, %u bytes", value.cb);
      break;
    default:
      std::snprintf(buffer, sizeof buffer, "???, type = %u(0x%04X), ulPropTag = 0x%08X", type, type,
                    value.ulPropTag);
      break;
  }
  return buffer;
}

void DumpItemProperties(const SPropValue* values) {
  if (values == nullptr || !DebugIsOutputOn()) return;
  NVTRACE(kItemPropsModule, TRACE_INFO, 6, "TOP-LEVEL MESSAGE PROPERTIES:\n");
  for (uint32_t i = 0; i < kItemPropCount; ++i) {
    if (i == kPropMessageUrlName) NVTRACE(kItemPropsModule, TRACE_INFO, 6, "*** VirusScan 2.5 properties\n");
    if (i == kPropAttachFilename) NVTRACE(kItemPropsModule, TRACE_INFO, 6, "FILE (ATTACHMENT) PROPERTIES:\n");
    if (i == kPropScanType) NVTRACE(kItemPropsModule, TRACE_INFO, 6, "*** VirusScan 2.6 properties\n");
    std::string text;
    try {
      text = FormatPropValue(values[i]);
    } catch (...) {
      NVTRACE(kItemPropsModule, TRACE_ERROR, 1, "EXCEPTION.... type=0x%08X\n", values[i].ulPropTag);
      continue;
    }
    NVTRACE(kItemPropsModule, TRACE_INFO, 6, "%-38s = %s\n", kItemPropNames[i], text.c_str());
  }
}

}  // namespace velmoran::storescan

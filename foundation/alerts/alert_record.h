#pragma once
// The alert record and its sending to the agent's alert handler
// (1.3.6.1.4.1.6047.11.1.18, message 0x24060000).
//
// The record's size marker tells its form: 74 wide and 78 8-bit for the
// 64-bit deliverables, 42 and 46 for the 32-bit ones. Text is UTF-8 in both
// forms here; the 8-bit forms (78, 46) end with the 32-bit extra value on the
// wire. A missing text (std::nullopt) goes out with length 0; a present one
// with its bytes and a terminating NUL.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "standins/agent/nvma.h"

constexpr uint16_t ALERT_RECORD_WIDE = 74;
constexpr uint16_t ALERT_RECORD_NARROW = 78;
constexpr uint16_t ALERT_RECORD_WIDE32 = 42;
constexpr uint16_t ALERT_RECORD_NARROW32 = 46;
constexpr uint32_t ALERT_MAX_ARGS = 10;

struct AlertRecord {
  uint16_t sizeMarker = ALERT_RECORD_WIDE;
  std::optional<std::string> sourceOid;
  std::optional<std::string> sourceName;
  uint16_t alertId = 0;
  uint16_t severity = 0;
  std::optional<std::string> textA;
  std::optional<std::string> textB;
  std::vector<std::optional<std::string>> args;  // the argument count is args.size()
  std::optional<std::string> textC;
  uint16_t flag = 0;
  std::optional<std::string> textD;
  std::optional<std::string> textE;
  uint32_t extraValue = 0;  // 8-bit forms only
};

// Severities 1 to 5 stay; any other value becomes 4.
uint16_t AlertSeverity(uint32_t severity);

// The wide record (74 or 42) in its 8-bit form (78 or 46); a record already
// in that form stays as it is. 0x84000005 for another marker.
NVMASTATUS ConvertAlertRecord(const AlertRecord& wide, AlertRecord& narrow);
// The wire bytes of an 8-bit record, field by field.
std::vector<uint8_t> EncodeAlertRecord(const AlertRecord& record);
// Message 0x24060000 carrying the record; 0x84000004 on failure.
NVMASTATUS CreateAlertMessage(const AlertRecord& record, HNVMAMSG* msg);

// Converts a wide record and sends it synchronously. 0x84000003 for a
// missing session or record.
NVMASTATUS SendAlert(HNVMAMODULE session, const AlertRecord* record, uint32_t timeoutMs);
// Sends (mode 0, with the time-out) or posts (mode 1) the record as it is;
// 0x84000001 for another mode or when the handler's OID cannot be made.
NVMASTATUS SendAlertMessage(HNVMAMODULE session, const AlertRecord* record, uint32_t timeoutMs, uint32_t mode);

namespace alerts_testing {
// Points SendAlertMessage at another handler module (tests of retries).
void SetHandlerOid(const char* oid);
}  // namespace alerts_testing

#pragma once
// Statuses, message ids and module OIDs of the management agent.
#include <cstdint>

#include "platform/types.h"

using NVMASTATUS = uint32_t;

// Agent statuses: the two top bits 00 mean success, 10 an error.
constexpr NVMASTATUS NVMA_OK = 0x04000000u;
constexpr NVMASTATUS NVMA_E_UNKNOWN = 0x84000001u;
constexpr NVMASTATUS NVMA_E_ACCESS_DENIED = 0x84000002u;
constexpr NVMASTATUS NVMA_E_INVALID_PARAMETER = 0x84000003u;
constexpr NVMASTATUS NVMA_E_OUT_OF_MEMORY = 0x84000004u;
constexpr NVMASTATUS NVMA_E_INCOMPATIBLE_VERSION = 0x84000005u;
constexpr NVMASTATUS NVMA_E_SERVER_NOT_RESPONDING = 0x84000006u;
constexpr NVMASTATUS NVMA_E_TRANSPORT = 0x84000007u;
constexpr NVMASTATUS NVMA_E_NOT_CONNECTED = 0x84000008u;
constexpr NVMASTATUS NVMA_E_ALREADY_REGISTERED = 0x84000009u;
constexpr NVMASTATUS NVMA_E_SENDER_NOT_REGISTERED = 0x8400000Au;
constexpr NVMASTATUS NVMA_E_RECIPIENT_NOT_REGISTERED = 0x8400000Bu;
constexpr NVMASTATUS NVMA_E_TIMEOUT = 0x8400000Cu;
constexpr NVMASTATUS NVMA_E_REPLY_ON_POSTED = 0x8400000Du;
constexpr NVMASTATUS NVMA_E_BUFFER_TOO_SMALL = 0x8400000Eu;
constexpr NVMASTATUS NVMA_E_UNHANDLED = 0x8400000Fu;
constexpr NVMASTATUS NVMA_E_QUEUE_FULL = 0x84000010u;

constexpr bool NvmaFailed(NVMASTATUS s) { return (s & 0xC0000000u) == 0x80000000u; }
constexpr bool NvmaSucceeded(NVMASTATUS s) { return (s & 0xC0000000u) == 0; }

// The API version clients pass to NVMAInitialize.
constexpr uint16_t NVMA_API_VERSION = 0x0100;

// Standard messages every module answers.
constexpr uint32_t NVMAM_GET_VERSION = 0x04000001u;
constexpr uint32_t NVMAM_PING = 0x04000002u;
constexpr uint32_t NVMAM_QUERY_END_SESSION = 0x04000003u;
constexpr uint32_t NVMAM_END_SESSION = 0x04000004u;

// Version control handler.
constexpr uint32_t VCHM_REGISTER_MODULE = 0x04010100u;
constexpr uint32_t VCHM_UNREGISTER_MODULE = 0x04010101u;
// Notices the version control handler posts to its registered modules; the
// data is the OID text of the module, NUL-terminated.
constexpr uint32_t VCHM_MODULE_REGISTERED = 0x14010100u;
constexpr uint32_t VCHM_MODULE_UNREGISTERED = 0x14010101u;

// Policy handler.
// A get's reply is the status, the value and, for a table, the table's u64
// change number; a set may carry, behind its package, the u64 change number
// the table was read at: the store then fails with ZBP_E_TABLE_CHANGED when
// the table has been stored since.
constexpr uint32_t CHM_GET_POLICY = 0x24030001u;
constexpr uint32_t CHM_SET_POLICY = 0x24030002u;
constexpr uint32_t CHM_GET_STATE = 0x24030004u;
constexpr uint32_t CHM_CHECK_IN = 0x24030005u;
constexpr uint32_t CHM_CHECK_OUT = 0x24030006u;
constexpr uint32_t CHN_POLICY_CHANGED = 0x24030007u;
constexpr uint32_t CHM_NEXT_OID = 0x24030009u;
constexpr uint32_t CHM_IMPORT_FILE = 0x2403000Au;
// The longest absolute path CHM_IMPORT_FILE takes, in bytes.
constexpr size_t kMaxImportPathBytes = MAX_PATH;
constexpr uint32_t CHM_SET_POLICY_GROUP = 0x2403000Bu;

// Alert handler.
constexpr uint32_t AHM_ALERT = 0x24060000u;

constexpr const char* NVMA_POLICY_HANDLER_OID = "1.3.6.1.4.1.6047.11.1.15";
constexpr const char* NVMA_ALERT_HANDLER_OID = "1.3.6.1.4.1.6047.11.1.18";
constexpr const char* NVMA_VERSION_HANDLER_OID = "1.3.6.1.4.1.6047.11.1.22";

// Report-transfer broker (NRB): copies a file named in a packed create record
// to the management side and reports the end of the transfer to the sending
// module with a posted status message (last event 8 done, 11 failed).
constexpr const char* NVMA_NRB_HANDLER_OID = "1.3.6.1.4.1.6047.11.1.14";
constexpr uint32_t NRBM_ACTIVATE_TASK = 0x24040000u;
constexpr uint32_t NRB_TASK_STATUS = 0x24040005u;
// The stand-in's own request for what the broker received: reply lines
// "task id<TAB>last event<TAB>bytes<TAB>source path<TAB>received copy\n".
constexpr uint32_t NRBM_LIST_RECEIVED = 0x24040100u;
// The agent's communication mode (integer policy variable): 2 network,
// anything else stand-alone.
constexpr const char* NVMA_COMM_MODE_OID = "1.3.6.1.4.1.6047.11.1.14.1";
constexpr int32_t NVMA_MODE_NETWORK = 2;

// Version the agent's own handlers answer NVMAM_GET_VERSION with.
constexpr uint16_t NVMA_AGENT_VERSION = 0x0100;

// Send time-out of the policy client.
constexpr uint32_t NVMA_POLICY_TIMEOUT_MS = 15000;

// Policy statuses.
constexpr int32_t ZBP_OK = 0;
constexpr int32_t ZBP_E_INVALID_VAR = -1;
constexpr int32_t ZBP_E_BUFFER = -2;
constexpr int32_t ZBP_E_TYPE = -3;
constexpr int32_t ZBP_E_MEMORY = -4;
constexpr int32_t ZBP_E_INDEX = -5;
constexpr int32_t ZBP_E_TABLE_SCALAR = -6;
constexpr int32_t ZBP_E_BAD_OID = -7;
constexpr int32_t ZBP_E_RANGE = -8;
constexpr int32_t ZBP_E_NO_DATA = -9;
constexpr int32_t ZBP_E_UTF8 = -10;
constexpr int32_t ZBP_E_NOT_INITIALIZED = -11;
// A whole table read at an older change number was stored: re-read it,
// change it again and store it again.
constexpr int32_t ZBP_E_TABLE_CHANGED = -512;
constexpr int32_t ZBP_E_SET_TYPE_CONFLICT = -511;
constexpr int32_t ZBP_E_SET_RESOURCE = -509;
constexpr int32_t ZBP_E_NO_OID = -508;
constexpr int32_t ZBP_E_UNDEFINED = -507;
constexpr int32_t ZBP_E_COMM = -503;
constexpr int32_t ZBP_E_NO_DRIVER = -502;
constexpr int32_t ZBP_E_CORRUPT = -500;
constexpr int32_t ZBP_E_NOT_AUTHORIZED = -499;
constexpr int32_t ZBP_E_READ_FILE = -480;
constexpr int32_t ZBP_E_NO_FILE = -475;
constexpr int32_t ZBP_E_PARSE_CHAR = -472;
constexpr int32_t ZBP_E_PARSE_EOF = -471;

// The stand-in's own request to the alert handler for the kept alerts: data
// u32 low and u32 high word of the last id seen, u32 limit; reply u32 count,
// then per alert u32+u32 id, u32+u32 time (ms since 1970), u32 length and the
// wire record.
constexpr uint32_t AHM_READ_ALERTS = 0x24060100u;

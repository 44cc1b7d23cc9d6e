#pragma once
// The scan channel library: the client side of SCIP as the scan client uses
// it. An interaction is one connection of this process to a list of scan
// servers; a transaction is one object sent to one of them, with its verdict
// and any content the server gives back.
//
// Handles: interactions are 16-bit (0xFFFF is no handle), transactions
// 32-bit (0 is no handle). Both stay valid until nvcipStopInteraction or
// nvcipEndTransaction; a call on a stale handle fails with code 16 or 17.
// Every call that fails stores its code as the calling thread's last error
// (nvcipGetLastError); codes are those of the scan-protocol error table
// (NvErrorTableText with the SCIP facility).
//
// Servers: each server of an interaction has up to kConnectionsPerServer
// (channel_internal.h) control connections (the first one must open, the
// others are opened with it when the server admits them) and a thread of its
// own that connects them, reads what the server sends and, after a failure,
// tries again once the reconnect interval has passed. A server that closes its
// first connection, sends a message that cannot be decoded or a result outside
// the protocol's values is dropped at once: the transactions open on it fail
// with code 28 (closed) or 12 (garbage), nothing of a message that was not
// read whole is used, and the server is not used again before its next
// connection; when it closes another connection, only the transactions open on
// that one fail. New transactions go to the first connected server in list
// order, on its connection with the fewest open transactions (the first one on
// a tie); a transaction's messages all go over the connection it started on.
// While no server of the list is connected, a new transaction does not wait
// for the reconnect interval: it has every server tried at once (each at most
// once a second, backing off to once in 8 s while the attempts fail) and waits
// for those attempts, at most 5 s (and the connect and receive time-outs);
// while one server serves, the interval keeps applying to the others. A server
// on this machine must run under root's account or the caller's: a port that
// another account listens on is refused.
//
// Content: in network mode it goes over the data connections the server
// offers; in local mode (granted by the server to a client on its machine) it
// goes into a shared-memory section (objects up to the shared-memory size) or
// into a file that the library creates, owner-only, in the server's spool
// folder below the machine root and removes when the transaction ends, is
// dropped or fails. Nothing is written anywhere else.
//
// Threads: every call may come from any thread; a transaction is used by one
// thread at a time. The event callback runs on the library's server threads,
// under no lock of the library's state, and may call back into the library
// except to set the callback: setting it waits for the calls in progress.
// Lock order inside: handle tables, then an interaction, then a server link,
// then a transaction.
#include <cstddef>
#include <cstdint>
#include <string>

namespace velmoran::nvcipc {

// Library codes.
enum : int32_t {
  NVCIP_OK = 0,
  NVCIP_E_PARAMETER = 2,
  NVCIP_E_INTERNAL = 3,
  NVCIP_E_VERSION = 4,          // the requested version is not supported
  NVCIP_E_NOT_INITIALIZED = 5,
  NVCIP_E_CONNECT = 8,          // no connection to the server
  NVCIP_E_WAIT_TIMEOUT = 9,     // not yet
  NVCIP_E_SEND = 10,
  NVCIP_E_RECEIVE = 11,         // no response
  NVCIP_E_INVALID_RESPONSE = 12,
  NVCIP_E_CLIENT_HANDLE = 16,
  NVCIP_E_TRANSACTION_HANDLE = 17,
  NVCIP_E_FILE_OPEN = 18,
  NVCIP_E_FILE_READ = 19,
  NVCIP_E_FILE_WRITE = 20,
  NVCIP_E_IN_PROGRESS = 21,
  NVCIP_E_NOT_ACCEPTED = 27,    // the server refused the request
  NVCIP_E_ABORTED = 28,         // the connection ended
  NVCIP_E_WRITE_FAULT = 32,
  NVCIP_E_DROPPED = 35,
  NVCIP_E_NO_SERVER = 37,       // none of the servers is reachable
};

constexpr uint16_t kNoClient = 0xFFFF;
// Message versions the library speaks.
constexpr uint16_t kLowestVersion = 0x0100;
constexpr uint16_t kHighestVersion = 0x0106;
// Longest server list and number of servers in it.
constexpr size_t kMaxServerListLength = 4096;
constexpr size_t kMaxServers = 32;

// What nvcipStartInteractionEx takes. `size` is sizeof(NVCIP_INTERACTION).
struct NVCIP_INTERACTION {
  uint16_t size = sizeof(NVCIP_INTERACTION);
  uint16_t clientType = 0;
  const char* computerName = nullptr;  // sent as the client name
  const char* servers = nullptr;       // "host[:port]" separated by commas, semicolons or blanks
  const char* defaultService = nullptr;  // port (a number) of servers named without one
  uint8_t reserved[12] = {};
};

// What nvcipStartTransactionEx takes. `size` is sizeof(NVCIP_TRANSACTION).
// The texts go into the ValidationRequest: the object name, the first text
// as its source and the second as its destination; the first request value
// is the direction, the second the content type.
struct NVCIP_TRANSACTION {
  uint16_t size = sizeof(NVCIP_TRANSACTION);
  const char* objectName = nullptr;
  uint16_t scanType = 0;
  uint16_t requestValue1 = 0;
  uint16_t returnMode = 0;
  uint16_t reserved = 0;
  const char* firstText = nullptr;
  const char* secondText = nullptr;
  uint16_t requestValue2 = 0;
  uint32_t optionLength = 0;  // with its NUL; 0: no option text
  const char* options = nullptr;
  void* userContext = nullptr;  // the caller's; the library keeps no use for it
};

// Events of the callback.
enum : int {
  NVCIPC_EVENT_NONE = 0,
  NVCIPC_EVENT_SCAN_RESULT = 1,          // transaction handle, result text
  NVCIPC_EVENT_TRANSACTION_DROPPED = 2,  // transaction handle
  NVCIPC_EVENT_INTERACTION_STARTED = 3,  // client handle, server
  NVCIPC_EVENT_INTERACTION_ABORTED = 4,  // client handle, server
  NVCIPC_EVENT_CONTEXT_CHANGED = 5,      // client handle, server
  NVCIPC_EVENT_FAILED_INTERACTION_START = 6,  // client handle, server
};
using NvcipCallback = void (*)(int event, uint32_t handle, const char* text, void* userContext);

// Parameter ids of nvcipSetParameters. Times are seconds, the shared-memory
// size bytes; the temporary directory passes a `const char*`.
enum : uint32_t {
  NVCIP_PARAM_END = 0,
  NVCIP_PARAM_RESERVED = 1,
  NVCIP_PARAM_CONNECT_TIMEOUT = 2,
  NVCIP_PARAM_DIRECT_MODE = 3,
  NVCIP_PARAM_TEMP_DIRECTORY = 4,
  NVCIP_PARAM_RECONNECT_INTERVAL = 5,
  NVCIP_PARAM_SEND_TIMEOUT = 6,
  NVCIP_PARAM_RECEIVE_TIMEOUT = 7,
  NVCIP_PARAM_LOAD_SHARING = 8,
  NVCIP_PARAM_SHARED_MEMORY_SIZE = 11,
};
struct NvcipParameter {
  uint32_t id;
  uintptr_t value;
};

// Information ids.
constexpr uint32_t NVCIP_INFO_ACTIVE_CONNECTIONS = 3;
constexpr uint32_t NVCIP_INFO_USER_CONTEXT = 100;
constexpr uint32_t NVCIP_INFO_SERVER_NAME = 10;

int32_t nvcipGetLastError();

// Starts the library for a message version: 0 (`applied` set); 4 when the
// version is above what the library speaks (`highest` set). A second start
// without a stop is accepted.
int32_t nvcipLibraryInit(uint16_t version, uint16_t* applied, uint16_t* highest);
// Stops every interaction and transaction.
int32_t nvcipLibraryTerm();

// Starts connecting the servers of the block; the handle, kNoClient on failure.
uint16_t nvcipStartInteractionEx(void* userContext, const NVCIP_INTERACTION* block);
int32_t nvcipStopInteraction(uint16_t client);
// 0 once a server is connected, 37 once every server failed its first
// attempt and none is connected, 9 when neither happened within `ms`.
int32_t nvcipWaitForInteractionReady(uint16_t client, uint32_t ms);
// The configuration text the named server sent ("host:port" as in the
// transactions), and its length; 0 or a code.
int32_t nvcipGetInteractionData(uint16_t client, const char* server, std::string& text);
uint32_t nvcipGetInteractionDataLength(uint16_t client, const char* server);
// 3: connected servers; 100: the interaction's user context.
bool nvcipGetClientInformation(uint16_t client, uint32_t what, uintptr_t* value);

// Sends the request to the first connected server (trying them again first
// when none is connected, see above) and, in network mode, waits for its
// response; the handle, 0 on failure. In local mode it returns at once: the
// request goes out with the content's end, in one write; a refusal (27, or 4
// for the version) or a response that does not come within the receive
// time-out after that (11) then fails the transaction, and the result's wait
// returns that code. A transaction dropped before its content ends never
// reached the server.
uint32_t nvcipStartTransactionEx(uint16_t client, const NVCIP_TRANSACTION* block);
// `length` bytes of content: the count taken, or -1. Length 0 ends the
// content: 0 or a code.
int32_t nvcipSendChunk(uint32_t transaction, const void* data, uint32_t length);
// 0 when the result is there, 9 when not within `ms`, or the code that ended
// the transaction.
int32_t nvcipWaitForResult(uint32_t transaction, uint32_t ms);
// Length of the result text; 0 before the result.
uint32_t nvcipGetResultSize(uint32_t transaction);
// The wire result as a signed value (SRC_ERROR is -1) with its text cut to
// size - 1 bytes; -1 also on failure (last error set).
int32_t nvcipGetResult(uint32_t transaction, char* buffer, uint32_t size);
// Content the server gave back: bytes, 0 at its end, -1 on failure.
int32_t nvcipReceiveChunk(uint32_t transaction, void* buffer, uint32_t size);
// 0, or 21 while the result is still to come (drop it first).
int32_t nvcipEndTransaction(uint32_t transaction);
int32_t nvcipDropTransaction(uint32_t transaction);
// 10: the name of the server the transaction went to.
int32_t nvcipGetTransactionInformation(uint32_t transaction, uint32_t what, std::string& text);

// The callback for every interaction; null clears it.
void nvcipSetCallback(NvcipCallback callback, void* userContext);
// Pairs up to NVCIP_PARAM_END.
int32_t nvcipSetParameters(const NvcipParameter* pairs);
// Writes one line per message sent or received into `file` while `level` is
// above 0; a null or empty file stops it.
int32_t nvcipSetTrace(const char* file, int level, int reserved1, int reserved2);

namespace test {
// Makes the library speak at most `version` (simulates an older library);
// 0 restores the real limit.
void SetHighestVersion(uint16_t version);
}  // namespace test

}  // namespace velmoran::nvcipc

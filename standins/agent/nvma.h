#pragma once
// Client library of the management agent: module registration at the agent's
// message broker, messages (synchronous send with time-out and reply, posted
// messages) and the message pump that runs a module's handler for the
// messages addressed to it.
//
// The agent listens on <machine root>/run/nvma.sock. When it is not running,
// NVMARegisterModule fails at once with NVMA_E_NOT_CONNECTED; when it goes
// away, pending and later calls fail with NVMA_E_TRANSPORT.
#include <cstdint>

#include "standins/agent/nvma_types.h"
#include "standins/agent/nvpmapi.h"

struct NvmaModule;
struct NvmaMessage;
struct NvmaPump;
using HNVMAMODULE = NvmaModule*;
using HNVMAMSG = NvmaMessage*;
using HNVMAPUMP = NvmaPump*;

// A module's handler: answers one message with an agent status; response
// data set with NVMASetResponseData goes back with it.
using NVMA_MSG_CALLBACK = NVMASTATUS (*)(HNVMAMSG msg, void* context);

NVMASTATUS NVMAInitialize(uint16_t apiVersion, uint32_t flags);
NVMASTATUS NVMAUninitialize();
// Dynamic-load probe of the library: always available here.
NVMASTATUS NVMADelayLoadInitialize();

// Registers the calling process as the module named by the OID object.
NVMASTATUS NVMARegisterModule(HNVMAMODULE* module, ZbPolicyVar oid);
// Ends the registration and frees the module (its pump included).
NVMASTATUS NVMAUnregisterModule(HNVMAMODULE module);
// The OID the module is registered under (valid while it is registered).
const char* NVMAGetModuleOid(HNVMAMODULE module);

NVMASTATUS NVMACreateMessage(uint32_t id, HNVMAMSG* msg);
NVMASTATUS NVMADeleteMessage(HNVMAMSG msg);
uint32_t NVMAGetMessageID(HNVMAMSG msg);
NVMASTATUS NVMASetMessageData(HNVMAMSG msg, const void* data, uint32_t size);
NVMASTATUS NVMAGetMessageDataSize(HNVMAMSG msg, uint32_t* size);
// Copies the data; NVMA_E_BUFFER_TOO_SMALL when `size` is below it.
NVMASTATUS NVMAGetMessageData(HNVMAMSG msg, void* buffer, uint32_t size);
// The message's own data in place (null and 0 when it has none).
NVMASTATUS NVMAGetMessageDataBuffer(HNVMAMSG msg, const void** data, uint32_t* size);
// The OID text of the sending module of a delivered message.
const char* NVMAGetMessageSource(HNVMAMSG msg);
NVMASTATUS NVMASetResponseData(HNVMAMSG msg, const void* data, uint32_t size);
NVMASTATUS NVMAGetResponseDataSize(HNVMAMSG msg, uint32_t* size);
NVMASTATUS NVMAGetResponseData(HNVMAMSG msg, void* buffer, uint32_t size);
NVMASTATUS NVMAGetResponseDataBuffer(HNVMAMSG msg, const void** data, uint32_t* size);

// Sends and waits up to `timeoutMs` for the answer; the result is the
// recipient's status, its response data lands in the message.
NVMASTATUS NVMASendMessage(HNVMAMODULE module, ZbPolicyVar destination, HNVMAMSG msg, uint32_t timeoutMs);
// Queues the message at the recipient without waiting for its handler.
NVMASTATUS NVMAPostMessage(HNVMAMODULE module, ZbPolicyVar destination, HNVMAMSG msg);

NVMASTATUS NVMAInitMessagePump(HNVMAMODULE module, HNVMAPUMP* pump);
// Runs the handler for each arriving message until NVMAStopMessagePump, the
// end of the registration or the loss of the agent (NVMA_E_TRANSPORT).
NVMASTATUS NVMARunMessagePump(HNVMAPUMP pump, NVMA_MSG_CALLBACK callback, void* context);
NVMASTATUS NVMAStopMessagePump(HNVMAPUMP pump);

// Text of an agent status ("Timeout occurred", ...).
const char* NVMAStatusText(NVMASTATUS status);

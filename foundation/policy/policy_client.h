#pragma once
// The policy client built into every deliverable: gets, sets and
// subscriptions as messages to the agent's policy handler, and typed
// wrappers over them. Results are 0, a negative policy status, or the agent
// status when the message itself failed (0x8400000C for a time-out). A get
// of a variable that nobody has set gives ZBP_E_NO_OID: readers take the
// variable's default and do not count it as a failed read
// (`PolicyVariableMissing`).
//
// Texts are UTF-8; sizes of text buffers count bytes (the "W" and "A" forms
// are the same here).
#include <cstdint>

#include "standins/agent/nvma.h"
#include "standins/agent/nvpmapi.h"

using PolicySession = HNVMAMODULE;

// Whether a get's result says the variable does not exist yet (rather than
// that reading it failed).
inline bool PolicyVariableMissing(int32_t result) { return result == ZBP_E_NO_OID; }

// Sets the initialised flag; before it every message operation gives -11.
int32_t PolicyClientInit();
inline int32_t PolicyClientInitialize() { return PolicyClientInit(); }
bool PolicyClientIsInitialized();

int32_t PolicyClientGetPolicy(PolicySession session, ZbPolicyVar var);
int32_t PolicyClientSetPolicy(PolicySession session, ZbPolicyVar var);
// Subscribes the session to changes below the subtree the variable names
// ("x.y.*"); notifications arrive on the session's pump as 0x24030007.
int32_t PolicyClientCheckIn(PolicySession session, ZbPolicyVar subtree);
int32_t PolicyClientCheckOut(PolicySession session);

// Messages of the 32-bit client.
// 0x24030004: the handler's state for a 4-byte request value; the reply is
// copied into `buffer` and its size stored in `*size` (in: the buffer size).
int32_t PolicyClientGetState(PolicySession session, uint32_t value, void* buffer, uint32_t* size);
// 0x24030009: sets the variable's OID to the next variable after it.
int32_t PolicyClientGetNextOid(PolicySession session, ZbPolicyVar var);
// 0x2403000A: imports a policy text file (path made absolute, at most 260
// characters).
int32_t PolicyClientImportFile(PolicySession session, const char* path);
// 0x2403000B: stores several variables at once; `*failedIndex` receives the
// index of the variable that failed, -1 when none.
int32_t PolicyClientSetPolicyGroup(PolicySession session, const ZbPolicyVar* vars, uint32_t count,
                                   int32_t* failedIndex);

int32_t ZbpGetPolicy(PolicySession session, const char* oid, ZbPolicyVar* var);
int32_t ZbpGetPolicyInt(PolicySession session, const char* oid, int32_t* value, int32_t defaultValue);
int32_t ZbpGetPolicyStringW(PolicySession session, const char* oid, char* buffer, uint32_t size,
                            const char* defaultText);
int32_t ZbpGetPolicyStringA(PolicySession session, const char* oid, char* buffer, uint32_t size,
                            const char* defaultText);
// `*size` in: the buffer size; out: the value's size.
int32_t ZbpGetPolicyBinary(PolicySession session, const char* oid, void* buffer, uint32_t* size);
int32_t CopyPolicyString(ZbPolicyVar var, char* buffer, uint32_t size, const char* defaultText, bool wide);
int32_t CreateIntPolicyVar(int32_t value, ZbPolicyVar* var, const char* oid);
int32_t StorePolicyVar(PolicySession session, ZbPolicyVar var, const char* oid);
int32_t ZbpSetPolicyInt(PolicySession session, const char* oid, int32_t value);
int32_t ZbpSetPolicyStringW(PolicySession session, const char* oid, const char* text);
int32_t ZbpSetPolicyStringA(PolicySession session, const char* oid, const char* text);
int32_t ZbpSetPolicyBinary(PolicySession session, const char* oid, const void* data, uint32_t size);

// Reading a change notification (message 0x24030007).
struct ChangeCursor {
  HNVMAMSG message = nullptr;
  uint32_t number = 0;   // the notification's number
  uint16_t count = 0;    // entries it holds
  uint32_t position = 0; // byte offset of the next packed OID
};
int32_t ZbpGetFirstChange(HNVMAMSG message, ChangeCursor* cursor);
int32_t ZbpGetNextChange(ChangeCursor* cursor, ZbPolicyVar var);

namespace policy_client_testing {
// Points the client at another handler module (tests of reply handling).
void SetHandlerOid(const char* oid);
// Clears the initialised flag again.
void Reset();
}  // namespace policy_client_testing

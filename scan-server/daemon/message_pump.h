#pragma once
// The scan server's side of the management agent: the message pump on a
// thread of its own, the answers to the agent's own messages, the policy
// subscriptions and the version-control check-in.
#include "standins/agent/nvma.h"

namespace nvavsd {

constexpr uint32_t kMsgGetVersion = 0x04000001;
constexpr uint32_t kMsgQueryEndSession = 0x04000003;
constexpr uint32_t kMsgEndSession = 0x04000004;
constexpr uint32_t kMsgGetWorkDirectory = 0x10010003;
constexpr uint32_t kMsgModuleRegistered = 0x14010100;
constexpr uint32_t kMsgModuleUnregistered = 0x14010101;
constexpr uint32_t kMsgDbuValidate = 0x212C0003;
constexpr uint32_t kMsgDbuUpdate = 0x212C0005;
constexpr uint32_t kMsgPolicyChanged = 0x24030007;
constexpr uint32_t kStatusHandled = 0x04000000;
constexpr uint32_t kStatusNotReady = 0x8400000B;
constexpr uint16_t kServerAgentVersion = 1602;

bool run_message_pump();
void stop_message_pump();
// Waits for the pump thread after stop_message_pump (at most timeoutMs);
// true when it ended.
bool join_message_pump(uint32_t timeoutMs);
NVMASTATUS message_pump_callback(HNVMAMSG msg, void* context);
bool register_conf_handler();
void unregister_conf_handler();
bool register_verctrl_handler(HNVMAMODULE module);
// What a policy change notification re-reads and does: the re-read, then the
// program's parts, each with the OIDs it declared among those the re-read
// took (server.h), then the announcement (trace, alerts 50 and 205,
// listener, clients).
void OnPolicyChanged(HNVMAMSG msg);
// Once the stop event is set: waits for a policy change or database update
// request being handled; later ones are not acted upon.
void wait_for_pump_handlers();
void unregister_verctrl_handler(HNVMAMODULE module);

// The database update session, as the pump hands it the update handler's
// requests. A request before the engines are loaded is refused; the
// program's database update part installs the handler for later ones (null:
// refused), on the pump's thread while it runs.
constexpr uint32_t kDbuRegistered = 0x012C0000;
class IDbuHandler {
 public:
  virtual ~IDbuHandler() = default;
  // A validation or update request: its answer status.
  virtual NVMASTATUS request(HNVMAMSG msg, bool validate) = 0;
  // Registers every database type with the update handler when it
  // (re)starts; kDbuRegistered when that worked.
  virtual uint32_t registerAll() = 0;
};
void set_dbu_handler(IDbuHandler* handler);

}  // namespace nvavsd

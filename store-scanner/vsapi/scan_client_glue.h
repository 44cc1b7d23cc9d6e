#pragma once
// The store scanner's start, stop and updates of the scan client, taken
// from the settings store (client id 2, service "18971", load sharing 0,
// the in-memory size in KB times 1024), and its connection events turned
// into alerts 200/210/220/230 with the real-time scanner's product text.
// A scan server's context change calls the hook given to the start (the
// library's version bump).
//
// Start and stop run under the library lock; the updates run on the agent
// provider's message-pump thread; the scan client serialises its changes.
#include <cstdint>

#include "foundation/policy/policy_client.h"
#include "scan-client/manager/scan_manager.h"

class CSettings;

namespace velmoran::storescan {

// The client id the store scanner announces.
constexpr uint16_t kStoreScannerClientId = 2;

// The scan-error actions are read from policy through `session`; without
// one (or a table) the scan client keeps its fail-closed actions.
bool nvcip_startup(CSettings& settings, PolicySession session, scanclient::ContextChangedCallback contextChanged);
void nvcip_cleanup();
void nvcip_update_servers(CSettings* settings, bool mandatoryReset);
void nvcip_update_params(CSettings* settings);
void nvcip_update_error_actions(CSettings* settings, PolicySession session);
void ReportConnectionEvent(int event, uint32_t error, const char* server, const char* second);

}  // namespace velmoran::storescan

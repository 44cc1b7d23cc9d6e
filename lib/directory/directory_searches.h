#pragma once
// The organisation's own lists from the directory: the accepted mail domains
// and the hub transport servers that serve this mailbox server. Both search
// below "CN=Microsoft Exchange,CN=Services," and the configuration naming
// context (search_steps.h). Text is UTF-8; no state survives a call.
#include <string>

#include "platform/types.h"

namespace velmoran::directory {

// The hub transport bit of msExchCurrentServerRoles.
constexpr int kHubTransportRole = 32;

// Accepted domains whose flags are 0 or 12, joined by "," in row order. The
// HRESULT of the first failing step (the list then stays empty), of a failing
// row (the list keeps what was read), E_FAIL after an exception, else S_OK.
HRESULT GetExchangeTransportAuthDomains(std::string& out);
// The names of the hub transport servers of this server's routing group (of
// the whole organisation when this server or its group is unknown), joined by
// line feeds; empty or partial after a failure. Returns `out`.
const std::string& GetHubExchangeServers(std::string& out);

}  // namespace velmoran::directory

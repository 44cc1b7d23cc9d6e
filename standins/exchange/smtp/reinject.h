#pragma once
// Re-injection: one message handed back to the MTA on its filter-free port
// with the original envelope: MAIL FROM with its BODY/SMTPUTF8 parameters,
// XFORWARD of the original client's attributes (those it had; the next hop
// then logs and checks that client, not the host), and the recipients
// given. Succeeds only when the port accepted every recipient and the end
// of DATA; each reply is awaited at most ReinjectTimeoutMs.
#include <string>
#include <string_view>
#include <vector>

#include "standins/exchange/smtp/host_settings.h"
#include "standins/exchange/smtp/smtp_server.h"

namespace velmoran::exchange::smtp {

bool Reinject(const HostSettings& settings, const Envelope& original, const std::vector<std::string>& recipients,
              std::string_view content, std::string& why);

}  // namespace velmoran::exchange::smtp

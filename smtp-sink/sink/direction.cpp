#include "smtp-sink/sink/direction.h"

#include <cctype>
#include <cstring>

#include "foundation/net/address_set.h"
#include "foundation/text/strings.h"
#include "foundation/trace/trace.h"
#include "lib/directory/recipients.h"
#include "smtp-sink/message/guard.h"

namespace velmoran::smtpsink {

namespace {

constexpr const char* kModule = kTraceModule;
constexpr const char kLoopback[] = "127.0.0.1";

bool IsInner(directory::INVRecipStorage* storage, const std::string& address, const std::string& domains) {
  if (storage != nullptr) {
    int32_t type = 0;
    try {
      if (SUCCEEDED(storage->IsKnownRecipient(address, type)) && type != 0) {
        NVTRACE(kModule, TRACE_INFO, 1, "message has an inner recipient\n");
        return true;
      }
    } catch (...) {
      // A failing lookup leaves the domain list to decide.
    }
  }
  if (!domains.empty() && directory::IsItLocalUser(address.c_str(), domains.c_str(), false)) {
    NVTRACE(kModule, TRACE_INFO, 1, "message has an inner recipient (according to 'internal domains')\n");
    return true;
  }
  return false;
}

}  // namespace

int CheckInnerRecipients(directory::INVRecipStorage* storage, const std::vector<std::string>& addresses,
                         const std::string& internalDomains) {
  int result = 1;
  Guarded([&] {
    std::string domains = internalDomains;
    Trim(domains);
    for (const std::string& entry : addresses) {
      std::string address;
      if (directory::ExtractEmailAddress(entry.c_str(), address).empty()) continue;
      if (IsInner(storage, address, domains)) {
        result = 0;
        break;
      }
    }
  });
  return result;
}

int GetClientOrigin(const std::string& connectionAddress, const std::string& intranetHosts) {
  if (connectionAddress.empty()) return kClientNone;
  if (FindSubstringNoCase(connectionAddress.c_str(), kLoopback, sizeof kLoopback - 1) == connectionAddress.c_str()) {
    return kClientLoopback;
  }
  CAddressSet hosts;
  hosts.load(intranetHosts);
  return hosts.contains(connectionAddress) ? kClientIntranet : kClientOutside;
}

bool IsOrganisationClient(const std::string& connectionAddress, const std::string& intranetHosts) {
  const int origin = GetClientOrigin(connectionAddress, intranetHosts);
  return origin == kClientLoopback || origin == kClientIntranet;
}

int GetMessageDirection(const std::vector<std::string>& recipients, const std::string& connectionAddress,
                        directory::INVRecipStorage* storage, const std::string& internalDomains,
                        const std::string& intranetHosts) {
  if (recipients.empty() || CheckInnerRecipients(storage, recipients, internalDomains) != 0) return kOutbound;
  NVTRACE(kModule, TRACE_INFO, 1, "Message is inbound according to recipients\n");
  switch (GetClientOrigin(connectionAddress, intranetHosts)) {
    // Any local account can hand mail over without a client address
    // (sendmail, XFORWARD ADDR=[UNAVAILABLE]): that proves nothing.
    case kClientNone: NVTRACE(kModule, TRACE_INFO, 1, "Message is not received via SMTP\n"); return kInbound;
    case kClientLoopback:
      NVTRACE(kModule, TRACE_INFO, 1, "Message is received from loopback address\n");
      return kInbound;
    case kClientIntranet:
      NVTRACE(kModule, TRACE_INFO, 1, "Source IP address is defined as intranet host\n");
      return kInternal;
    default: NVTRACE(kModule, TRACE_INFO, 1, "Source IP address is not an intranet host\n"); return kInbound;
  }
}

const char* FindSubstringNoCase(const char* text, const char* pattern, size_t length) {
  if (text == nullptr || pattern == nullptr) return nullptr;
  size_t n = std::strlen(pattern);
  if (n == 0) return text;
  for (size_t start = 0; start < length && text[start] != '\0'; ++start) {
    size_t i = 0;
    while (i < n && start + i < length && text[start + i] != '\0' &&
           std::tolower(static_cast<unsigned char>(text[start + i])) ==
               std::tolower(static_cast<unsigned char>(pattern[i])))
      ++i;
    if (i == n) return text + start;
  }
  return nullptr;
}

}  // namespace velmoran::smtpsink

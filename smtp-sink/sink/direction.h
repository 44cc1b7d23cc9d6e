#pragma once
// The direction of a message and whether addresses belong to the
// organisation: codes 0 inbound, 1 outbound, 2 internal.
//
// An address belongs to the organisation when the recipient storage knows it
// (IsKnownRecipient answers a non-zero type) or its domain matches the
// InternalDomains list (lib/directory IsItLocalUser). A message
// without such a recipient is outbound; otherwise its connection address
// (the original client's, as XFORWARD gave it) decides: a member of
// IntranetHosts -> internal; none (any local account can submit without
// one), beginning with "127.0.0.1", or any other -> inbound. Nothing here
// keeps state.
#include <cstddef>
#include <string>
#include <vector>

#include "lib/directory/recip_storage.h"
#include "smtp-sink/settings/records.h"

namespace velmoran::smtpsink {

// 0 when the list holds an address of the organisation, 1 otherwise.
// `storage` may be null.
int CheckInnerRecipients(directory::INVRecipStorage* storage, const std::vector<std::string>& addresses,
                         const std::string& internalDomains);
// Where the connection address (the original client's) comes from: none,
// beginning with "127.0.0.1", a member of IntranetHosts, or elsewhere. Only
// loopback and intranet clients are the organisation's own: no address at
// all proves nothing.
enum ClientOrigin : int { kClientNone, kClientLoopback, kClientIntranet, kClientOutside };
int GetClientOrigin(const std::string& connectionAddress, const std::string& intranetHosts);
bool IsOrganisationClient(const std::string& connectionAddress, const std::string& intranetHosts);
int GetMessageDirection(const std::vector<std::string>& recipients, const std::string& connectionAddress,
                        directory::INVRecipStorage* storage, const std::string& internalDomains,
                        const std::string& intranetHosts);

// The first place where `pattern` occurs in the first `length` bytes of
// `text`, letters compared in lower case; `text` for an empty pattern; null
// when absent. The search stops at the text's terminating zero.
const char* FindSubstringNoCase(const char* text, const char* pattern, size_t length);

}  // namespace velmoran::smtpsink

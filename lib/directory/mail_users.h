#pragma once
// Walks of the directory's mail users, one callback call per user:
// - EnumMDBMailUsers from the mailbox stores of the organisation (those of
//   this server unless foreign ones are asked for), reading each store's
//   homeMDBBL back-link in ranges of kMailUserRange values, at most
//   kMaxMailUsersPerStore per store;
// - EnumADMailUsers over the domain partitions of the forest, in sorted
//   order of their naming contexts, through EnumMailUsersInContainer, which
//   finds the mail-enabled people below a DN and tells from their home
//   server whether the mailbox is here.
//
// The callback's strings and the proxy value belong to the walk and are
// valid during the call only. It returns kWalkStop to end the walk at once
// (the walk then returns kWalkStop); any other result lets it go on. A
// failing search row ends the walk with that row's result. Walks keep no
// state, may run on several threads at once, and call back on the walking
// thread. Text is UTF-8.
#include <cstdint>

#include "platform/types.h"
#include "standins/exchange/variant.h"

namespace velmoran::directory {

// A walk callback's request to stop (the form of ERROR_SHUTDOWN_IN_PROGRESS).
constexpr HRESULT kWalkStop = HResultFromWin32(ERROR_SHUTDOWN_IN_PROGRESS);

constexpr uint32_t kMailUserRange = 500;
constexpr uint32_t kMaxMailUsersPerStore = 50000;

// displayName, mail, whether the mailbox is on this server, the proxy
// addresses (empty when not asked for; the directory's value, one string or
// an array of strings; or "SMTP:" and the mail address when they cannot be
// read), legacyExchangeDN (null when absent) and the caller's context.
using MailUserCallback = HRESULT (*)(const char* displayName, const char* mail, bool hasLocalMailbox,
                                     const exchange::Variant* proxyAddresses, const char* legacyExchangeDn,
                                     void* context);

HRESULT EnumMDBMailUsers(MailUserCallback callback, void* context, bool includeForeign, bool wantProxies);
HRESULT EnumADMailUsers(MailUserCallback callback, void* context, bool includeForeign, bool wantProxies);
HRESULT EnumMailUsersInContainer(const char* containerDn, MailUserCallback callback, void* context,
                                 bool includeForeign, bool wantProxies);

}  // namespace velmoran::directory

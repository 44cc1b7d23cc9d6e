#pragma once
// How the hook layer service fills the global storage (lib/service/storage):
// EnumMB, called by the directory's walk of this server's mail users, adds
// each local mailbox (URL kStoreUrlPrefix <domain> "/mbx/" <local part>,
// with the five special-folder URLs read from the store; system mailboxes
// without reading them; mailboxes the store says live on another server
// left out) and every user as a recipient; EnumPF, called by the store's
// public-folder walk, adds each folder of this server with its e-mail
// address, and as a recipient under that address and every SMTP address
// of its proxy addresses. HookStorageSources hands both to the
// storage's polling thread, which dumps the lists after each mailbox cycle.
//
// HookRecipStorage is the recipient storage this service serves, with
// IsKnownRecipient in the slot the SMTP sink calls.
//
// Threads: the callbacks run on the storage's polling thread; the
// recipient storage on any thread (the storage locks its lists).
#include <cstdint>
#include <string>

#include "lib/service/storage/global_storage.h"
#include "platform/types.h"
#include "lib/directory/recip_storage.h"
#include "standins/exchange/store/ado.h"
#include "standins/exchange/variant.h"

namespace velmoran::hooks {

// Not found (ERROR_NO_MORE_ITEMS as an HRESULT).
inline constexpr HRESULT kRecipientNotFound = HResultFromWin32(ERROR_NO_MORE_ITEMS);  // 0x80070103

// The walks' callbacks; the context is a storage::PollContext. kWalkStop
// once the context's stop event is set, E_INVALIDARG without a context,
// storage, name or address (URL and connection for EnumPF), else 0.
HRESULT EnumMB(const char* displayName, const char* mail, bool hasLocalMailbox,
               const exchange::Variant* proxyAddresses, const char* legacyDn, void* context);
HRESULT EnumPF(const char* displayName, const char* url, exchange::ado::Connection* connection, void* context);

// The service's storage sources with the walks above.
storage::StorageSources HookStorageSources();

// 0 with the type (1 user, 2 public folder, 0 other) of a known address
// ("SMTP:" prefixes and angle brackets dropped), kRecipientNotFound,
// E_INVALIDARG for an empty address.
HRESULT IsKnownRecipient(const std::string& address, int32_t* type);

class HookRecipStorage final : public directory::INVRecipStorage {
 public:
  HRESULT FindRecipient(const std::string& address, std::string& url, directory::_eRecipType& type) override;
  HRESULT GetEmailByLegacyExchangeDN(const std::string& legacyDn, std::string& email) override;
  HRESULT IsReady(int32_t& ready) override;
  HRESULT IsKnownRecipient(const std::string& address, int32_t& type) override;
};

}  // namespace velmoran::hooks

#pragma once
// The protection service's recipient storage as the recipient test and the
// release of quarantined items reach it (class FRecipStorage, interface
// INVRecipStorage): the mailbox or folder URL and the type of a known SMTP
// address, and the primary SMTP address of a legacy Exchange DN.
//
// The protection service serves it; a process reaches it through the
// factory installed with SetRecipStorageFactory. Without one, creating it
// fails with REGDB_E_CLASSNOTREG and callers go on without the storage.
// The factory must be safe to call from any thread.
//
// The SMTP sink reaches it over platform/com instead (CoCreateRecipStorage):
// whether the table is filled (IsReady) and the type of an address
// (IsKnownRecipient). Wire form (platform/com/wire.h arguments):
//   IsReady           no in arguments; out: Int32 ready
//   IsKnownRecipient  String address; out: Int32 type
// The proxy answers E_NOTIMPL for the other methods.
#include <memory>
#include <string>

#include "lib/service/storage_api/storage_interfaces.h"
#include "platform/com/guid.h"
#include "platform/com/server.h"
#include "platform/types.h"

namespace velmoran::directory {

// The recipient types and the class's ids are the storage interfaces' own.
using storage::_eRecipType;
using storage::smtp_addrtype_pubfolder;
using storage::smtp_addrtype_unspecified;
using storage::smtp_addrtype_user;

constexpr HRESULT REGDB_E_CLASSNOTREG = MakeHr(0x80040154u);

class INVRecipStorage {
 public:
  virtual ~INVRecipStorage() = default;
  virtual HRESULT FindRecipient(const std::string& address, std::string& url, _eRecipType& type) = 0;
  // 0 with the primary SMTP address, or a failure (or an empty address)
  // for an unknown directory entry.
  virtual HRESULT GetEmailByLegacyExchangeDN(const std::string& legacyDn, std::string& email) = 0;
  // 0 with `ready` non-zero once the service has filled its recipient table.
  virtual HRESULT IsReady(int32_t& ready) {
    ready = 0;
    return E_NOTIMPL;
  }
  // 0 with the type of the address in the table (0 unknown, non-zero for a
  // mailbox or public folder of the organisation).
  virtual HRESULT IsKnownRecipient(const std::string& /*address*/, int32_t& type) {
    type = 0;
    return E_NOTIMPL;
  }

  // IsReady has the same slot in both builds of the service; slot 10 is
  // IsKnownRecipient in the hook layer's build (the 64-bit service has its
  // lookup by legacy DN there).
  static constexpr uint32_t kSlotIsReady = storage::INVRecipStorage::kSlotIsReady;
  static constexpr uint32_t kSlotIsKnownRecipient = 10;
};

using storage::CLSID_FRecipStorage;
using storage::IID_INVRecipStorage;

using RecipStorageFactory = HRESULT (*)(std::unique_ptr<INVRecipStorage>& out);

// Installs the way to reach the storage (null removes it).
void SetRecipStorageFactory(RecipStorageFactory factory);
HRESULT CreateRecipStorage(std::unique_ptr<INVRecipStorage>& out);

// A proxy on a new instance of the class that another process serves:
// platform/com's activation results (RPC_S_SERVER_UNAVAILABLE when nobody
// serves it).
HRESULT CoCreateRecipStorage(std::unique_ptr<INVRecipStorage>& out);
// The server half of IsReady and IsKnownRecipient over `object`.
std::unique_ptr<plat::com::Stub> MakeRecipStorageStub(std::shared_ptr<INVRecipStorage> object);

}  // namespace velmoran::directory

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
#include <memory>
#include <string>

#include "platform/types.h"

namespace velmoran::directory {

enum _eRecipType : int32_t {
  smtp_addrtype_unspecified = 0,
  smtp_addrtype_user = 1,
  smtp_addrtype_pubfolder = 2,
};

constexpr HRESULT REGDB_E_CLASSNOTREG = MakeHr(0x80040154u);

class INVRecipStorage {
 public:
  virtual ~INVRecipStorage() = default;
  virtual HRESULT FindRecipient(const std::string& address, std::string& url, _eRecipType& type) = 0;
  // 0 with the primary SMTP address, or a failure (or an empty address)
  // for an unknown directory entry.
  virtual HRESULT GetEmailByLegacyExchangeDN(const std::string& legacyDn, std::string& email) = 0;
};

using RecipStorageFactory = HRESULT (*)(std::unique_ptr<INVRecipStorage>& out);

// Installs the way to reach the storage (null removes it).
void SetRecipStorageFactory(RecipStorageFactory factory);
HRESULT CreateRecipStorage(std::unique_ptr<INVRecipStorage>& out);

}  // namespace velmoran::directory

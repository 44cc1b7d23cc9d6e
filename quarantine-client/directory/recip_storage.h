#pragma once
// The protection service's recipient storage as the recipient test reaches
// it (class FRecipStorage, interface INVRecipStorage): the mailbox or
// folder URL and the type of a known SMTP address.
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
};

using RecipStorageFactory = HRESULT (*)(std::unique_ptr<INVRecipStorage>& out);

// Installs the way to reach the storage (null removes it).
void SetRecipStorageFactory(RecipStorageFactory factory);
HRESULT CreateRecipStorage(std::unique_ptr<INVRecipStorage>& out);

}  // namespace velmoran::directory

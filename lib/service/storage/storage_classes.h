#pragma once
// The server side of the three storage classes (lib/service/storage_api):
// FMailboxStorage, FPubFolderStorage and FRecipStorage over the global
// storage (global_storage.h), and their registration with platform/com
// under the protection service's application.
//
// Each activation makes a new object; a mailbox or public-folder object
// keeps its cursor (current entry, with a reference, and current id) for
// the connection that made it, used by one call at a time. Every method
// runs guarded (a caught fault gives E_FAIL), takes its own reference to the
// global storage (E_FAIL without one) and answers the iterators and a
// successful refresh with 0x80070103 while g_bServiceReady is clear.
#include <memory>
#include <string>
#include <vector>

#include "lib/service/common/com_server.h"
#include "lib/service/storage/storage_entries.h"
#include "lib/service/storage_api/storage_interfaces.h"
#include "platform/com/server.h"
#include "lib/directory/recip_storage.h"

namespace velmoran::storage {

class FMailboxStorage final : public INVMailboxStorage {
 public:
  HRESULT Refresh(DWORD dwWaitMs) override;
  HRESULT getFirst() override;
  HRESULT getNext() override;
  HRESULT getPollingIterations(uint32_t* pRes) override;
  HRESULT getMailboxByUrl(const std::string& url) override;
  HRESULT getName(std::string* pRes) override;
  HRESULT getUrl(std::string* pRes) override;
  HRESULT getEmail(std::string* pRes) override;
  HRESULT getInbox(std::string* pRes) override;
  HRESULT getOutbox(std::string* pRes) override;
  HRESULT getSentItems(std::string* pRes) override;
  HRESULT getDeletedItems(std::string* pRes) override;
  HRESULT getDrafts(std::string* pRes) override;

 private:
  HRESULT Folder(std::string* pRes, const char* (FMailboxEntry::*field)() const);
  InfoRef<FMailboxEntry> m_current;
  uint32_t m_currentId = 0;
};

class FPubFolderStorage final : public INVPubFolderStorage {
 public:
  HRESULT Refresh(DWORD dwWaitMs) override;
  HRESULT getFirst() override;
  HRESULT getNext() override;
  HRESULT getPollingIterations(uint32_t* pRes) override;
  HRESULT getName(std::string* pRes) override;
  HRESULT getUrl(std::string* pRes) override;
  HRESULT getEmail(std::string* pRes) override;

 private:
  InfoRef<FPubFolderEntry> m_current;
  uint32_t m_currentId = 0;
};

class FRecipStorage final : public INVRecipStorage {
 public:
  HRESULT IsReady(int32_t* pResult) override;
  HRESULT FindRecipient(const std::string& email, std::string* pUrl, _eRecipType* pType) override;
  HRESULT GetEmailByLegacyExchangeDN(const std::string& legacyDn, std::string* pEmail) override;
  HRESULT GetMailboxByLegacyExchangeDN(const std::string& legacyDn, std::string* pMailboxName) override;
};

// The three storage classes with their records' names.
velmoran::service::ServedClasses StorageClasses();
// The recipient storage as the quarantine client inside the service reaches
// it (directory::SetRecipStorageFactory): FRecipStorage in this process,
// without platform/com.
HRESULT CreateInProcessRecipStorage(std::unique_ptr<directory::INVRecipStorage>& out);

// Serves the three classes under the service's application, appending their
// servers to `servers` (revoked when destroyed); the first failure, after
// which the classes registered by this call are revoked again.
HRESULT RegisterStorageClassObjects(std::vector<std::unique_ptr<plat::com::ClassServer>>& servers);

}  // namespace velmoran::storage

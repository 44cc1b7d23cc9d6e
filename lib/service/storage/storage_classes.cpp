#include "lib/service/storage/storage_classes.h"

#include <utility>

#include "foundation/crash/crash_handler.h"
#include "lib/quarantine/interface/quarantine_plugin.h"
#include "lib/service/common/service_state.h"
#include "lib/service/storage/global_storage.h"
#include "lib/directory/recipients.h"

namespace velmoran::storage {

namespace {

// Runs a method on its own reference to the global storage.
template <class F>
HRESULT WithStorage(F&& body) {
  return NvGuardedCall([&]() -> HRESULT {
    GlobalStorageRef storage;
    if (!storage) return E_FAIL;
    return body(*storage.get());
  });
}

template <class E>
HRESULT Position(InfoRef<E>& current, InfoRef<E> found) {
  current = std::move(found);
  return current && g_bServiceReady.load() ? S_OK : kNoMoreItems;
}

template <class E, class Value>
HRESULT GetText(const InfoRef<E>& current, std::string* pRes, Value value) {
  return NvGuardedCall([&]() -> HRESULT {
    if (pRes == nullptr) return E_INVALIDARG;
    pRes->clear();
    if (!current) return E_POINTER;
    *pRes = value(*current.get());
    return S_OK;
  });
}

HRESULT Iterations(uint32_t* pRes, uint32_t (IGlobalStorage::*counter)()) {
  if (pRes == nullptr) return E_INVALIDARG;
  return WithStorage([&](IGlobalStorage& s) {
    *pRes = (s.*counter)();
    return S_OK;
  });
}

// The cursor steps that the mailbox and public-folder objects share.
template <class E>
struct ListOps {
  HRESULT (IGlobalStorage::*refresh)(DWORD);
  InfoRef<E> (IGlobalStorage::*first)(uint32_t*);
  InfoRef<E> (IGlobalStorage::*next)(uint32_t*);

  HRESULT Refresh(InfoRef<E>& current, uint32_t& id, DWORD waitMs) const {
    return WithStorage([&](IGlobalStorage& s) {
      HRESULT hr = (s.*refresh)(waitMs);
      if (hr != S_OK) return hr;
      return Position(current, (s.*first)(&id));
    });
  }
  HRESULT Step(InfoRef<E>& current, uint32_t& id, bool fromCurrent) const {
    return WithStorage([&](IGlobalStorage& s) {
      return Position(current, fromCurrent && current ? (s.*next)(&id) : (s.*first)(&id));
    });
  }
};

const ListOps<FMailboxEntry> kMailboxOps{&IGlobalStorage::RefreshMailboxes, &IGlobalStorage::GetFirstMailbox,
                                         &IGlobalStorage::GetNextMailbox};
const ListOps<FPubFolderEntry> kPubFolderOps{&IGlobalStorage::RefreshPubFolders, &IGlobalStorage::GetFirstPubFolder,
                                             &IGlobalStorage::GetNextPubFolder};

template <class C, class I>
velmoran::service::ServedClass Served(const plat::com::CLSID& clsid, const std::string& name, const plat::com::IID& iid,
                                      std::unique_ptr<plat::com::Stub> (*stubOf)(std::shared_ptr<I>)) {
  velmoran::service::ServedClass cls;
  cls.clsid = clsid;
  cls.progId = "NVAVMSED." + name + ".1";
  cls.independentProgId = "NVAVMSED." + name;
  cls.displayName = name + " Class";
  cls.factory = [iid, stubOf](const plat::com::IID& wanted, std::unique_ptr<plat::com::Stub>& stub) -> HRESULT {
    if (!(wanted == iid)) return E_NOINTERFACE;
    stub = stubOf(std::make_shared<C>());
    return stub ? S_OK : E_OUTOFMEMORY;
  };
  return cls;
}

}  // namespace

// FMailboxStorage

HRESULT FMailboxStorage::Refresh(DWORD dwWaitMs) { return kMailboxOps.Refresh(m_current, m_currentId, dwWaitMs); }
HRESULT FMailboxStorage::getFirst() { return kMailboxOps.Step(m_current, m_currentId, false); }
HRESULT FMailboxStorage::getNext() { return kMailboxOps.Step(m_current, m_currentId, true); }
HRESULT FMailboxStorage::getPollingIterations(uint32_t* pRes) {
  return Iterations(pRes, &IGlobalStorage::GetMailboxPollingIterations);
}

HRESULT FMailboxStorage::getMailboxByUrl(const std::string& url) {
  return WithStorage([&](IGlobalStorage& s) {
    m_current = s.FindMailboxByUrl(url.c_str());
    return m_current ? S_OK : TYPE_E_ELEMENTNOTFOUND;
  });
}

HRESULT FMailboxStorage::getName(std::string* pRes) {
  return GetText(m_current, pRes, [](const FMailboxEntry& e) { return e.getDisplayName(); });
}
HRESULT FMailboxStorage::getUrl(std::string* pRes) {
  return GetText(m_current, pRes, [](const FMailboxEntry& e) { return e.getName(); });
}
HRESULT FMailboxStorage::getEmail(std::string* pRes) {
  return GetText(m_current, pRes, [](const FMailboxEntry& e) { return e.getEmail(); });
}

HRESULT FMailboxStorage::Folder(std::string* pRes, const char* (FMailboxEntry::*field)() const) {
  return GetText(m_current, pRes, [field](const FMailboxEntry& e) {
    std::string url = e.getName(), relative = (e.*field)();
    return url.empty() || relative.empty() ? std::string() : url + relative;
  });
}
HRESULT FMailboxStorage::getInbox(std::string* pRes) { return Folder(pRes, &FMailboxEntry::getInbox); }
HRESULT FMailboxStorage::getOutbox(std::string* pRes) { return Folder(pRes, &FMailboxEntry::getOutbox); }
HRESULT FMailboxStorage::getSentItems(std::string* pRes) { return Folder(pRes, &FMailboxEntry::getSentItems); }
HRESULT FMailboxStorage::getDeletedItems(std::string* pRes) { return Folder(pRes, &FMailboxEntry::getDeletedItems); }
HRESULT FMailboxStorage::getDrafts(std::string* pRes) { return Folder(pRes, &FMailboxEntry::getDrafts); }

// FPubFolderStorage

HRESULT FPubFolderStorage::Refresh(DWORD dwWaitMs) {
  return kPubFolderOps.Refresh(m_current, m_currentId, dwWaitMs);
}
HRESULT FPubFolderStorage::getFirst() { return kPubFolderOps.Step(m_current, m_currentId, false); }
HRESULT FPubFolderStorage::getNext() { return kPubFolderOps.Step(m_current, m_currentId, true); }
HRESULT FPubFolderStorage::getPollingIterations(uint32_t* pRes) {
  return Iterations(pRes, &IGlobalStorage::GetPubFolderPollingIterations);
}
HRESULT FPubFolderStorage::getName(std::string* pRes) {
  return GetText(m_current, pRes, [](const FPubFolderEntry& e) { return e.getDisplayName(); });
}
HRESULT FPubFolderStorage::getUrl(std::string* pRes) {
  return GetText(m_current, pRes, [](const FPubFolderEntry& e) { return e.getName(); });
}
HRESULT FPubFolderStorage::getEmail(std::string* pRes) {
  return GetText(m_current, pRes, [](const FPubFolderEntry& e) { return e.getEmail(); });
}

// FRecipStorage

HRESULT FRecipStorage::IsReady(int32_t* pResult) {
  if (pResult != nullptr) *pResult = 0;
  return WithStorage([&](IGlobalStorage& s) -> HRESULT {
    if (s.GetMailboxPollingIterations() == 0 || s.GetPubFolderPollingIterations() == 0) return E_PENDING;
    if (pResult != nullptr) *pResult = 1;
    return S_OK;
  });
}

HRESULT FRecipStorage::FindRecipient(const std::string& email, std::string* pUrl, _eRecipType* pType) {
  if (email.empty()) return E_INVALIDARG;
  return WithStorage([&](IGlobalStorage& s) -> HRESULT {
    std::string address;
    if (directory::ExtractEmailAddress(email.c_str(), address).empty()) return kNoMoreItems;
    InfoRef<FSmtpAddrEntry> entry = s.FindRecipient(address.c_str());
    if (!entry) return kNoMoreItems;
    if (pUrl != nullptr) *pUrl = entry->getUrl();
    if (pType != nullptr) {
      const int32_t type = entry->getType();
      *pType = type == smtp_addrtype_user || type == smtp_addrtype_pubfolder ? static_cast<_eRecipType>(type)
                                                                             : smtp_addrtype_unspecified;
    }
    return S_OK;
  });
}

HRESULT FRecipStorage::GetEmailByLegacyExchangeDN(const std::string& legacyDn, std::string* pEmail) {
  if (legacyDn.empty()) return E_INVALIDARG;
  return WithStorage([&](IGlobalStorage& s) -> HRESULT {
    InfoRef<FSmtpAddrEntry> entry = s.FindRecipientByLegacyDN(legacyDn.c_str());
    if (!entry) return kNoMoreItems;
    if (pEmail != nullptr) *pEmail = entry->getName();
    return S_OK;
  });
}

HRESULT FRecipStorage::GetMailboxByLegacyExchangeDN(const std::string& legacyDn, std::string* pMailboxName) {
  if (legacyDn.empty()) return E_INVALIDARG;
  return WithStorage([&](IGlobalStorage& s) -> HRESULT {
    InfoRef<FSmtpAddrEntry> entry = s.FindRecipientByLegacyDN(legacyDn.c_str());
    if (!entry || entry->getType() != smtp_addrtype_user) return kNoMoreItems;
    if (pMailboxName != nullptr) *pMailboxName = entry->getDisplayName();
    return S_OK;
  });
}

namespace {

class InProcessRecipStorage final : public directory::INVRecipStorage {
 public:
  HRESULT FindRecipient(const std::string& address, std::string& url, _eRecipType& type) override {
    return m_storage.FindRecipient(address, &url, &type);
  }
  HRESULT GetEmailByLegacyExchangeDN(const std::string& legacyDn, std::string& email) override {
    return m_storage.GetEmailByLegacyExchangeDN(legacyDn, &email);
  }
  HRESULT IsReady(int32_t& ready) override { return m_storage.IsReady(&ready); }

 private:
  FRecipStorage m_storage;
};

}  // namespace

HRESULT CreateInProcessRecipStorage(std::unique_ptr<directory::INVRecipStorage>& out) {
  out = std::make_unique<InProcessRecipStorage>();
  return S_OK;
}

velmoran::service::ServedClasses StorageClasses() {
  return {Served<FMailboxStorage, INVMailboxStorage>(CLSID_FMailboxStorage, "FMailboxStorage", IID_INVMailboxStorage,
                                                     MakeMailboxStorageStub),
          Served<FPubFolderStorage, INVPubFolderStorage>(CLSID_FPubFolderStorage, "FPubFolderStorage",
                                                         IID_INVPubFolderStorage, MakePubFolderStorageStub),
          Served<FRecipStorage, INVRecipStorage>(CLSID_FRecipStorage, "FRecipStorage", IID_INVRecipStorage,
                                                 MakeRecipStorageStub)};
}

HRESULT RegisterStorageClassObjects(std::vector<std::unique_ptr<plat::com::ClassServer>>& servers) {
  const size_t before = servers.size();
  for (velmoran::service::ServedClass& served : StorageClasses()) {
    std::unique_ptr<plat::com::ClassServer> server;
    HRESULT hr = plat::com::ClassServer::Register(served.clsid, APPID_NVAVMSED, std::move(served.factory), server);
    if (FAILED(hr)) {
      servers.resize(before);
      return hr;
    }
    servers.push_back(std::move(server));
  }
  return S_OK;
}

}  // namespace velmoran::storage

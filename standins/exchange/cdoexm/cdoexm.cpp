#include "standins/exchange/cdoexm/cdoexm.h"

#include <functional>
#include <mutex>
#include <new>
#include <vector>

#include "platform/com/inproc.h"
#include "platform/host/host.h"
#include "platform/text.h"
#include "standins/exchange/store/mail_store.h"

namespace velmoran::exchange::cdoexm {

namespace {

using plat::com::CLSID;
using plat::com::ComPtr;
using plat::com::IID;
using store::PlacedStore;

// Room for the computer's name, terminating NUL included.
constexpr size_t kComputerNameRoom = 64;
// The domain the stand-in's store URLs name.
constexpr const char kLocalDomain[] = "localhost";

std::mutex g_failMutex;
std::vector<CLSID> g_failNext;

bool TakeFailure(const CLSID& clsid) {
  std::lock_guard<std::mutex> lock(g_failMutex);
  for (auto it = g_failNext.begin(); it != g_failNext.end(); ++it) {
    if (*it == clsid) {
      g_failNext.erase(it);
      return true;
    }
  }
  return false;
}

// The placed store that `match` picks first; null when none does.
const PlacedStore* FindPlaced(const std::vector<PlacedStore>& stores,
                              const std::function<bool(const PlacedStore&)>& match) {
  for (const PlacedStore& s : stores)
    if (match(s)) return &s;
  return nullptr;
}

template <class I, const IID& Iid>
using Counted = plat::com::SingleInterfaceObject<I, Iid>;

// An object opened by URL: its own interface, which hands out the object's
// data source, and the data source, whose Open loads the object.
template <class I, const IID& Iid>
class Opened : public Counted<I, Iid> {
 public:
  HRESULT get_DataSource(IDataSource** out) override {
    if (!out) return E_POINTER;
    this->AddRef();
    *out = &m_source;
    return S_OK;
  }

 protected:
  // Reads what `url` names from the store: S_OK, STORE_E_NOT_FOUND or E_FAIL.
  virtual HRESULT Load(const std::string& url) = 0;
  bool IsOpen() const { return m_open; }

 private:
  class Source final : public IDataSource {
   public:
    explicit Source(Opened& owner) : m_owner(owner) {}
    HRESULT QueryInterface(const IID& iid, void** out) override {
      if (!out) return E_POINTER;
      if (iid != IID_IDataSource) return m_owner.QueryInterface(iid, out);
      AddRef();
      *out = this;
      return S_OK;
    }
    ULONG AddRef() override { return m_owner.AddRef(); }
    ULONG Release() override { return m_owner.Release(); }
    HRESULT Open(const std::string& url, ado::Connection*, LONG, LONG, LONG, const std::string&,
                 const std::string&) override {
      if (url.empty()) return E_INVALIDARG;
      try {
        HRESULT hr = m_owner.Load(url);
        m_owner.m_open = SUCCEEDED(hr);
        return hr;
      } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
      }
    }

   private:
    Opened& m_owner;
  };

  Source m_source{*this};
  bool m_open = false;
};

// Copies `value` to `out` when the object is open.
template <class T>
HRESULT Give(bool open, const T& value, T& out) {
  if (!open) return E_FAIL;
  out = value;
  return S_OK;
}

class ExchangeServer final : public Opened<IExchangeServer, IID_IExchangeServer> {
 public:
  HRESULT get_StorageGroups(Variant& urls) override { return Give(IsOpen(), m_groups, urls); }

 private:
  HRESULT Load(const std::string& url) override {
    std::string host;
    if (plat::host::GetComputerName(host, kComputerNameRoom) != ERROR_SUCCESS || !plat::IEquals(url, host))
      return store::STORE_E_NOT_FOUND;
    std::vector<std::string> groups;
    for (const PlacedStore& s : store::MailStore::ListPlaced()) {
      const std::string& group = s.placement.groupUrl;
      if (group.empty()) continue;
      bool seen = false;
      for (const std::string& g : groups) seen = seen || plat::IEquals(g, group);
      if (!seen) groups.push_back(group);
    }
    m_groups = Variant::FromStrings(groups);
    return S_OK;
  }

  Variant m_groups;
};

class StorageGroup final : public Opened<IStorageGroup, IID_IStorageGroup> {
 public:
  HRESULT get_Name(std::string& name) override { return Give(IsOpen(), m_name, name); }
  HRESULT get_MailboxStoreDBs(Variant& urls) override { return Give(IsOpen(), m_mailboxStores, urls); }
  HRESULT get_PublicStoreDBs(Variant& urls) override { return Give(IsOpen(), m_publicStores, urls); }

 private:
  HRESULT Load(const std::string& url) override {
    std::vector<std::string> stores[2];
    bool found = false;
    for (const PlacedStore& s : store::MailStore::ListPlaced()) {
      if (!plat::IEquals(s.placement.groupUrl, url)) continue;
      if (!found) m_name = s.placement.groupName;
      found = true;
      if (!s.placement.url.empty()) stores[s.kind == store::StoreKind::Public ? 1 : 0].push_back(s.placement.url);
    }
    if (!found) return store::STORE_E_NOT_FOUND;
    m_mailboxStores = Variant::FromStrings(stores[0]);
    m_publicStores = Variant::FromStrings(stores[1]);
    return S_OK;
  }

  std::string m_name;
  Variant m_mailboxStores;
  Variant m_publicStores;
};

// Name, Status and Enabled of a store of one kind.
template <class I, const IID& Iid, store::StoreKind Kind>
class StoreDB : public Opened<I, Iid> {
 public:
  HRESULT get_Name(std::string& name) override { return Give(this->IsOpen(), m_placed.name, name); }
  HRESULT get_Status(LONG& status) override {
    return Give(this->IsOpen(), static_cast<LONG>(m_placed.placement.status), status);
  }
  HRESULT get_Enabled(bool& enabled) override { return Give(this->IsOpen(), m_placed.placement.enabled, enabled); }

 protected:
  PlacedStore m_placed;

 private:
  HRESULT Load(const std::string& url) override {
    std::vector<PlacedStore> stores = store::MailStore::ListPlaced();
    const PlacedStore* found =
        FindPlaced(stores, [&](const PlacedStore& s) { return s.kind == Kind && plat::IEquals(s.placement.url, url); });
    if (found == nullptr) return store::STORE_E_NOT_FOUND;
    m_placed = *found;
    return S_OK;
  }
};

using MailboxStoreDB = StoreDB<IMailboxStoreDB, IID_IMailboxStoreDB, store::StoreKind::Mailbox>;

class PublicStoreDB final : public StoreDB<IPublicStoreDB, IID_IPublicStoreDB, store::StoreKind::Public> {
 public:
  HRESULT get_FolderTree(std::string& url) override { return Give(IsOpen(), m_placed.placement.folderTreeUrl, url); }
};

class FolderTree final : public Opened<IFolderTree, IID_IFolderTree> {
 public:
  HRESULT get_Name(std::string& name) override { return Give(IsOpen(), m_name, name); }
  HRESULT get_RootFolderURL(std::string& url) override { return Give(IsOpen(), m_rootUrl, url); }

 private:
  HRESULT Load(const std::string& url) override {
    std::vector<PlacedStore> stores = store::MailStore::ListPlaced();
    const PlacedStore* found = FindPlaced(stores, [&](const PlacedStore& s) {
      return s.kind == store::StoreKind::Public && plat::IEquals(s.placement.folderTreeUrl, url);
    });
    if (found == nullptr) return store::STORE_E_NOT_FOUND;
    m_name = found->publicTree;
    store::StoreUrl root;
    root.domain = kLocalDomain;
    root.top = found->publicTree;
    m_rootUrl = root.ToString();
    return S_OK;
  }

  std::string m_name;
  std::string m_rootUrl;
};

class StoreGuidFromUrl final : public Counted<IStoreGuidFromUrl, IID_IStoreGuidFromUrl> {};

template <class T>
HRESULT Make(const IID& iid, void** out) {
  ComPtr<T> object = ComPtr<T>::Adopt(new T);
  return object->QueryInterface(iid, out);
}

}  // namespace

HRESULT CreateInstance(const CLSID& clsid, const IID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (TakeFailure(clsid)) return E_FAIL;
  try {
    if (clsid == CLSID_ExchangeServer) return Make<ExchangeServer>(iid, out);
    if (clsid == CLSID_StorageGroup) return Make<StorageGroup>(iid, out);
    if (clsid == CLSID_MailboxStoreDB) return Make<MailboxStoreDB>(iid, out);
    if (clsid == CLSID_PublicStoreDB) return Make<PublicStoreDB>(iid, out);
    if (clsid == CLSID_FolderTree) return Make<FolderTree>(iid, out);
    if (clsid == CLSID_StoreGuidFromUrl) return Make<StoreGuidFromUrl>(iid, out);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return plat::com::REGDB_E_CLASSNOTREG;
}

namespace test {

void FailNextCreate(const CLSID& clsid) {
  std::lock_guard<std::mutex> lock(g_failMutex);
  g_failNext.push_back(clsid);
}

void ClearFailures() {
  std::lock_guard<std::mutex> lock(g_failMutex);
  g_failNext.clear();
}

}  // namespace test

}  // namespace velmoran::exchange::cdoexm

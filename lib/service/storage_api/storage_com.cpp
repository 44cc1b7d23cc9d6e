// The storage interfaces over platform/com: proxies and stubs.
#include <utility>

#include "lib/service/storage_api/storage_interfaces.h"
#include "platform/com/client.h"
#include "platform/com/wire.h"

namespace velmoran::storage {

namespace {

using plat::com::ArgReader;
using plat::com::ArgWriter;
using plat::com::RemoteObject;
using plat::com::RPC_X_BAD_STUB_DATA;

using Getter = HRESULT (INVMailboxStorage::*)(std::string*);
constexpr Getter kMailboxGetters[INVMailboxStorage::kGetterCount] = {
    &INVMailboxStorage::getName,      &INVMailboxStorage::getUrl,          &INVMailboxStorage::getEmail,
    &INVMailboxStorage::getInbox,     &INVMailboxStorage::getOutbox,       &INVMailboxStorage::getSentItems,
    &INVMailboxStorage::getDeletedItems, &INVMailboxStorage::getDrafts};
using ListGetter = HRESULT (INVStorageList::*)(std::string*);
constexpr ListGetter kListGetters[INVPubFolderStorage::kGetterCount] = {
    &INVStorageList::getName, &INVStorageList::getUrl, &INVStorageList::getEmail};

HRESULT CallForString(RemoteObject& object, uint32_t slot, const ArgWriter& in, std::string* value) {
  if (value == nullptr) return E_INVALIDARG;
  value->clear();
  std::string text;
  HRESULT hr = object.CallAndRead(slot, in, [&](ArgReader& r) { return r.String(text); });
  if (hr == S_OK) *value = std::move(text);
  return hr;
}

HRESULT CallForNothing(RemoteObject& object, uint32_t slot, const ArgWriter& in) {
  return object.CallAndRead(slot, in, [](ArgReader&) { return true; });
}

template <class I>
class ListProxy : public I {
 public:
  explicit ListProxy(std::unique_ptr<RemoteObject> object) : m_object(std::move(object)) {}

  HRESULT Refresh(DWORD waitMs) override {
    ArgWriter in;
    in.Int32(static_cast<int32_t>(waitMs));
    return CallForNothing(*m_object, INVStorageList::kSlotRefresh, in);
  }
  HRESULT getFirst() override { return CallForNothing(*m_object, INVStorageList::kSlotGetFirst, ArgWriter()); }
  HRESULT getNext() override { return CallForNothing(*m_object, INVStorageList::kSlotGetNext, ArgWriter()); }
  HRESULT getPollingIterations(uint32_t* pRes) override {
    if (pRes == nullptr) return E_INVALIDARG;
    int32_t value = 0;
    HRESULT hr = m_object->CallAndRead(INVStorageList::kSlotGetPollingIterations, ArgWriter(),
                             [&](ArgReader& r) { return r.Int32(value); });
    *pRes = hr == S_OK ? static_cast<uint32_t>(value) : 0;
    return hr;
  }
  HRESULT getName(std::string* pRes) override { return Get(0, pRes); }
  HRESULT getUrl(std::string* pRes) override { return Get(1, pRes); }
  HRESULT getEmail(std::string* pRes) override { return Get(2, pRes); }

 protected:
  HRESULT Get(uint32_t index, std::string* pRes) {
    return CallForString(*m_object, I::kSlotFirstGetter + index, ArgWriter(), pRes);
  }
  std::unique_ptr<RemoteObject> m_object;
};

class MailboxProxy final : public ListProxy<INVMailboxStorage> {
 public:
  using ListProxy::ListProxy;
  HRESULT getMailboxByUrl(const std::string& url) override {
    ArgWriter in;
    in.String(url);
    return CallForNothing(*m_object, kSlotGetMailboxByUrl, in);
  }
  HRESULT getInbox(std::string* pRes) override { return Get(3, pRes); }
  HRESULT getOutbox(std::string* pRes) override { return Get(4, pRes); }
  HRESULT getSentItems(std::string* pRes) override { return Get(5, pRes); }
  HRESULT getDeletedItems(std::string* pRes) override { return Get(6, pRes); }
  HRESULT getDrafts(std::string* pRes) override { return Get(7, pRes); }
};

class RecipProxy final : public INVRecipStorage {
 public:
  explicit RecipProxy(std::unique_ptr<RemoteObject> object) : m_object(std::move(object)) {}

  HRESULT IsReady(int32_t* pResult) override {
    int32_t value = 0;
    HRESULT hr = m_object->CallAndRead(kSlotIsReady, ArgWriter(), [&](ArgReader& r) { return r.Int32(value); });
    if (pResult != nullptr) *pResult = hr == S_OK ? value : 0;
    return hr;
  }
  HRESULT FindRecipient(const std::string& email, std::string* pUrl, _eRecipType* pType) override {
    ArgWriter in;
    in.String(email);
    std::string url;
    int32_t type = 0;
    HRESULT hr = m_object->CallAndRead(kSlotFindRecipient, in,
                             [&](ArgReader& r) { return r.String(url) && r.Int32(type); });
    if (hr == S_OK) {
      if (pUrl != nullptr) *pUrl = std::move(url);
      if (pType != nullptr) *pType = static_cast<_eRecipType>(type);
    }
    return hr;
  }
  HRESULT GetEmailByLegacyExchangeDN(const std::string& legacyDn, std::string* pEmail) override {
    return ByDn(kSlotGetEmailByLegacyExchangeDN, legacyDn, pEmail);
  }
  HRESULT GetMailboxByLegacyExchangeDN(const std::string& legacyDn, std::string* pMailboxName) override {
    return ByDn(kSlotGetMailboxByLegacyExchangeDN, legacyDn, pMailboxName);
  }

 private:
  HRESULT ByDn(uint32_t slot, const std::string& legacyDn, std::string* out) {
    ArgWriter in;
    in.String(legacyDn);
    std::string text;
    HRESULT hr = m_object->CallAndRead(slot, in, [&](ArgReader& r) { return r.String(text); });
    if (hr == S_OK && out != nullptr) *out = std::move(text);
    return hr;
  }
  std::unique_ptr<RemoteObject> m_object;
};

// Slots 7 to 10 of a list; false for another slot.
bool InvokeListSlot(INVStorageList& object, uint32_t slot, ArgReader& in, ArgWriter& out, HRESULT& hr) {
  switch (slot) {
    case INVStorageList::kSlotRefresh: {
      int32_t wait = 0;
      if (!in.Int32(wait) || !in.Done()) {
        hr = RPC_X_BAD_STUB_DATA;
        return true;
      }
      hr = object.Refresh(static_cast<DWORD>(wait));
      return true;
    }
    case INVStorageList::kSlotGetFirst:
    case INVStorageList::kSlotGetNext:
      hr = !in.Done() ? RPC_X_BAD_STUB_DATA : slot == INVStorageList::kSlotGetFirst ? object.getFirst() : object.getNext();
      return true;
    case INVStorageList::kSlotGetPollingIterations: {
      if (!in.Done()) {
        hr = RPC_X_BAD_STUB_DATA;
        return true;
      }
      uint32_t value = 0;
      hr = object.getPollingIterations(&value);
      out.Int32(static_cast<int32_t>(value));
      return true;
    }
    default:
      return false;
  }
}

template <class I, class G, size_t N>
HRESULT InvokeGetter(I& object, const G (&getters)[N], uint32_t index, ArgReader& in, ArgWriter& out) {
  if (!in.Done()) return RPC_X_BAD_STUB_DATA;
  std::string value;
  HRESULT hr = (object.*getters[index])(&value);
  out.String(value);
  return hr;
}

class MailboxStub final : public plat::com::Stub {
 public:
  explicit MailboxStub(std::shared_ptr<INVMailboxStorage> object) : m_object(std::move(object)) {}
  HRESULT Invoke(uint32_t slot, ArgReader& in, ArgWriter& out) override {
    HRESULT hr = S_OK;
    if (InvokeListSlot(*m_object, slot, in, out, hr)) return hr;
    if (slot == INVMailboxStorage::kSlotGetMailboxByUrl) {
      std::string url;
      if (!in.String(url) || !in.Done()) return RPC_X_BAD_STUB_DATA;
      return m_object->getMailboxByUrl(url);
    }
    if (slot >= INVMailboxStorage::kSlotFirstGetter &&
        slot < INVMailboxStorage::kSlotFirstGetter + INVMailboxStorage::kGetterCount)
      return InvokeGetter(*m_object, kMailboxGetters, slot - INVMailboxStorage::kSlotFirstGetter, in, out);
    return plat::com::RPC_S_PROCNUM_OUT_OF_RANGE;
  }

 private:
  std::shared_ptr<INVMailboxStorage> m_object;
};

class PubFolderStub final : public plat::com::Stub {
 public:
  explicit PubFolderStub(std::shared_ptr<INVPubFolderStorage> object) : m_object(std::move(object)) {}
  HRESULT Invoke(uint32_t slot, ArgReader& in, ArgWriter& out) override {
    HRESULT hr = S_OK;
    if (InvokeListSlot(*m_object, slot, in, out, hr)) return hr;
    if (slot >= INVPubFolderStorage::kSlotFirstGetter &&
        slot < INVPubFolderStorage::kSlotFirstGetter + INVPubFolderStorage::kGetterCount) {
      INVStorageList& list = *m_object;
      return InvokeGetter(list, kListGetters, slot - INVPubFolderStorage::kSlotFirstGetter, in, out);
    }
    return plat::com::RPC_S_PROCNUM_OUT_OF_RANGE;
  }

 private:
  std::shared_ptr<INVPubFolderStorage> m_object;
};

class RecipStub final : public plat::com::Stub {
 public:
  explicit RecipStub(std::shared_ptr<INVRecipStorage> object) : m_object(std::move(object)) {}
  HRESULT Invoke(uint32_t slot, ArgReader& in, ArgWriter& out) override {
    switch (slot) {
      case INVRecipStorage::kSlotIsReady: {
        if (!in.Done()) return RPC_X_BAD_STUB_DATA;
        int32_t ready = 0;
        HRESULT hr = m_object->IsReady(&ready);
        out.Int32(ready);
        return hr;
      }
      case INVRecipStorage::kSlotFindRecipient: {
        std::string email, url;
        if (!in.String(email) || !in.Done()) return RPC_X_BAD_STUB_DATA;
        _eRecipType type = smtp_addrtype_unspecified;
        HRESULT hr = m_object->FindRecipient(email, &url, &type);
        out.String(url).Int32(type);
        return hr;
      }
      case INVRecipStorage::kSlotGetEmailByLegacyExchangeDN:
      case INVRecipStorage::kSlotGetMailboxByLegacyExchangeDN: {
        std::string dn, value;
        if (!in.String(dn) || !in.Done()) return RPC_X_BAD_STUB_DATA;
        HRESULT hr = slot == INVRecipStorage::kSlotGetEmailByLegacyExchangeDN
                         ? m_object->GetEmailByLegacyExchangeDN(dn, &value)
                         : m_object->GetMailboxByLegacyExchangeDN(dn, &value);
        out.String(value);
        return hr;
      }
      default:
        return plat::com::RPC_S_PROCNUM_OUT_OF_RANGE;
    }
  }

 private:
  std::shared_ptr<INVRecipStorage> m_object;
};

template <class I, class Proxy>
HRESULT CoCreate(const plat::com::CLSID& clsid, const plat::com::IID& iid, std::unique_ptr<I>& out) {
  out.reset();
  std::unique_ptr<RemoteObject> object;
  HRESULT hr = plat::com::CoCreateInstance(clsid, iid, object);
  if (FAILED(hr)) return hr;
  out = std::make_unique<Proxy>(std::move(object));
  return S_OK;
}

}  // namespace

HRESULT CoCreateMailboxStorage(std::unique_ptr<INVMailboxStorage>& out) {
  return CoCreate<INVMailboxStorage, MailboxProxy>(CLSID_FMailboxStorage, IID_INVMailboxStorage, out);
}
HRESULT CoCreatePubFolderStorage(std::unique_ptr<INVPubFolderStorage>& out) {
  return CoCreate<INVPubFolderStorage, ListProxy<INVPubFolderStorage>>(CLSID_FPubFolderStorage,
                                                                        IID_INVPubFolderStorage, out);
}
HRESULT CoCreateRecipStorage(std::unique_ptr<INVRecipStorage>& out) {
  return CoCreate<INVRecipStorage, RecipProxy>(CLSID_FRecipStorage, IID_INVRecipStorage, out);
}

std::unique_ptr<plat::com::Stub> MakeMailboxStorageStub(std::shared_ptr<INVMailboxStorage> object) {
  return std::make_unique<MailboxStub>(std::move(object));
}
std::unique_ptr<plat::com::Stub> MakePubFolderStorageStub(std::shared_ptr<INVPubFolderStorage> object) {
  return std::make_unique<PubFolderStub>(std::move(object));
}
std::unique_ptr<plat::com::Stub> MakeRecipStorageStub(std::shared_ptr<INVRecipStorage> object) {
  return std::make_unique<RecipStub>(std::move(object));
}

}  // namespace velmoran::storage

// INVRecipStorage over platform/com: the proxy the SMTP sink uses and the
// stub of the class's server.
#include <utility>

#include "platform/com/client.h"
#include "platform/com/wire.h"
#include "lib/directory/recip_storage.h"

namespace velmoran::directory {

namespace {

using plat::com::ArgReader;
using plat::com::ArgWriter;
using plat::com::RemoteObject;

class RecipStorageProxy final : public INVRecipStorage {
 public:
  explicit RecipStorageProxy(std::unique_ptr<RemoteObject> object) : m_object(std::move(object)) {}

  HRESULT FindRecipient(const std::string&, std::string&, _eRecipType& type) override {
    type = smtp_addrtype_unspecified;
    return E_NOTIMPL;
  }
  HRESULT GetEmailByLegacyExchangeDN(const std::string&, std::string&) override { return E_NOTIMPL; }
  HRESULT IsReady(int32_t& ready) override { return CallForInt(kSlotIsReady, ArgWriter(), ready); }
  HRESULT IsKnownRecipient(const std::string& address, int32_t& type) override {
    ArgWriter in;
    in.String(address);
    return CallForInt(kSlotIsKnownRecipient, in, type);
  }

 private:
  HRESULT CallForInt(uint32_t slot, const ArgWriter& in, int32_t& value) {
    value = 0;
    RemoteObject::Reply reply;
    HRESULT hr = m_object->Call(slot, in, reply);
    if (reply.body.empty()) return hr;  // the call layer failed; no out value came back
    ArgReader out = reply.Args();
    if (!out.Int32(value) || !out.Done()) {
      value = 0;
      return plat::com::RPC_X_BAD_STUB_DATA;
    }
    return hr;
  }

  std::unique_ptr<RemoteObject> m_object;
};

class RecipStorageStub final : public plat::com::Stub {
 public:
  explicit RecipStorageStub(std::shared_ptr<INVRecipStorage> object) : m_object(std::move(object)) {}

  HRESULT Invoke(uint32_t slot, ArgReader& in, ArgWriter& out) override {
    int32_t value = 0;
    HRESULT hr = S_OK;
    switch (slot) {
      case INVRecipStorage::kSlotIsReady:
        if (!in.Done()) return plat::com::RPC_X_BAD_STUB_DATA;
        hr = m_object->IsReady(value);
        break;
      case INVRecipStorage::kSlotIsKnownRecipient: {
        std::string address;
        if (!in.String(address) || !in.Done()) return plat::com::RPC_X_BAD_STUB_DATA;
        hr = m_object->IsKnownRecipient(address, value);
        break;
      }
      default:
        return plat::com::RPC_S_PROCNUM_OUT_OF_RANGE;
    }
    out.Int32(value);
    return hr;
  }

 private:
  std::shared_ptr<INVRecipStorage> m_object;
};

}  // namespace

HRESULT CoCreateRecipStorage(std::unique_ptr<INVRecipStorage>& out) {
  out.reset();
  std::unique_ptr<RemoteObject> object;
  HRESULT hr = plat::com::CoCreateInstance(CLSID_FRecipStorage, IID_INVRecipStorage, object);
  if (FAILED(hr)) return hr;
  out = std::make_unique<RecipStorageProxy>(std::move(object));
  return S_OK;
}

std::unique_ptr<plat::com::Stub> MakeRecipStorageStub(std::shared_ptr<INVRecipStorage> object) {
  return std::make_unique<RecipStorageStub>(std::move(object));
}

}  // namespace velmoran::directory

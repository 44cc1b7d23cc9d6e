// Outside request arguments for every slot of the three storage stubs: the
// stubs decode them or refuse them (bad stub data, unknown slot), and an
// object method only ever sees arguments that decoded whole.
// Input: one byte choosing the interface, one the slot (from 5), the rest
// the arguments (wire.h).
#include <cstdint>
#include <memory>
#include <string>

#include "lib/service/storage_api/storage_interfaces.h"
#include "platform/com/wire.h"
#include "tests/support/fuzz_target.h"

namespace {

using namespace velmoran::storage;

HRESULT Text(std::string* out) {
  if (out != nullptr) *out = "text";
  return S_OK;
}

class Lists final : public INVMailboxStorage {
 public:
  HRESULT Refresh(DWORD) override { return S_OK; }
  HRESULT getFirst() override { return S_OK; }
  HRESULT getNext() override { return kNoMoreItems; }
  HRESULT getPollingIterations(uint32_t* pRes) override {
    *pRes = 1;
    return S_OK;
  }
  HRESULT getMailboxByUrl(const std::string& url) override {
    return url.size() > plat::com::kMaxFrameBytes ? E_FAIL : S_OK;
  }
  HRESULT getName(std::string* p) override { return Text(p); }
  HRESULT getUrl(std::string* p) override { return Text(p); }
  HRESULT getEmail(std::string* p) override { return Text(p); }
  HRESULT getInbox(std::string* p) override { return Text(p); }
  HRESULT getOutbox(std::string* p) override { return Text(p); }
  HRESULT getSentItems(std::string* p) override { return Text(p); }
  HRESULT getDeletedItems(std::string* p) override { return Text(p); }
  HRESULT getDrafts(std::string* p) override { return Text(p); }
};

class Folders final : public INVPubFolderStorage {
 public:
  HRESULT Refresh(DWORD) override { return S_OK; }
  HRESULT getFirst() override { return S_OK; }
  HRESULT getNext() override { return kNoMoreItems; }
  HRESULT getPollingIterations(uint32_t* pRes) override {
    *pRes = 1;
    return S_OK;
  }
  HRESULT getName(std::string* p) override { return Text(p); }
  HRESULT getUrl(std::string* p) override { return Text(p); }
  HRESULT getEmail(std::string* p) override { return Text(p); }
};

class Recipients final : public INVRecipStorage {
 public:
  HRESULT IsReady(int32_t* p) override {
    *p = 1;
    return S_OK;
  }
  HRESULT FindRecipient(const std::string& email, std::string* url, _eRecipType* type) override {
    if (email.empty()) return E_INVALIDARG;
    *url = email;
    *type = smtp_addrtype_user;
    return S_OK;
  }
  HRESULT GetEmailByLegacyExchangeDN(const std::string& dn, std::string* email) override {
    *email = dn;
    return dn.empty() ? E_INVALIDARG : S_OK;
  }
  HRESULT GetMailboxByLegacyExchangeDN(const std::string& dn, std::string* name) override {
    *name = dn;
    return dn.empty() ? E_INVALIDARG : S_OK;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const std::unique_ptr<plat::com::Stub> stubs[3] = {
      MakeMailboxStorageStub(std::make_shared<Lists>()), MakePubFolderStorageStub(std::make_shared<Folders>()),
      MakeRecipStorageStub(std::make_shared<Recipients>())};
  plat::com::ArgReader in(data + 2, size - 2);
  plat::com::ArgWriter out;
  const HRESULT hr = stubs[data[0] % 3]->Invoke(5u + data[1] % 20u, in, out);
  // A refused request writes no out arguments.
  if ((hr == plat::com::RPC_X_BAD_STUB_DATA || hr == plat::com::RPC_S_PROCNUM_OUT_OF_RANGE) && !out.Bytes().empty())
    __builtin_trap();
  return 0;
}

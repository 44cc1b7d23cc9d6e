#pragma once
// A recipient storage served over platform/com from the test process, as
// the protection service serves it: a set of known addresses and a ready
// flag the test changes. Needs a machine root (velmoran::test::TempRoot).
#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "platform/com/server.h"
#include "lib/directory/recip_storage.h"

namespace velmoran::smtpsink::test {

class RecipStorageDouble final : public directory::INVRecipStorage {
 public:
  HRESULT FindRecipient(const std::string&, std::string&, directory::_eRecipType&) override { return E_NOTIMPL; }
  HRESULT GetEmailByLegacyExchangeDN(const std::string&, std::string&) override { return E_NOTIMPL; }
  HRESULT IsReady(int32_t& ready) override {
    ++readyCalls;
    ready = isReady ? 1 : 0;
    return S_OK;
  }
  HRESULT IsKnownRecipient(const std::string& address, int32_t& type) override {
    std::lock_guard<std::mutex> lock(m_lock);
    type = known.count(address) != 0 ? directory::smtp_addrtype_user : 0;
    return S_OK;
  }
  void Know(const std::string& address) {
    std::lock_guard<std::mutex> lock(m_lock);
    known.insert(address);
  }

  std::atomic<bool> isReady{true};
  std::atomic<int> readyCalls{0};

 private:
  std::mutex m_lock;
  std::set<std::string> known;
};

// One holder's view of a shared double (the storage objects callers own).
class RecipStorageRef final : public directory::INVRecipStorage {
 public:
  explicit RecipStorageRef(std::shared_ptr<RecipStorageDouble> storage) : m_storage(std::move(storage)) {}
  HRESULT FindRecipient(const std::string& a, std::string& u, directory::_eRecipType& t) override {
    return m_storage->FindRecipient(a, u, t);
  }
  HRESULT GetEmailByLegacyExchangeDN(const std::string& d, std::string& e) override {
    return m_storage->GetEmailByLegacyExchangeDN(d, e);
  }
  HRESULT IsReady(int32_t& ready) override { return m_storage->IsReady(ready); }
  HRESULT IsKnownRecipient(const std::string& a, int32_t& type) override {
    return m_storage->IsKnownRecipient(a, type);
  }

 private:
  std::shared_ptr<RecipStorageDouble> m_storage;
};

// Serves `storage` as FRecipStorage until the returned server goes away.
inline std::unique_ptr<plat::com::ClassServer> ServeRecipStorage(std::shared_ptr<RecipStorageDouble> storage) {
  std::unique_ptr<plat::com::ClassServer> server;
  auto factory = plat::com::SingletonFactory<directory::INVRecipStorage>(
      directory::IID_INVRecipStorage, [storage] { return storage; },
      [](std::shared_ptr<directory::INVRecipStorage> object) {
        return directory::MakeRecipStorageStub(std::move(object));
      });
  if (FAILED(plat::com::ClassServer::Register(directory::CLSID_FRecipStorage,
                                              plat::com::MakeGuid("{504563AC-A43C-434C-AFEF-21B540245D00}"), factory,
                                              server)))
    server.reset();
  return server;
}

}  // namespace velmoran::smtpsink::test

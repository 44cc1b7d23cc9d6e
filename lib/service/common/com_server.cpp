#include "lib/service/common/com_server.h"

#include <utility>

#include "platform/com/class_records.h"

namespace velmoran::service {

namespace {

plat::com::ClassRecord RecordOf(const ServedClass& cls, const plat::com::GUID& appId) {
  return {cls.clsid, cls.progId, cls.independentProgId, cls.displayName, appId, std::nullopt};
}

}  // namespace

LONG RegisterServedClass(const ServedClass& cls, const plat::com::GUID& appId, const std::string& programPath) {
  return plat::com::RegisterClassRecords(RecordOf(cls, appId), programPath);
}

LONG UnregisterServedClass(const ServedClass& cls) { return plat::com::UnregisterClassRecords(RecordOf(cls, {})); }

LONG ComServer::RegisterRecords(const std::string& programPath) {
  for (const ServedClass& cls : m_classes) {
    const LONG rc = RegisterServedClass(cls, m_appId, programPath);
    if (rc != ERROR_SUCCESS) return rc;
  }
  return ERROR_SUCCESS;
}

HRESULT ComServer::RegisterClassObjects() {
  for (const ServedClass& cls : m_classes) {
    std::unique_ptr<plat::com::ClassServer> server;
    const HRESULT hr = plat::com::ClassServer::Register(cls.clsid, m_appId, cls.factory, server);
    if (FAILED(hr)) {
      Revoke();
      return hr;
    }
    m_servers.push_back(std::move(server));
  }
  return S_OK;
}

void ComServer::Revoke() {
  for (auto& server : m_servers) server->Revoke();
  m_servers.clear();
}

void ComServer::UnregisterRecords() {
  for (const ServedClass& cls : m_classes) UnregisterServedClass(cls);
}

}  // namespace velmoran::service

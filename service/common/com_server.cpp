#include "service/common/com_server.h"

#include <utility>

#include "platform/registry/registry.h"

namespace velmoran::service {

namespace {

using plat::reg::Hive;
using plat::reg::Key;

std::string ClassKeyPath(const ServedClass& cls) { return "CLSID\\" + plat::com::GuidToString(cls.clsid); }

LONG DeleteIfPresent(const std::string& path) {
  const LONG rc = Key::DeleteTree(Hive::ClassesRoot, path);
  return rc == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : rc;
}

}  // namespace

LONG RegisterServedClass(const ServedClass& cls, const plat::com::GUID& appId, const std::string& programPath) {
  LONG rc = UnregisterServedClass(cls);
  if (rc != ERROR_SUCCESS) return rc;
  const std::string clsid = plat::com::GuidToString(cls.clsid);
  const std::string key = ClassKeyPath(cls);
  // Each key with its default value (none when empty).
  const std::pair<std::string, std::string> keys[] = {
      {cls.progId, cls.displayName},
      {cls.progId + "\\CLSID", clsid},
      {cls.independentProgId, cls.displayName},
      {cls.independentProgId + "\\CLSID", clsid},
      {cls.independentProgId + "\\CurVer", cls.progId},
      {key, cls.displayName},
      {key + "\\ProgID", cls.progId},
      {key + "\\VersionIndependentProgID", cls.independentProgId},
      {key + "\\Programmable", ""},
      {key + "\\LocalServer32", programPath},
  };
  for (const auto& [path, value] : keys) {
    Key k;
    rc = Key::Create(Hive::ClassesRoot, path, k);
    if (rc == ERROR_SUCCESS && !value.empty()) rc = k.SetString("", value);
    if (rc != ERROR_SUCCESS) return rc;
  }
  Key k;
  rc = Key::Open(Hive::ClassesRoot, key, k);
  if (rc == ERROR_SUCCESS) rc = k.SetString("AppID", plat::com::GuidToString(appId));
  if (rc == ERROR_SUCCESS) rc = Key::Open(Hive::ClassesRoot, key + "\\LocalServer32", k);
  if (rc == ERROR_SUCCESS) rc = k.SetString("ThreadingModel", "both");
  return rc;
}

LONG UnregisterServedClass(const ServedClass& cls) {
  for (const std::string& path : {ClassKeyPath(cls), cls.progId, cls.independentProgId}) {
    if (path.empty()) continue;
    const LONG rc = DeleteIfPresent(path);
    if (rc != ERROR_SUCCESS) return rc;
  }
  return ERROR_SUCCESS;
}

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

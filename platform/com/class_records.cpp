#include "platform/com/class_records.h"

#include <utility>
#include <vector>

#include "platform/registry/registry.h"

namespace plat::com {

namespace {

using plat::reg::Hive;
using plat::reg::Key;

std::string ClassKeyPath(const ClassRecord& cls) { return "CLSID\\" + GuidToString(cls.clsid); }

}  // namespace

LONG RegisterClassRecords(const ClassRecord& cls, const std::string& programPath) {
  LONG rc = UnregisterClassRecords(cls);
  if (rc != ERROR_SUCCESS) return rc;
  const std::string clsid = GuidToString(cls.clsid);
  const std::string key = ClassKeyPath(cls);
  // Each key with its default value (none when empty).
  std::vector<std::pair<std::string, std::string>> keys = {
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
  if (cls.typeLib) keys.emplace_back(key + "\\TypeLib", GuidToString(*cls.typeLib));
  for (const auto& [path, value] : keys) {
    Key k;
    rc = Key::Create(Hive::ClassesRoot, path, k);
    if (rc == ERROR_SUCCESS && !value.empty()) rc = k.SetString("", value);
    if (rc != ERROR_SUCCESS) return rc;
  }
  Key k;
  rc = Key::Open(Hive::ClassesRoot, key, k);
  if (rc == ERROR_SUCCESS) rc = k.SetString("AppID", GuidToString(cls.appId));
  if (rc == ERROR_SUCCESS) rc = Key::Open(Hive::ClassesRoot, key + "\\LocalServer32", k);
  if (rc == ERROR_SUCCESS) rc = k.SetString("ThreadingModel", "both");
  return rc;
}

LONG UnregisterClassRecords(const ClassRecord& cls) {
  for (const std::string& path : {ClassKeyPath(cls), cls.progId, cls.independentProgId}) {
    if (path.empty()) continue;
    const LONG rc = Key::DeleteTree(Hive::ClassesRoot, path);
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return rc;
  }
  return ERROR_SUCCESS;
}

}  // namespace plat::com

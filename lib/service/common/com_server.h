#pragma once
// The protection service's local COM server: the classes it serves and
// their class records.
//
// A served class is described once (ServedClass: CLSID, ProgIDs, display
// name and the factory that makes its objects); the libraries that hold a
// class hand its description to the service's program, whose start-up
// writes the records of every class and serves the class objects, and whose
// stop revokes them and removes the records again, so the classes are
// registered only while the service runs.
//
// Records (under HKEY_CLASSES_ROOT):
//   CLSID\{clsid}               default: display name; "AppID" = the
//                               application; sub-keys ProgID,
//                               VersionIndependentProgID, Programmable,
//                               LocalServer32 (the program, ThreadingModel
//                               "both")
//   <ProgID>, <independent ProgID>  default: display name; CLSID; CurVer
//
// ComServer is used by the service's main thread only (start-up, stop).
#include <memory>
#include <string>
#include <vector>

#include "platform/com/guid.h"
#include "platform/com/server.h"

namespace velmoran::service {

struct ServedClass {
  plat::com::CLSID clsid;
  std::string progId;             // "NVAVMSED.FMailboxStorage.1"
  std::string independentProgId;  // "NVAVMSED.FMailboxStorage"
  std::string displayName;        // "FMailboxStorage Class"
  plat::com::ClassFactory factory;
};

// The classes a library serves in the protection service.
using ServedClasses = std::vector<ServedClass>;

// Writes (replacing) a class's records with `programPath` as its server and
// `appId` as its application; ERROR_SUCCESS or the registry error.
LONG RegisterServedClass(const ServedClass& cls, const plat::com::GUID& appId, const std::string& programPath);
LONG UnregisterServedClass(const ServedClass& cls);

class ComServer {
 public:
  ComServer(const plat::com::GUID& appId, ServedClasses classes) : m_appId(appId), m_classes(std::move(classes)) {}
  ~ComServer() { Revoke(); }
  ComServer(const ComServer&) = delete;
  ComServer& operator=(const ComServer&) = delete;

  // The records of every class; the first registry error.
  LONG RegisterRecords(const std::string& programPath);
  // Serves every class object; on a failure those already served are
  // revoked and the failure returned.
  HRESULT RegisterClassObjects();
  // Stops serving (calls in progress finish first).
  void Revoke();
  // Removes the records of every class.
  void UnregisterRecords();

 private:
  plat::com::GUID m_appId;
  ServedClasses m_classes;
  std::vector<std::unique_ptr<plat::com::ClassServer>> m_servers;
};

}  // namespace velmoran::service

#pragma once
// A local server's class records under HKEY_CLASSES_ROOT, as a server
// writes them when it registers and removes them when it unregisters: the
// CLSID key (display name, ProgID, VersionIndependentProgID, Programmable,
// LocalServer32 with the server's program and ThreadingModel "both", AppID,
// TypeLib when one is named) and the two ProgID keys (name, CLSID, CurVer).
// Registering replaces whatever records the class had. Not thread-safe
// against another writer of the same class.
#include <optional>
#include <string>

#include "platform/com/guid.h"
#include "platform/types.h"

namespace plat::com {

struct ClassRecord {
  CLSID clsid;
  std::string progId;             // "NVAVMSED.FMailboxStorage.1"
  std::string independentProgId;  // "NVAVMSED.FMailboxStorage"
  std::string displayName;        // "FMailboxStorage Class"
  GUID appId;
  std::optional<GUID> typeLib;
};

// ERROR_SUCCESS or the first registry error.
LONG RegisterClassRecords(const ClassRecord& cls, const std::string& programPath);
// Removes the three keys (those missing are no error).
LONG UnregisterClassRecords(const ClassRecord& cls);

}  // namespace plat::com

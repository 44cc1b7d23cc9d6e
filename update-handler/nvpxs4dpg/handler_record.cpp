#include "update-handler/nvpxs4dpg/handler_record.h"

#include "foundation/trace/trace.h"
#include "platform/timers/clock.h"

namespace nvpxs4dpg {
namespace {

constexpr const char* kModule = "nvpxs4dpg";
using plat::reg::Hive;
using plat::reg::Key;

}  // namespace

void UpdatePackageInfoAtRegistry(const Key& key, int32_t version, DWORD attempt) {
  NVTRACE(kModule, TRACE_INFO, 1, "package ver = %d, attemptNumber = %d\n", version, static_cast<int>(attempt));
  key.SetDword("PackageVer", static_cast<DWORD>(version));
  key.SetDword("InstallAttempt", attempt);
}

// A version is tried at most kMaxInstallAttempts times: the run after the
// last attempt refuses it and clears the record, so the run after that
// counts from 1 again. Whatever cannot be read counts as a first attempt.
bool ShouldInstallPackage(int32_t version) {
  Key key;
  if (Key::Open(Hive::LocalMachine, kPackageKey, key) != ERROR_SUCCESS) {
    const LONG rc = Key::Create(Hive::LocalMachine, kPackageKey, key);
    if (rc != ERROR_SUCCESS) {
      NVTRACE(kModule, TRACE_ERROR, 1, "Can't create registry key for Inst Package results. Error: %d\n",
              static_cast<int>(rc));
      return true;
    }
    NVTRACE(kModule, TRACE_INFO, 1, "Registry key for Inst Package successfully created.\n");
    UpdatePackageInfoAtRegistry(key, version, 1);
    return true;
  }
  bool install = true;
  int32_t storedVersion = version;
  DWORD attempt = 1;
  DWORD stored = 0;
  if (LONG rc = key.GetDword("PackageVer", stored); rc != ERROR_SUCCESS) {
    NVTRACE(kModule, TRACE_ERROR, 1, "Can't get installed package version from registry. Error: %d\n",
            static_cast<int>(rc));
  } else if (static_cast<int32_t>(stored) != version) {
    NVTRACE(kModule, TRACE_INFO, 1, "Comparing packages versions. Installed: %d - Installing: %d\n",
            static_cast<int32_t>(stored), version);
  } else {
    DWORD count = 0;
    if (LONG rc2 = key.GetDword("InstallAttempt", count); rc2 != ERROR_SUCCESS) {
      NVTRACE(kModule, TRACE_ERROR, 1, "Can't get installed package attempts to install from registry. Error: %d\n",
              static_cast<int>(rc2));
    } else if (count >= kMaxInstallAttempts) {
      NVTRACE(kModule, TRACE_ERROR, 1, "Attempts to install package exceed the limit!\n");
      install = false;
      storedVersion = 0;
      attempt = 0;
    } else {
      NVTRACE(kModule, TRACE_INFO, 1, "Attempts to install package: %d\n", static_cast<int>(count));
      attempt = count + 1;
    }
  }
  UpdatePackageInfoAtRegistry(key, storedVersion, attempt);
  return install;
}

namespace {

// The handler's record key, made when missing; its failure traced.
bool OpenPackageKeyForWriting(Key& key) {
  const LONG rc = Key::Create(Hive::LocalMachine, kPackageKey, key);
  if (rc != ERROR_SUCCESS)
    NVTRACE(kModule, TRACE_ERROR, 1, "Error: Couldn't open registry key for Inst Package. Error: %d\n",
            static_cast<int>(rc));
  return rc == ERROR_SUCCESS;
}

}  // namespace

void UpdateInstallationState(DWORD state) {
  Key key;
  if (!OpenPackageKeyForWriting(key)) return;
  LONG rc;
  if ((rc = key.SetDword("InstallationState", state)) != ERROR_SUCCESS)
    NVTRACE(kModule, TRACE_ERROR, 1, "Error: Couldn't update Installation state for process. Error: %d\n",
            static_cast<int>(rc));
}

void ResetPackageInfo(int32_t version, DWORD attempt) {
  Key key;
  if (Key::Create(Hive::LocalMachine, kPackageKey, key) == ERROR_SUCCESS)
    UpdatePackageInfoAtRegistry(key, version, attempt);
}

DWORD ReadInstallAttempt() {
  Key key;
  DWORD attempt = 0;
  if (Key::Open(Hive::LocalMachine, kPackageKey, key) != ERROR_SUCCESS ||
      key.GetDword("InstallAttempt", attempt) != ERROR_SUCCESS)
    return 0;
  return attempt;
}

int64_t ReadInstalledVersion() {
  Key key;
  if (Key::Open(Hive::LocalMachine, kPackageKey, key) != ERROR_SUCCESS) return 0;
  DWORD version = 0;
  const LONG rc = key.GetDword("InstalledVersion", version);
  if (rc == ERROR_FILE_NOT_FOUND) return 0;
  if (rc != ERROR_SUCCESS || version > static_cast<DWORD>(INT32_MAX)) {
    NVTRACE(kModule, TRACE_ERROR, 1, "Can't get the installed version from registry. Error: %d\n",
            static_cast<int>(rc));
    return -1;
  }
  return version;
}

void WriteInstalledVersion(int32_t version) {
  Key key;
  if (!OpenPackageKeyForWriting(key)) return;
  if (const LONG rc = key.SetDword("InstalledVersion", static_cast<DWORD>(version)); rc != ERROR_SUCCESS)
    NVTRACE(kModule, TRACE_ERROR, 1, "Error: Couldn't record the installed version %d. Error: %d\n", version,
            static_cast<int>(rc));
}

void SetPathToPackageAtRegistry(const std::string& path) {
  Key key;
  if (!OpenPackageKeyForWriting(key)) return;
  LONG rc;
  if ((rc = key.SetString("PathToInstPackage", path)) != ERROR_SUCCESS)
    NVTRACE(kModule, TRACE_ERROR, 1, "Error: Couldn't update path to inst package. Error: %d\n", static_cast<int>(rc));
}

bool get_agent_install_dir(std::string& dir) {
  Key key;
  if (Key::Open(Hive::LocalMachine, kAgentKey, key) != ERROR_SUCCESS) return false;
  return key.GetString("InstallationDirectory", dir) == ERROR_SUCCESS && dir.size() < kMaxRecordText;
}

bool IsDbUpdateInProgress() {
  NVTRACE(kModule, TRACE_INFO, 1, "IsDbUpdateInProgress()...\n");
  plat::SleepMs(kDbUpdateFirstWaitMs);
  Key key;
  if (Key::Open(Hive::LocalMachine, kResultsKey, key) != ERROR_SUCCESS) return false;
  for (int i = 0; i < kDbUpdateReadings; ++i) {
    DWORD value = 0;
    if (key.GetDword("DbUpdateInProgress", value) == ERROR_SUCCESS && value == 1) return true;
    plat::SleepMs(kDbUpdateReadIntervalMs);
  }
  return false;
}

void ResetInstallResult() {
  Key key;
  if (Key::Open(Hive::LocalMachine, kHandlerKey, key) != ERROR_SUCCESS) return;
  if (key.QueryValue("iupxsresult", nullptr, nullptr) == ERROR_SUCCESS) {
    NVTRACE(kModule, TRACE_INFO, 1, "Reset result of previous iupxsext utility work.\n");
    key.SetDword("iupxsresult", 0);
  }
}

DWORD ReadInstallResult() {
  Key key;
  DWORD result = 0;
  if (Key::Open(Hive::LocalMachine, kHandlerKey, key) != ERROR_SUCCESS ||
      key.GetDword("iupxsresult", result) != ERROR_SUCCESS)
    return 0;
  return result;
}

bool ReadPackageId(std::string& id) {
  Key key;
  LONG rc = Key::Open(Hive::LocalMachine, kPackageKey, key);
  if (rc != ERROR_SUCCESS) {
    NVTRACE(kModule, TRACE_ERROR, 1, "Can't open registry key to get package id. Error: %d\n", static_cast<int>(rc));
    return false;
  }
  if ((rc = key.GetString("PackageID", id)) != ERROR_SUCCESS || id.size() >= kMaxRecordText) {
    NVTRACE(kModule, TRACE_ERROR, 1, "Can't get package id value. Error: %d\n",
            static_cast<int>(rc != ERROR_SUCCESS ? rc : ERROR_MORE_DATA));
    return false;
  }
  return true;
}

}  // namespace nvpxs4dpg

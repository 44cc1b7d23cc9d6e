#include "service/hooks/registration.h"

#include <unistd.h>

#include <mutex>
#include <string>

#include "foundation/crash/crash_handler.h"
#include "foundation/statistics/statistics.h"
#include "foundation/trace/trace.h"
#include "lib/service/common/service_state.h"
#include "lib/service/storage/global_storage.h"
#include "platform/kobj/kobj.h"
#include "platform/modules/module.h"
#include "platform/text.h"

namespace velmoran::hooks {

namespace {

constexpr const char* kRegistrationModule = "";

std::mutex g_directoryLock;
std::string g_moduleDirectory;

// The directory of the running executable with a trailing "/", or empty.
std::string LibraryDirectory() {
  {
    std::lock_guard<std::mutex> lock(g_directoryLock);
    if (!g_moduleDirectory.empty()) return g_moduleDirectory + "/";
  }
  const std::string self = plat::mod::ModuleFileName(nullptr);
  const size_t slash = self.rfind('/');
  if (self.empty() || self[0] != '/' || slash == std::string::npos) return {};
  return self.substr(0, slash + 1);
}

// The loader's failure as an HRESULT: a missing file is "module not found",
// anything else (a file that is not a library) a failed load.
HRESULT LoadFailure(const std::string& path) {
  return access(path.c_str(), F_OK) != 0 ? kModuleNotFound : E_FAIL;
}

// One wrapper: its name on entry, the outcome after the call.
HRESULT Wrapper(const char* name, const char* library, const char* exportName, bool registering) {
  NVTRACE(kRegistrationModule, TRACE_INFO, 1, "%s()\n", name);
  const HRESULT hr = CallDllRegistrationExport(library, exportName);
  if (SUCCEEDED(hr))
    NVTRACE(kRegistrationModule, TRACE_INFO, 1, registering ? "%s library registered\n" : "%s library unregistered\n",
            library);
  else
    NVTRACE(kRegistrationModule, TRACE_ERROR, 1,
            registering ? "Can't register %s library\n" : "Can't unregister %s library\n", library);
  return hr;
}

// Walks one kind of entry and counts those `counts` accepts; the stop
// event is looked at before each entry.
template <typename First, typename Next, typename Counts>
uint32_t CountEntries(HANDLE stop, First first, Next next, Counts counts) {
  uint32_t count = 0;
  uint32_t cursor = 0;
  auto entry = first(&cursor);
  while (entry) {
    if (stop == nullptr || plat::WaitForSingle(stop, 0) != WAIT_TIMEOUT) break;
    if (counts(*entry.get())) ++count;
    entry = next(&cursor);
  }
  return count;
}

}  // namespace

bool IsSystemMailboxName(std::string_view name) {
  const std::string_view prefix = kSystemMailboxPrefix;
  return name.size() >= prefix.size() && plat::IEquals(name.substr(0, prefix.size()), prefix);
}

HRESULT CallDllRegistrationExport(const char* library, const char* exportName) {
  if (library == nullptr || exportName == nullptr) return E_INVALIDARG;
  return NvGuardedCall([&]() -> HRESULT {
    const std::string directory = LibraryDirectory();
    if (directory.empty()) {
      NVTRACE(kRegistrationModule, TRACE_ERROR, 1, "The program's directory is unknown: %s not loaded\n", library);
      return kModuleNotFound;
    }
    const std::string path = directory + library;
    plat::mod::HMODULE module = plat::mod::LoadLibraryPath(path);
    if (module == nullptr) {
      NVTRACE(kRegistrationModule, TRACE_ERROR, 1, "%s: %s\n", path.c_str(), plat::mod::LastLoadError().c_str());
      return LoadFailure(path);
    }
    HRESULT hr = kExportNotFound;
    using Export = HRESULT (*)();
    if (auto call = reinterpret_cast<Export>(plat::mod::GetProcAddress(module, exportName))) hr = call();
    plat::mod::FreeLibrary(module);
    return hr;
  });
}

HRESULT RegisterAVAPIDll() { return Wrapper("RegisterAVAPIDll", kStoreScannerLibrary, kRegisterExport, true); }
HRESULT UnregisterAVAPIDll() { return Wrapper("UnregisterAVAPIDll", kStoreScannerLibrary, kUnregisterExport, false); }
HRESULT RegisterSmtpHookLibrary() {
  return Wrapper("RegisterSmtpHookLibrary", kSmtpSinkLibrary, kRegisterExport, true);
}
HRESULT UnregisterSmtpHookLibrary() {
  return Wrapper("UnregisterSmtpHookLibrary", kSmtpSinkLibrary, kUnregisterExport, false);
}

HRESULT RegisterMBStorageHooks(HANDLE stop) {
  NVTRACE(kRegistrationModule, TRACE_INFO, 3, "RegisterMBStorageHooks()\n");
  return NvGuardedCall([&]() -> HRESULT {
    storage::GlobalStorageRef store;
    if (!store) return S_OK;
    const uint32_t count = CountEntries(
        stop, [&](uint32_t* id) { return store->GetFirstMailbox(id); },
        [&](uint32_t* id) { return store->GetNextMailbox(id); },
        [](const storage::FMailboxEntry& e) { return !IsSystemMailboxName(e.getDisplayName()); });
    if (g_theStatistics != nullptr) g_theStatistics->setProtectedMailboxes(count);
    NVTRACE(kRegistrationModule, TRACE_INFO, 1, "Protected mailboxes %ld\n", static_cast<long>(count));
    return S_OK;
  });
}

HRESULT RegisterPFStorageHooks(HANDLE stop) {
  NVTRACE(kRegistrationModule, TRACE_INFO, 3, "RegisterPFStorageHooks()\n");
  return NvGuardedCall([&]() -> HRESULT {
    storage::GlobalStorageRef store;
    if (!store) return S_OK;
    const uint32_t count = CountEntries(
        stop, [&](uint32_t* id) { return store->GetFirstPubFolder(id); },
        [&](uint32_t* id) { return store->GetNextPubFolder(id); },
        [](const storage::FPubFolderEntry&) { return true; });
    if (g_theStatistics != nullptr) g_theStatistics->setProtectedPubFolders(count);
    NVTRACE(kRegistrationModule, TRACE_INFO, 1, "Protected public folders %ld\n", static_cast<long>(count));
    return S_OK;
  });
}

DWORD WebStorageHookManagerThread(SafeThreadStartInfo* info) {
  uint32_t lastMailboxPolls = 0, lastFolderPolls = 0;
  DWORD waitMs = kStorageCountFirstWaitMs;
  for (;;) {
    const HANDLE serviceStop = g_hServStopEvent.load();
    if (serviceStop == nullptr || plat::WaitForSingle(serviceStop, 0) != WAIT_TIMEOUT) return 0;
    const HANDLE events[] = {info->hStopEvent, serviceStop};
    if (plat::WaitForMultiple(2, events, false, waitMs) != WAIT_TIMEOUT) return 0;
    {
      storage::GlobalStorageRef store;
      if (store) {
        if (const uint32_t polls = store->GetMailboxPollingIterations(); polls != lastMailboxPolls) {
          RegisterMBStorageHooks(serviceStop);
          lastMailboxPolls = polls;
        }
        if (const uint32_t polls = store->GetPubFolderPollingIterations(); polls != lastFolderPolls) {
          RegisterPFStorageHooks(serviceStop);
          lastFolderPolls = polls;
        }
      }
    }
    waitMs = kStorageCountWaitMs;
  }
}

namespace test {
void SetModuleDirectory(std::string directory) {
  std::lock_guard<std::mutex> lock(g_directoryLock);
  g_moduleDirectory = std::move(directory);
}
}  // namespace test

}  // namespace velmoran::hooks

#include "setup/nvagmsei/uninstall.h"

#include <strings.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/policy/product_oids.h"
#include "foundation/trace/trace.h"
#include "platform/paths.h"
#include "platform/registry/registry.h"
#include "platform/timers/clock.h"
#include "setup/accounts/service_account.h"
#include "setup/common/helpers.h"
#include "setup/common/protocol.h"
#include "setup/nvagmsei/agent_setup.h"
#include "setup/nvagmsei/cluster_resource.h"
#include "setup/nvagmsei/install_exports.h"
#include "setup/nvagmsei/service_steps.h"
#include "setup/nvagmsei/store_registration.h"
#include "standins/dialogs/dialogs.h"
#include "standins/language/nvld.h"
#include "standins/setup-engine/nvisu/nvisu.h"

namespace velmoran::setup {

namespace reg = plat::reg;

namespace {

#define UNINSTALL_TRACE(...) NVTRACE(kTraceModule, TRACE_INFO, 1, __VA_ARGS__)
#define UNINSTALL_ERROR(...) NVTRACE(kTraceModule, TRACE_ERROR, 1, __VA_ARGS__)

constexpr unsigned kIconQuestion = 0x20;
constexpr int kProcessRunning = 1;
constexpr int kSearchFailed = 0;

struct UninstallState {
  NVLD_HANDLE language = 0;
  std::string languageFile;
  int agentState = 0;
} g_uninstall;

std::string ProductName() {
  char name[kMaxPath] = {};
  if (GetDisplayName(kUninstallEntryName, name, sizeof name) == 1 && name[0] != '\0') return name;
  UNINSTALL_TRACE("Cannot get the product name. Use internal name: %s\n", kUninstallEntryName);
  return kUninstallEntryName;
}

int Show(uint32_t id, unsigned style, const std::string& caption, const char* insert = nullptr) {
  const char* args[] = {insert};
  return report_msg_box(id, g_uninstall.language, caption.c_str(), nullptr, style, insert != nullptr ? 1 : 0, args);
}

std::string DirectoryOf(const std::string& path) {
  size_t cut = path.find_last_of('\\');
  if (cut == std::string::npos) cut = path.find_last_of('/');
  return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

bool UninstallExists(const std::string& path) {
  struct stat st {};
  return stat(plat::MapPath(path).c_str(), &st) == 0;
}

// Asks until the process has ended (OK) or the administrator cancels.
bool WaitForProcessEnd(const char* name, const std::string& dir, uint32_t searchFailed, uint32_t running,
                       const std::string& caption) {
  for (;;) {
    int r = SearchProcess(name, dir.c_str());
    if (r == kSearchFailed) {
      Show(searchFailed, dlg::MB_OK, caption);
      return false;
    }
    if (r != kProcessRunning) return true;
    if (Show(running, dlg::MB_OKCANCEL | kIconQuestion, caption) == dlg::IDCANCEL) {
      Show(kMsgUninstallCancelled, dlg::MB_OK, caption);
      return false;
    }
  }
}

bool get_policy_string(ZovConnection given, const char* oid, char* buffer, uint32_t size) {
  ZovConnection connection = given;
  if (connection == nullptr && ZovInitialize(&connection, nullptr) != 0) return false;
  ZbPolicyVar var = nullptr;
  int32_t rc = ZbpCreatePolicyVar(&var);
  if (rc == 0) rc = ZbpSetOID(var, oid);
  if (rc == 0) rc = ZovGetPolicy(connection, var);
  if (rc == 0) rc = ZbpGetStringA(var, buffer, size);
  if (var != nullptr) ZbpClose(var);
  if (given == nullptr) ZovUninitialize(connection);
  if (rc != 0) {
    UNINSTALL_ERROR("Reading %s failed: %d\n", oid, static_cast<int>(rc));
    return false;
  }
  UNINSTALL_TRACE("String: %s\n", buffer);
  return true;
}

// `path` is `directory` or lies below it (without regard to case).
bool NamesFolder(const char* path, const char* directory) {
  size_t n = strlen(directory);
  while (n > 0 && (directory[n - 1] == '\\' || directory[n - 1] == '/')) --n;
  if (n == 0 || strncasecmp(path, directory, n) != 0) return false;
  return path[n] == '\0' || path[n] == '\\' || path[n] == '/';
}

// Starts the management agent again, once its stop has completed (a start
// while it is still stopping would be refused).
void StartAgentIfStopped(int state) {
  if (state == kProcessRunning && StartServiceIfInstalled(kAgentServiceName) != kServiceDone)
    UNINSTALL_ERROR("Failed to start NVMA\n");
}

}  // namespace

uint32_t LoadResources(const char* rollbackFile) {
  char language[kMaxPath] = {}, library[kMaxPath] = {};
  if (NVISU_OpenRollBackLog(rollbackFile) == 0) {
    NVISU_GetCustomUnInstallString("UninstallLanguage", language, sizeof language);
    NVISU_GetCustomUnInstallString("UninstallLangDll", library, sizeof library);
    NVISU_CloseRollBackLog();
  }
  std::string name = library[0] != '\0' ? library : kLanguageModule;
  std::string lang = language[0] != '\0' ? language : "eng";
  // The library is loaded where the uninstaller keeps it: that folder is
  // the set-up's own, a shared temporary folder is not.
  const std::string dir = DirectoryOf(rollbackFile != nullptr ? rollbackFile : "");
  if (dir.size() + name.size() + 1 + lang.size() >= kMaxPath + 1) return 0;
  for (const std::string& l : {lang, std::string("eng")}) {
    std::string file = plat::MapPath(dir + name + "." + l).string();
    NVLD_HANDLE handle = 0;
    if (NVLD_LoadLanguageFile(file.c_str(), &handle) == NVLD_OK) {
      g_uninstall.language = handle;
      g_uninstall.languageFile = file;
      return handle;
    }
    UNINSTALL_ERROR("Error during load library [%d]\n", 2);
    if (strcasecmp(l.c_str(), "eng") == 0) break;
  }
  return 0;
}

const std::string& LoadedLanguageFile() { return g_uninstall.languageFile; }

int32_t PreUnInstall(void* window, const char* rollbackFile) {
  NVISU_DelayLoadInitialize();
  const std::string caption = ProductName();
  if (LoadResources(rollbackFile) == 0) UNINSTALL_TRACE("Cannot load resource file!\n");
  int32_t rights = 0;
  if (NVISU_HaveInstallServiceRights(0, &rights) != 0 || rights == 0) {
    Show(kMsgNoRights, dlg::MB_OK, caption);
    return -1;
  }
  UNINSTALL_TRACE("UnregisterClusterResource()\n");
  UNINSTALL_TRACE("Nvavag4mseRegister Returned : 0x%08X\n", static_cast<unsigned>(Nvavag4mseRegister(0, 0)));
  const std::string dir = DirectoryOf(rollbackFile != nullptr ? rollbackFile : "");
  if (UninstallExists(dir + kProcessLibrary)) {
    if (!WaitForProcessEnd(kConsoleProcess, dir, kMsgConsoleSearch, kMsgConsoleRunning, caption)) return -1;
    if (!WaitForProcessEnd(kEventViewerProcess, dir, kMsgEventViewerSearch, kMsgEventViewerRunning, caption))
      return -1;
  }
  NVISU_ShowProgressDialog(window, caption.c_str(), kStoppingServiceText);
  int stopped = StopServiceIfRunning(kProtectionServiceName);
  plat::SleepMs(kStopSettleMs);
  NVISU_HideProgressDialog();
  if (stopped == kServiceUnreadable || stopped == kServiceNotReached) {
    Show(kMsgServiceNotStopped, dlg::MB_OK, caption, kProtectionServiceDisplayName);
    return 1;
  }
  return 0;
}

int32_t UnInstall(void* window, const char* rollbackFile) {
  const std::string dir = DirectoryOf(rollbackFile != nullptr ? rollbackFile : "");
  g_uninstall.agentState = SearchProcess(kAgentProcessName, dir.c_str());
  if (g_uninstall.agentState == kProcessRunning && NVISU_StopNVMA() != 0) UNINSTALL_ERROR("Failed to stop NVMA\n");
  const std::string caption = ProductName();
  bool opened = NVISU_OpenRollBackLog(rollbackFile) == 0;
  if (!opened) {
    UNINSTALL_ERROR("Open rollback fail, log=[%s]\n", rollbackFile);
    Show(kMsgRollbackOpen, dlg::MB_OK, caption);
  } else {
    ReleaseVirusScanningDll(window);
    if (window != nullptr) NVISU_ShowProgressDialog(window, caption.c_str(), kRemovingTransportAgentText);
    bool removed = RunTransportAgentScript(nullptr, true, false, true);
    if (window != nullptr) NVISU_HideProgressDialog();
    if (!removed) {
      // The failure ending: the log is closed and the agent runs again.
      UNINSTALL_ERROR("Cannot Unregister the Transport Agent.\n");
      SetLastErrorText(strdup(kTransportAgentUnregisterFailed), Allocation::Malloc);
      NVISU_CloseRollBackLog();
      StartAgentIfStopped(g_uninstall.agentState);
      return NVWSSAPI_FAILED;
    }
    struct Kind {
      int32_t kind;
      uint32_t message;
      const char* trace;
    } kinds[] = {{NVISU_UNINSTALL_SERVICE, kMsgRollbackServices, "Uninstall services.\n"},
                 {NVISU_UNINSTALL_REGISTRY, kMsgRollbackRegistry, "Uninstall registry.\n"},
                 {NVISU_UNINSTALL_FILES, kMsgRollbackFiles, "Uninstall files.\n"}};
    bool replayed = true;
    for (const Kind& k : kinds) {
      UNINSTALL_TRACE("%s", k.trace);
      if (NVISU_PerformUnInstall(k.kind) != 0) {
        Show(k.message, dlg::MB_OK, caption);
        replayed = false;
        break;
      }
    }
    if (replayed) {
      if (NVISU_CloseRollBackLog() == 0) {
        UNINSTALL_TRACE("Rollback file closed\n");
        return NVWSSAPI_OK;
      }
      Show(kMsgRollbackClose, dlg::MB_OK, caption);
    }
  }
  StartAgentIfStopped(g_uninstall.agentState);
  return NVWSSAPI_FAILED;
}

void cleanNVAVexclusionList(ZovConnection connection, const char* directory, const char* tableOid, uint32_t column) {
  ZbPolicyVar table = nullptr;
  for (int attempt = 0; attempt < kExclusionAttempts; ++attempt) {
    if (table != nullptr) ZbpClose(table);
    table = nullptr;
    uint32_t rows = 0, columns = 0;
    if (ZbpCreatePolicyTable(&table) != 0 || ZbpSetOID(table, tableOid) != 0 || ZovGetPolicy(connection, table) != 0 ||
        ZbpGetTableDimensions(table, &rows, &columns) != 0)
      continue;
    bool failed = false;
    for (uint32_t row = 0; row < rows; ++row) {
      char cell[kMaxPath] = {};
      if (ZbpGetCellStringA(table, row, column, cell, sizeof cell) != 0) {
        failed = true;
        continue;
      }
      if (!NamesFolder(cell, directory)) continue;
      if (ZbpRemoveRow(table, row) != 0 || ZovSetPolicy(connection, table, 0) != 0) {
        failed = true;
        continue;
      }
      UNINSTALL_TRACE("Exclusion [%s] removed from %s\n", cell, tableOid);
      break;
    }
    if (!failed) break;
  }
  if (table != nullptr) ZbpClose(table);
}

namespace {

// Takes the product's working and quarantine folders out of the file-level
// anti-virus product's exclusion tables.
void CleanExclusions() {
  reg::Key key;
  std::string nvav;
  if (reg::Key::Open(reg::Hive::LocalMachine, kNvavKey, key) != ERROR_SUCCESS) {
    UNINSTALL_TRACE("Failed to open NVAV registry key \n");
    return;
  }
  if (key.GetString("Path", nvav) != ERROR_SUCCESS || !UninstallExists(nvav)) {
    UNINSTALL_TRACE("Path to the NVAV is not found\n");
    return;
  }
  ZovConnection connection = nullptr;
  if (ZovInitialize(&connection, nullptr) != 0) {
    UNINSTALL_TRACE("ZovInitialize() failed\n");
    return;
  }
  char work[kMaxPath] = {}, quarantine[kMaxPath] = {};
  if (get_policy_string(connection, oid::kSCIPWorkingDirectory, work, sizeof work) &&
      get_policy_string(connection, oid::kQuarantineStoragePath, quarantine, sizeof quarantine)) {
    for (const char* folder : {work, quarantine})
      for (const char* table : {oid::kFileAvExclusionsTable, oid::kFileAvServerExclusionsTable})
        cleanNVAVexclusionList(connection, folder, table, 0);
  }
  ZovUninitialize(connection);
}

}  // namespace

int32_t PostUnInstall(void*, const char* rollbackFile) {
  const std::string dir = DirectoryOf(rollbackFile != nullptr ? rollbackFile : "");
  int agent = SearchProcess(kAgentProcessName, dir.c_str());
  if (agent == kProcessRunning) NVISU_StopNVMA();
  const std::string caption = ProductName();
  if (RemoveUninstallEntry(kUninstallEntryName) != 0) Show(kMsgEntryNotRemoved, dlg::MB_OK, caption);
  std::remove(plat::MapPath(rollbackFile != nullptr ? rollbackFile : "").c_str());
  if (g_uninstall.language != 0) {
    NVLD_UnregisterLanguageHandle(g_uninstall.language);
    g_uninstall.language = 0;
    std::remove(g_uninstall.languageFile.c_str());
    g_uninstall.languageFile.clear();
  }
  StartAgentIfStopped(g_uninstall.agentState == kProcessRunning ? g_uninstall.agentState : agent);
  // The exclusion tables are the running agent's policy: they are cleaned
  // once it runs again.
  CleanExclusions();
  return NVWSSAPI_OK;
}

}  // namespace velmoran::setup

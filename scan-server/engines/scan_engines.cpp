#include "scan-server/engines/scan_engines.h"

#include <strings.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "foundation/trace/trace.h"
#include "scan-server/engines/engine_files.h"
#include "scan-server/engines/engine_settings.h"
#include "scan-server/protocol/alert_catalogue.h"
#include "scan-server/engines/scan_module.h"
#include "scan-server/protocol/scip_messages.h"
#include "scan-server/scan/scan_request.h"

namespace nvavsd {
using namespace scip;
namespace {

constexpr const char* kModule = "filescan";

bool StartsWithDisallowed(const std::string& alert) { return strncasecmp(alert.c_str(), "Disallowed file", 15) == 0; }

void ScanEvent() {
  EngineHooks hooks = GetEngineHooks();
  if (hooks.scanEvent) hooks.scanEvent();
}

// Releases an engine file record on every way out.
class CachedFileGuard {
 public:
  explicit CachedFileGuard(emx_file_t* r) : m_r(r) {}
  ~CachedFileGuard() {
    if (m_r) emx_release_cached_file(m_r);
  }
  CachedFileGuard(const CachedFileGuard&) = delete;
  CachedFileGuard& operator=(const CachedFileGuard&) = delete;

 private:
  emx_file_t* m_r;
};

}  // namespace

bool scan_with_scanners(FScanRequest* request, const char* name, uint16_t cleaning, int32_t parent) {
  if (!request || !name) return false;
  std::string realName = name;
  if (emx_file_t* rec = FindCachedFile(name)) realName = rec->name;
  const std::string& top = request->objectName();
  const bool isTop = realName == top;
  const int32_t action = GetEngineSettings().actionOnEngineMalfunction;
  int passes = 0;
  bool rescanning = false;
  bool anyWorking = false;  // an engine that could have scanned the object
  bool anyCalled = false;
  bool anySucceeded = false;

  std::vector<FScanModule*> modules;
  for (auto& m : g_theScanners.modules()) modules.push_back(m.get());
  for (size_t i = 0; i < modules.size(); ++i) {
    FScanModule& m = *modules[i];
    const uint32_t st = m.status();
    const std::string display = m.displayName();
    if (st == kEngineStatusDisabled) {
      NVTRACE(kModule, TRACE_INFO, 4, "Engine with id=%lu is disabled, omit calling it...",
              static_cast<unsigned long>(m.engineId()));
      continue;
    }
    if (st == kEngineStatusMalfunction) {
      NVTRACE(kModule, TRACE_WARNING, 2, "Engine with id=%lu seems to malfunction",
              static_cast<unsigned long>(m.engineId()));
      if (action == 0) {
        request->setResult(NVAVS_SRC_FAILED);
        request->setAlert("One of scan engines malfunctions");
        return false;
      }
      NVTRACE(kModule, TRACE_INFO, 4, "Skip malfunction engine");
      continue;
    }
    if (m.engineId() == kEngineIdDuovex && !request->options().virusHeuristics() &&
        !request->options().virusSandbox()) {
      NVTRACE(kModule, TRACE_INFO, 4, "DUOVEX: Virus Heuristics and Sandbox are switched OFF");
      continue;
    }
    anyWorking = true;
    if (!m.shouldFileBeScanned(top)) {
      NVTRACE(kModule, TRACE_INFO, 4, "Omit scanning the whole file (filename=%s) by %s as excluded by policy.",
              top.c_str(), display.c_str());
      continue;
    }
    if (!isTop && !m.shouldFileBeScanned(realName)) {
      NVTRACE(kModule, TRACE_INFO, 4, "Omit scanning %s by %s as excluded by policy", realName.c_str(),
              display.c_str());
      continue;
    }
    NVTRACE(kModule, TRACE_INFO, 4, "Scanning '%s' with %s(%d)...", realName.c_str(), display.c_str(),
            static_cast<int>(m.engineId()));
    theFileFramework().clearError();
    anyCalled = true;
    if (!m.scanFile(name, parent, request, cleaning, nullptr)) {
      if (request->dropped()) {
        NVTRACE(kModule, TRACE_INFO, 3, "The request is being dropped -> don't send alert");
        return false;
      }
      if (request->result() == NVAVS_SRC_TIMEOUT) {
        NVTRACE(kModule, TRACE_ERROR, 1, "Time out error");
        request->setErrorText("Scan timeout");
        return false;
      }
      if (request->errorText().empty()) {
        IFileFramework& fm = theFileFramework();
        char buf[2048];
        if (fm.lastError() != 0) {
          std::snprintf(buf, sizeof(buf), "File '%s' cannot be processed due to error: %s. Extended error code: %lu.",
                        top.c_str(), FmFormatError(fm.lastError()).c_str(),
                        static_cast<unsigned long>(fm.extendedError()));
        } else if (!isTop) {
          std::snprintf(buf, sizeof(buf), "%s failed to scan '%s' embedded in '%s'.", display.c_str(),
                        realName.c_str(), top.c_str());
        } else {
          std::snprintf(buf, sizeof(buf), "%s failed to scan '%s'.", display.c_str(), realName.c_str());
        }
        request->setErrorText(buf);
      }
      request->setResult(NVAVS_SRC_FAILED);
      return false;
    }
    NVTRACE(kModule, TRACE_INFO, 4, "Scanning succeed");
    anySucceeded = true;
    if (request->result() == kScanResultNotSet) request->setResult(NVAVS_SRC_CLEAN);
    EngineHooks hooks = GetEngineHooks();
    if (hooks.engineScanned) hooks.engineScanned(m.engineId());
    const uint32_t result = request->result();
    NVTRACE(kModule, TRACE_INFO, 4, "Scan result after processing: 0x%lX", static_cast<unsigned long>(result));
    if ((result == NVAVS_SRC_GREYWARE && request->options().continueIfGreyware()) ||
        (result == NVAVS_SRC_SUSPECTED && StartsWithDisallowed(request->alertText())))
      continue;
    if (!cleaning) {
      if (result == NVAVS_SRC_CLEAN) continue;
      ScanEvent();
      return true;
    }
    switch (result) {
      case NVAVS_SRC_CLEAN: break;
      case NVAVS_SRC_INFECTED:
      case NVAVS_SRC_SUSPECTED:
      case NVAVS_SRC_GREYWARE: rescanning = false; break;
      case NVAVS_SRC_DISINFECTED:
        ++passes;
        if (passes <= kCleaningPasses - 1) {
          // Start the list again on the cleaned object; the last pass only looks.
          if (passes == kCleaningPasses - 1) cleaning = 0;
          request->setResult(kScanResultNotSet);
          rescanning = true;
          i = static_cast<size_t>(-1);  // the loop's increment moves to the first engine
          break;
        }
        NVTRACE(kModule, TRACE_WARNING, 2, "endless loop fix...");
        request->setResult(NVAVS_SRC_INFECTED);
        rescanning = false;
        break;
      case NVAVS_SRC_FAILED:
      case NVAVS_SRC_TIMEOUT: return false;
      default:
        NVTRACE(kModule, TRACE_ERROR, 1, "Unexpectable scan result: 0x%lX", static_cast<unsigned long>(result));
        return false;
    }
  }

  if (!anyCalled) {
    if (!anyWorking) {
      // Nothing could look at the object: that is no verdict at all.
      request->setAlert("No scanning engines available");
      if (request->result() == kScanResultNotSet) request->setResult(NVAVS_SRC_FAILED);
      return false;
    }
    // Every working engine excluded it by extension.
    if (isTop) {
      request->setAlert("No scanning required. Safe file type");
      if (request->result() == kScanResultNotSet) request->setResult(NVAVS_SRC_CLEAN);
    }
    return true;
  }
  ScanEvent();
  if (anySucceeded && rescanning) request->setResult(NVAVS_SRC_DISINFECTED);
  return anySucceeded;
}

bool plainScan(uint16_t cleaning, const char* name, FScanRequest* request, int32_t parent, int32_t handle) {
  emx_file_t record;
  char pseudo[64];
  if (!emxfio_init_cached_file(&record, name, handle, cleaning != 0, pseudo, sizeof(pseudo))) {
    if (handle != 0 && handle != -1) theFileFramework().close(handle);
    return scan_with_scanners(request, name, cleaning, parent);
  }
  CachedFileGuard guard(&record);
  return scan_with_scanners(request, pseudo, cleaning, parent);
}

bool checkWhitelist(int32_t parent, const char* name, FScanRequest* request) {
  uint32_t mode = GetEngineSettings().checkFilesInWhiteList;
  if (mode != 1 && !(mode == 2 && parent == 0)) return false;
  for (auto& m : g_theScanners.modules()) {
    if (m->databaseType() != 6 || m->status() != kEngineStatusWorking) continue;
    if (m->isWhitelisted(name, parent, request)) {
      NVTRACE(kModule, TRACE_INFO, 3, "This is a 'whitelisted' object");
      if (request->result() == kScanResultNotSet) request->setResult(NVAVS_SRC_CLEAN);
      return true;
    }
    return false;
  }
  return false;
}

bool scan_plain_object_for_viruses(FScanRequest* request) {
  if (!request) return false;
  if (!request->options().virusCheck()) {
    NVTRACE(kModule, TRACE_INFO, 3, "Virus-check is disabled for this request. Return without service");
    return true;
  }
  const std::string object = request->objectName();
  bool ok = true;
  try {
    if (!checkWhitelist(0, object.c_str(), request) && request->result() != NVAVS_SRC_FAILED) {
      NVTRACE(kModule, TRACE_INFO, 3, "File should be treated as plain.");
      ok = plainScan(request->cleaning() == 1 ? 1 : 0, object.c_str(), request, 0, 0);
    }
  } catch (const std::exception& e) {
    ok = false;
    EngineHooks hooks = GetEngineHooks();
    if (hooks.quarantine) hooks.quarantine(object, "Caused system exception on scanning");
    RaiseEngineAlert(alerts::kException, {"scanning routine on '" + object + "' processing. " + e.what()});
    request->setErrorText("Exception has occurred on scanning '" + object + "'.");
    request->setResult(NVAVS_SRC_FAILED);
    request->setAlert("Scan failed");
  }
  if (request->result() == kScanResultNotSet) {
    request->setResult(NVAVS_SRC_FAILED);
    ok = false;
  }
  request->finishVirusScan();
  return ok;
}

}  // namespace nvavsd

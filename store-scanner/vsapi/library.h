#pragma once
// The real-time store scanner's process-wide life and its entry points:
// load (trace set-up when the host is the Information Store), the lazy
// start of its services under the library lock with at most
// kMaxStartFailures failed tries (each undone at once and written to the
// system log), the stop at the last VirusScanTerm2 or at unload, and the
// decision road of one VirusScanAndClean2 call.
//
// State: the started flag is read without the lock once set; the start,
// the failure count and the singletons are guarded by the library lock;
// g_lInitCounter counts the scan contexts handed out and not yet ended
// (atomic; a refused VirusScanInit2 counts none, and VirusScanTerm2 of a
// null context ends none), so the last VirusScanTerm2 stops the library.
// Each store call
// works on its own stack and reads the settings through their lock.
//
// An infected attachment or OLE object is replaced by a warning
// (replacement.h); a body, or a part whose replacement failed, is emptied
// (a body gets "\r\n \r\n") and answered CLEANED.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "foundation/policy/product_oids.h"
#include "platform/kobj/kobj.h"
#include "platform/modules/module.h"
#include "standins/exchange/infostore/vsapi.h"

class CSettings;
class NVMAProvider;

namespace velmoran::storescan {

class CStatistics;
class EVSI2_ScanReq;

constexpr int kMaxStartFailures = 3;
constexpr const char kDebugKey[] = "SOFTWARE\\Quillet\\Norvane\\Velmoran\\Debug\\NVAVSAPI";
constexpr const char kSourceName[] = "Norvane Velmoran Daemon";
inline constexpr const auto& kSourceOid = oid::kProductArea;
constexpr const char kEventSource[] = "NVAVMSED";
// The text of a cleaned message body.
constexpr const char kCleanedBody[] = "\r\n \r\n";

extern plat::mod::HMODULE g_hModule;
extern std::atomic<int32_t> g_lInitCounter;
extern plat::Handle g_hStopEvent;
extern CSettings* g_theSettings;
extern CStatistics* g_theStatistics;
extern NVMAProvider* g_theNVMAProvider;

// What the store gets in a scan context.
struct ScanContext {
  uint32_t interfaceVersion = 0;
  vsapi::IVirusScanHost* host = nullptr;
  char vendor[16] = {};
  uint32_t version = 0;
};

void ModuleAttach(plat::mod::HMODULE module);
void ModuleDetach();
bool IsStoreProcess();
bool EnsureLibraryStarted();
bool startup();
void cleanup();
void ReportStartupFailure();
std::string StartupFailureText();

HRESULT VirusScanInit2(const char* host, uint32_t interfaceVersion, vsapi::IVirusScanHost* services,
                       uint32_t vendorSize, char* vendor, uint32_t* version, void** context);
HRESULT VirusScanAndClean2(void* context, vsapi::IVirusScanItem* item, uint32_t* result, uint32_t nameSize,
                           char* name);
void VirusScanTerm2(void* context);
uint32_t PXS_Context_Changed(void* unused);

// What the store is told of an infected part after the replacement
// (`replaced`): CLEANED once the content is replaced, or emptied (a new
// empty stream; a body gets kCleanedBody); VIRUS_PRESENT when neither worked.
uint32_t AnswerForInfected(vsapi::IVirusScanItem* item, bool body, bool replaced);

namespace test {
// Makes start-up step `step` fail (0: none).
void FailStartupStep(int step);
// Where failed starts are written instead of the system log.
void SetEventLogWriter(std::function<void(const std::string& source, const std::string& text)> writer);
// Forgets failures (a fresh load).
void ResetLibrary();
bool LibraryStarted();
}  // namespace test

}  // namespace velmoran::storescan

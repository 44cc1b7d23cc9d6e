#pragma once
// The real-time store scanner's process-wide life and its entry points:
// load (trace set-up when the host is the Information Store), the lazy
// start of its services with at most kMaxStartFailures failed tries (each
// undone at once and written to the system log), the stop at the last
// VirusScanTerm2 or at unload, and the decision road of one
// VirusScanAndClean2 call.
//
// The library's one object (Library()) holds the module handle, the start
// time and the parts its start brings up, in this order: the crash handler,
// the stop event, language and texts, the alert channel, the settings store
// and statistics, the agent provider, the statistics handler, the quarantine
// client, the scan client, file-type recognition, and last the stop signal
// (whose stop, the first of a shutdown, sets the stop event so that scans
// still running end). What a part set up is its member, reached through the
// object's accessors (null while the library is not started). The start on
// first use is foundation/program/lazy_start.h: the started flag is read
// without a lock once set; the start, the failure count and the parts are
// guarded by its lock. The scan contexts handed out and not yet ended are
// its uses (a refused VirusScanInit2 keeps none, and VirusScanTerm2 of a
// null context ends none), so the last VirusScanTerm2 stops the library.
// Each store call works on its own stack and takes the settings of its mode
// as one snapshot (mode_settings.h).
//
// An infected attachment or OLE object is replaced by a warning
// (replacement.h); a body, or a part whose replacement failed, is emptied
// (a body gets "\r\n \r\n") and answered CLEANED. A container the store
// hands over whole (container.h) has each file in it scanned under its own
// name and the attachment filters (a text part without a name as a body,
// any other file without a name always); the first file found makes the
// container infected and replaced whole; one past a parse or size limit
// fails the call, so the store does not serve it. So does an attachment
// that holds mails (an opaque S/MIME signature's entity, an mbox's mails):
// their files are scanned after it. The whole message, which the store
// hands over after its parts, is scanned once with the engines' own mail,
// archive and encoding parsing (the whole-mail options the other scanners
// use under their walks), then each other decoding of its parts (what
// lenient readers make of a part the store hands over as it stands,
// mime/decodings.h) as a file: a finding answers VIRUS_PRESENT, so the
// store does not serve it, and a failed scan fails the call.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "foundation/policy/product_oids.h"
#include "foundation/program/lazy_start.h"
#include "platform/kobj/kobj.h"
#include "platform/modules/module.h"
#include "standins/exchange/infostore/vsapi.h"

class CSettings;
class NVMAProvider;

namespace velmoran::storescan {

class CStatistics;
class EVSI2_ScanReq;
class ModeSettingsStore;

constexpr int kMaxStartFailures = 3;
constexpr const char kDebugKey[] = "SOFTWARE\\Quillet\\Norvane\\Velmoran\\Debug\\NVAVSAPI";
constexpr const char kSourceName[] = "Norvane Velmoran Daemon";
inline constexpr const auto& kSourceOid = oid::kProductArea;
constexpr const char kEventSource[] = "NVAVMSED";
// The text of a cleaned message body.
constexpr const char kCleanedBody[] = "\r\n \r\n";

// The library's one object.
class StoreLibrary {
 public:
  StoreLibrary();
  ~StoreLibrary();
  StoreLibrary(const StoreLibrary&) = delete;
  StoreLibrary& operator=(const StoreLibrary&) = delete;

  // Load: the module handle and the start time (seconds of the system time).
  void attach(plat::mod::HMODULE module);
  plat::mod::HMODULE module() const { return m_module; }
  uint32_t startTime() const { return m_startTime; }

  // The lazy start: true when the parts run.
  bool ensureStarted();
  // A scan context holds a use from VirusScanInit2 to VirusScanTerm2 (or
  // the refusal of its VirusScanInit2); the last one's release stops the
  // parts.
  void holdContext();
  void releaseContext();
  int32_t contexts() const;
  // The unload: stops the parts whatever the uses.
  void stop();
  bool started() const;

  // What the start set up.
  CSettings* settings() const;
  // The settings of each scan mode, taken from the settings store at each
  // read; null while not started.
  ModeSettingsStore* modeSettings() const;
  CStatistics* statistics() const;
  NVMAProvider* provider() const;
  plat::Handle stopEvent() const;

  // For the test seams.
  program::LazyStart& lazyStart();

 private:
  struct Parts;
  plat::mod::HMODULE m_module = nullptr;
  uint32_t m_startTime = 0;
  std::unique_ptr<Parts> m_parts;
};

// Made on first use and kept for the life of the process.
StoreLibrary& Library();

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
void ReportStartupFailure();
std::string StartupFailureText();

HRESULT VirusScanInit2(const char* host, uint32_t interfaceVersion, vsapi::IVirusScanHost* services,
                       uint32_t vendorSize, char* vendor, uint32_t* version, void** context);
HRESULT VirusScanAndClean2(void* context, vsapi::IVirusScanItem* item, uint32_t* result, uint32_t nameSize, char* name);
void VirusScanTerm2(void* context);
uint32_t PXS_Context_Changed(void* unused);

// What the store is told of an infected part after the replacement
// (`replaced`): CLEANED once the content is replaced, or emptied (a new
// empty stream; a body gets kCleanedBody); VIRUS_PRESENT when neither worked.
uint32_t AnswerForInfected(vsapi::IVirusScanItem* item, bool body, bool replaced);

namespace test {
// Makes the start of the part named `part` fail (empty: none).
void FailStartupPart(const std::string& part);
// Where failed starts are written instead of the system log.
void SetEventLogWriter(std::function<void(const std::string& source, const std::string& text)> writer);
// Forgets failures (a fresh load).
void ResetLibrary();
bool LibraryStarted();
}  // namespace test

}  // namespace velmoran::storescan

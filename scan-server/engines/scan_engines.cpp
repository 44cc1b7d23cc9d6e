#include "scan-server/engines/scan_engines.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "foundation/trace/trace.h"
#include "lib/scan/protocol/scip_messages.h"
#include "scan-server/engines/engine_files.h"
#include "scan-server/engines/engine_settings.h"
#include "scan-server/engines/file_scan.h"
#include "scan-server/engines/scan_module.h"
#include "scan-server/engines/verdict_cache.h"
#include "scan-server/scan/scan_request.h"

namespace nvavsd {
using namespace scip;
namespace {

constexpr const char* kScanEnginesModule = "filescan";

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

namespace {

// The state of one object's walk over the engine list.
struct EngineLoop {
  FScanRequest& request;
  const char* name;      // the name the engines open (may be a pseudo name)
  uint16_t cleaning;     // 0 on the last pass, which only looks
  int32_t parent;
  std::string realName;  // the object's own name
  std::string top;       // the request's top-level object
  bool isTop;
  int32_t malfunctionAction;
  int passes = 0;
  bool rescanning = false;    // the object was cleaned and scanned again
  bool anyWorking = false;    // an engine that could have scanned the object
  bool anyCalled = false;
  bool anySucceeded = false;
};

// What an engine does for the object: it is asked, passed over, or (a
// malfunctioning engine with "Send Error") fails the whole scan.
enum class EngineUse { Ask, PassOver, FailScan };

// How a step of the walk ends: on to the next engine, the list again from
// the first (the object was cleaned), a verdict, or a failed scan.
enum class Step { Next, NextPass, Verdict, Failed };

// The Duovex engine is asked only with virus heuristics or the sandbox on.
bool DuovexSwitchedOff(FScanRequest& request, const FScanModule& m) {
  return m.engineId() == kEngineIdDuovex && !request.options().get(&ScanOptionValues::virusHeuristics) &&
         !request.options().get(&ScanOptionValues::virusSandbox);
}

// Whether an engine is asked for an object, and if not, why.
enum class Asked { Yes, Disabled, Malfunctioning, SwitchedOff, TopExcluded, NameExcluded };

Asked AskedFor(FScanRequest& request, const FScanModule& m, const std::string& top, const std::string& realName,
               bool isTop) {
  const uint32_t st = m.status();
  if (st == kEngineStatusDisabled) return Asked::Disabled;
  if (st == kEngineStatusMalfunction) return Asked::Malfunctioning;
  if (DuovexSwitchedOff(request, m)) return Asked::SwitchedOff;
  if (!m.shouldFileBeScanned(top)) return Asked::TopExcluded;
  if (!isTop && !m.shouldFileBeScanned(realName)) return Asked::NameExcluded;
  return Asked::Yes;
}

// Why the engine is passed over for this object (traced), if it is.
EngineUse SkipReason(EngineLoop& l, FScanModule& m) {
  switch (AskedFor(l.request, m, l.top, l.realName, l.isTop)) {
    case Asked::Disabled:
      NVTRACE(kScanEnginesModule, TRACE_INFO, 4, "Engine with id=%lu is disabled, omit calling it...",
              static_cast<unsigned long>(m.engineId()));
      return EngineUse::PassOver;
    case Asked::Malfunctioning:
      NVTRACE(kScanEnginesModule, TRACE_WARNING, 2, "Engine with id=%lu seems to malfunction",
              static_cast<unsigned long>(m.engineId()));
      if (l.malfunctionAction == 0) return EngineUse::FailScan;
      NVTRACE(kScanEnginesModule, TRACE_INFO, 4, "Skip malfunction engine");
      return EngineUse::PassOver;
    case Asked::SwitchedOff:
      NVTRACE(kScanEnginesModule, TRACE_INFO, 4, "DUOVEX: Virus Heuristics and Sandbox are switched OFF");
      return EngineUse::PassOver;
    case Asked::TopExcluded:
      l.anyWorking = true;
      NVTRACE(kScanEnginesModule, TRACE_INFO, 4,
              "Omit scanning the whole file (filename=%s) by %s as excluded by policy.", DebugEscaped(l.top).c_str(),
              m.displayName().c_str());
      return EngineUse::PassOver;
    case Asked::NameExcluded:
      l.anyWorking = true;
      NVTRACE(kScanEnginesModule, TRACE_INFO, 4, "Omit scanning %s by %s as excluded by policy",
              DebugEscaped(l.realName).c_str(), m.displayName().c_str());
      return EngineUse::PassOver;
    case Asked::Yes: break;
  }
  l.anyWorking = true;
  return EngineUse::Ask;
}

// The reading of an object for the verdict cache: given whole to the
// engines (`unpacker` 0), or taken out by engine `unpacker` in the scan of
// the current unpacking scope (which that engine reads as well, whatever
// its excluded extensions, while engines that open containers themselves
// leave it to it). False when the cache does not take part: no engine
// would look, an engine promises no content verdicts, or one malfunctions.
bool ReadingOf(FScanRequest& request, const std::string& realName, bool isTop, int32_t unpacker,
               VerdictReading* reading) {
  const CScanOptions& o = request.options();
  if (const EngineUnpackScope* scope = CurrentEngineUnpackScope()) {
    reading->opens =
        (scope->mode().archives ? VerdictReading::kArchives : 0) | (scope->mode().mails ? VerdictReading::kMails : 0);
  }
  // Grayware asked or not: past a finding its levels differ, before one (a
  // clean verdict) they do not.
  reading->greyware = o.greywareCheck() ? 1 : 0;
  reading->acceptableUnpackedSize = o.get(&ScanOptionValues::acceptableUnpackedSize);
  const std::string& top = request.objectName();
  for (auto& owned : g_theScanners.modules()) {
    const FScanModule& m = *owned;
    bool asked;
    if (unpacker != 0 && m.engineId() == unpacker) {
      asked = true;
    } else if (unpacker != 0 && m.opensContainers()) {
      asked = false;
    } else {
      const Asked a = AskedFor(request, m, top, realName, isTop);
      if (a == Asked::Malfunctioning) return false;
      asked = a == Asked::Yes;
    }
    if (!asked) continue;
    if (!m.contentVerdicts() || reading->engineCount == kMaxReadingEngines) return false;
    reading->engines[reading->engineCount++] = m.engineId();
  }
  return reading->engineCount > 0;
}

// The digest of the object an engine record names, read as the engines
// read it (through their file table; the record keeps the handle open for
// them). False when it cannot be read or is too large to be worth it.
bool DigestOfObject(const char* pseudo, int32_t parent, bool readWrite, VerdictDigest* digest) {
  const EMX_FILE_TABLE& t = theEmxFileTable();
  const EMX_HANDLE h = t.pfnOpen(parent, pseudo, readWrite ? EMX_OPEN_READWRITE : EMX_OPEN_READ, 0, 0, 0);
  if (h == EMX_NO_HANDLE || h == EMX_INVALID_HANDLE) return false;
  bool ok = false;
  const int64_t size = t.pfnSize(h);
  const void* view = nullptr;
  int64_t viewSize = 0;
  if (size < 0 || static_cast<uint64_t>(size) > kMaxCachedObjectBytes) {
    ok = false;
  } else if (t.pfnMemoryView(h, &view, &viewSize) && viewSize == size) {
    ok = DigestOf({static_cast<const uint8_t*>(view), static_cast<size_t>(size)}, digest);
  } else if (t.pfnSeek(h, 0, EMX_SEEK_SET) == 0) {
    const auto blockSize = static_cast<uint32_t>(std::clamp<int64_t>(size, 1, int64_t{256} << 10));
    std::vector<uint8_t> block(blockSize);
    VerdictHasher hasher;
    int64_t total = 0;
    for (uint32_t got = 0;; total += got) {
      got = 0;
      if (!t.pfnRead(h, block.data(), blockSize, &got)) break;
      if (got == 0) {
        ok = total == size && hasher.finish(digest);
        break;
      }
      if (!hasher.add({block.data(), got})) break;
    }
  }
  t.pfnClose(h);
  return ok;
}

// The verdict cache's part in giving one object whole to the engines: its
// key when the cache takes part, and whether it is known clean.
class WholeObjectVerdict {
 public:
  WholeObjectVerdict(FScanRequest& request, const char* pseudo, int32_t parent, bool readWrite)
      : m_session(CurrentVerdictSession()) {
    if (!m_session) return;
    const emx_file_t* rec = FindCachedFile(pseudo);
    const std::string realName = rec ? rec->name : pseudo;
    if (!ReadingOf(request, realName, realName == request.objectName(), 0, &m_key.reading)) return;
    if (!DigestOfObject(pseudo, parent, readWrite, &m_key.digest)) return;
    m_key.epoch = m_session->epoch();
    m_cacheable = true;
    m_knownClean = VerdictKnownClean(m_key);
  }
  bool knownClean() const { return m_knownClean; }
  // The engines read it: learned if the request ends clean.
  void scanned() {
    if (m_cacheable) m_session->scanned(m_key);
  }

 private:
  VerdictSession* m_session;
  VerdictKey m_key;
  bool m_cacheable = false;
  bool m_knownClean = false;
};

// The error text of an engine call that failed without one.
std::string FailureText(const EngineLoop& l, const FScanModule& m) {
  IFileFramework& fm = theFileFramework();
  char buf[2048];
  if (fm.lastError() != 0) {
    std::snprintf(buf, sizeof(buf), "File '%s' cannot be processed due to error: %s. Extended error code: %lu.",
                  l.top.c_str(), FmFormatError(fm.lastError()).c_str(), static_cast<unsigned long>(fm.extendedError()));
  } else if (!l.isTop) {
    std::snprintf(buf, sizeof(buf), "%s failed to scan '%s' embedded in '%s'.", m.displayName().c_str(),
                  l.realName.c_str(), l.top.c_str());
  } else {
    std::snprintf(buf, sizeof(buf), "%s failed to scan '%s'.", m.displayName().c_str(), l.realName.c_str());
  }
  return buf;
}

// Whether a finding lets the other engines go on looking: greyware the
// request goes on past, or a suspicion more may be found after.
bool FindingLetsTheLoopGoOn(FScanRequest& request) {
  const uint32_t result = request.result();
  return (result == NVAVS_SRC_GREYWARE && request.options().continueIfGreyware()) ||
         (result == NVAVS_SRC_SUSPECTED && SuspicionLetsTheScanGoOn(request.alertText()));
}

// What the result of a successful engine call means for the walk.
Step AfterResult(EngineLoop& l) {
  FScanRequest& request = l.request;
  const uint32_t result = request.result();
  NVTRACE(kScanEnginesModule, TRACE_INFO, 4, "Scan result after processing: 0x%lX", static_cast<unsigned long>(result));
  if (FindingLetsTheLoopGoOn(request)) return Step::Next;
  if (!l.cleaning) {
    if (result == NVAVS_SRC_CLEAN) return Step::Next;
    ScanEvent();
    return Step::Verdict;
  }
  switch (result) {
    case NVAVS_SRC_CLEAN:
      return Step::Next;
    case NVAVS_SRC_INFECTED:
    case NVAVS_SRC_SUSPECTED:
    case NVAVS_SRC_GREYWARE:
      l.rescanning = false;
      return Step::Next;
    case NVAVS_SRC_DISINFECTED:
      if (++l.passes <= kCleaningPasses - 1) {
        // The list again on the cleaned object; the last pass only looks.
        if (l.passes == kCleaningPasses - 1) l.cleaning = 0;
        request.setResult(kScanResultNotSet);
        l.rescanning = true;
        return Step::NextPass;
      }
      NVTRACE(kScanEnginesModule, TRACE_WARNING, 2, "endless loop fix...");
      request.setResult(NVAVS_SRC_INFECTED);
      l.rescanning = false;
      return Step::Next;
    case NVAVS_SRC_FAILED:
    case NVAVS_SRC_TIMEOUT:
      return Step::Failed;
    default:
      NVTRACE(kScanEnginesModule, TRACE_ERROR, 1, "Unexpectable scan result: 0x%lX",
              static_cast<unsigned long>(result));
      return Step::Failed;
  }
}

// One engine of a pass.
Step AskEngine(EngineLoop& l, FScanModule& m) {
  FScanRequest& request = l.request;
  switch (SkipReason(l, m)) {
    case EngineUse::PassOver:
      return Step::Next;
    case EngineUse::FailScan:
      request.setResult(NVAVS_SRC_FAILED);
      request.setAlert("One of scan engines malfunctions");
      return Step::Failed;
    case EngineUse::Ask:
      break;
  }
  NVTRACE(kScanEnginesModule, TRACE_INFO, 4, "Scanning '%s' with %s(%d)...", DebugEscaped(l.realName).c_str(),
          m.displayName().c_str(), static_cast<int>(m.engineId()));
  theFileFramework().clearError();
  l.anyCalled = true;
  const EngineUnpackScope* unpacking = CurrentEngineUnpackScope();
  const char* settings = unpacking && !unpacking->settings().empty() ? unpacking->settings().c_str() : nullptr;
  if (!m.scanFile(l.name, l.parent, &request, l.cleaning, settings)) {
    if (request.dropped()) {
      NVTRACE(kScanEnginesModule, TRACE_INFO, 3, "The request is being dropped -> don't send alert");
      return Step::Failed;
    }
    if (request.result() == NVAVS_SRC_TIMEOUT) {
      NVTRACE(kScanEnginesModule, TRACE_ERROR, 1, "Time out error");
      request.setErrorText("Scan timeout");
      return Step::Failed;
    }
    if (request.errorText().empty()) request.setErrorText(FailureText(l, m));
    request.setResult(NVAVS_SRC_FAILED);
    return Step::Failed;
  }
  NVTRACE(kScanEnginesModule, TRACE_INFO, 4, "Scanning succeed");
  l.anySucceeded = true;
  if (request.result() == kScanResultNotSet) request.setResult(NVAVS_SRC_CLEAN);
  EngineHooks hooks = GetEngineHooks();
  if (hooks.engineScanned) hooks.engineScanned(m.engineId());
  return AfterResult(l);
}

}  // namespace

bool scan_with_scanners(FScanRequest* request, const char* name, uint16_t cleaning, int32_t parent) {
  if (!request || !name) return false;
  EngineLoop l{*request, name, cleaning, parent, name, request->objectName(), false,
               GetEngineSettings().actionOnEngineMalfunction};
  if (emx_file_t* rec = FindCachedFile(name)) l.realName = rec->name;
  l.isTop = l.realName == l.top;

  std::vector<FScanModule*> modules;
  for (auto& m : g_theScanners.modules()) modules.push_back(m.get());
  // One pass over the engine list in priority order; a cleaned object is
  // looked at again from the first engine (at most kCleaningPasses passes).
  for (Step end = Step::NextPass; end == Step::NextPass;) {
    end = Step::Next;
    for (FScanModule* m : modules) {
      end = AskEngine(l, *m);
      if (end != Step::Next) break;
    }
    if (end == Step::Verdict) return true;
    if (end == Step::Failed) return false;
  }

  if (!l.anyCalled) {
    if (!l.anyWorking) {
      // Nothing could look at the object: that is no verdict at all.
      request->setAlert("No scanning engines available");
      if (request->result() == kScanResultNotSet) request->setResult(NVAVS_SRC_FAILED);
      return false;
    }
    // Every working engine excluded it by extension.
    if (l.isTop) {
      request->setAlert("No scanning required. Safe file type");
      if (request->result() == kScanResultNotSet) request->setResult(NVAVS_SRC_CLEAN);
    }
    return true;
  }
  ScanEvent();
  if (l.anySucceeded && l.rescanning) request->setResult(NVAVS_SRC_DISINFECTED);
  return l.anySucceeded;
}

bool scan_inner_object_with_other_engines(FScanRequest* request, const std::string& name,
                                          std::span<const uint8_t> bytes) {
  if (!request) return false;
  const int32_t unpacker = request->engineId();
  FBorrowedDataSource source(bytes);
  FMemoryObject object(source, name);
  emx_file_t record;
  char pseudo[64];
  if (!emxfio_init_cached_file(&record, object.pseudoName().c_str(), 0, false, pseudo, sizeof(pseudo))) {
    inner_object_not_given(request);
    return false;
  }
  CachedFileGuard guard(&record);
  EngineLoop l{*request,
               pseudo,
               0,
               0,
               name.empty() ? object.pseudoName() : name,
               request->objectName(),
               false,
               GetEngineSettings().actionOnEngineMalfunction};
  bool goOn = true;
  for (auto& owned : g_theScanners.modules()) {
    FScanModule& m = *owned;
    if (m.engineId() == unpacker || m.opensContainers()) continue;
    const EngineUse use = SkipReason(l, m);
    if (use == EngineUse::PassOver) continue;
    if (use == EngineUse::FailScan) {
      request->setAlert("One of scan engines malfunctions");
      request->setErrorText("One of scan engines malfunctions");
      request->setScanFailed(true);
      goOn = false;
      break;
    }
    NVTRACE(kScanEnginesModule, TRACE_INFO, 4, "Scanning '%s' taken out by engine %d with %s(%d)...",
            DebugEscaped(l.realName).c_str(), static_cast<int>(unpacker), m.displayName().c_str(),
            static_cast<int>(m.engineId()));
    theFileFramework().clearError();
    if (!m.scanFile(pseudo, 0, request, 0, nullptr)) {
      // What one engine could not look at fails the scan of the engine that
      // took it out, and so the request.
      if (!request->dropped() && request->result() != NVAVS_SRC_TIMEOUT) {
        if (request->errorText().empty()) request->setErrorText(FailureText(l, m));
        request->setScanFailed(true);
      }
      goOn = false;
      break;
    }
    const uint32_t result = request->result();
    if (result != kScanResultNotSet && result != NVAVS_SRC_CLEAN && !FindingLetsTheLoopGoOn(*request)) {
      goOn = false;
      break;
    }
  }
  request->setEngineId(unpacker);
  return goOn;
}

void inner_object_not_given(FScanRequest* request) {
  if (!request) return;
  request->setErrorText("The object an engine took out could not be given to the other engines.");
  request->setScanFailed(true);
}

bool other_engines_take_inner_objects(FScanRequest* request) {
  if (!request) return false;
  for (auto& m : g_theScanners.modules())
    if (!m->opensContainers() && m->status() == kEngineStatusWorking && !DuovexSwitchedOff(*request, *m)) return true;
  return false;
}

bool plainScan(uint16_t cleaning, const char* name, FScanRequest* request, int32_t parent, int32_t handle,
               bool lookUp) {
  emx_file_t record;
  char pseudo[64];
  if (!emxfio_init_cached_file(&record, name, handle, cleaning != 0, pseudo, sizeof(pseudo))) {
    if (handle != 0 && handle != -1) theFileFramework().close(handle);
    return scan_with_scanners(request, name, cleaning, parent);
  }
  CachedFileGuard guard(&record);
  if (!request) return false;
  WholeObjectVerdict verdict(*request, pseudo, parent, cleaning != 0);
  if (lookUp && verdict.knownClean()) {
    NVTRACE(kScanEnginesModule, TRACE_INFO, 4, "'%s' is known clean under this reading", DebugEscaped(name).c_str());
    if (request->result() == kScanResultNotSet) request->setResult(NVAVS_SRC_CLEAN);
    return true;
  }
  if (!scan_with_scanners(request, pseudo, cleaning, parent)) return false;
  verdict.scanned();
  return true;
}

InnerObjectVerdict look_up_inner_object(FScanRequest* request, const std::string& name, std::span<const uint8_t> bytes,
                                        VerdictKey* key) {
  VerdictSession* session = CurrentVerdictSession();
  if (!request || !session || bytes.size() > kMaxCachedObjectBytes) return InnerObjectVerdict::NotCached;
  if (!ReadingOf(*request, name, false, request->engineId(), &key->reading)) return InnerObjectVerdict::NotCached;
  if (!DigestOf(bytes, &key->digest)) return InnerObjectVerdict::NotCached;
  key->epoch = session->epoch();
  return VerdictKnownClean(*key) ? InnerObjectVerdict::KnownClean : InnerObjectVerdict::Unknown;
}

bool checkWhitelist(int32_t parent, const char* name, FScanRequest* request) {
  uint32_t mode = GetEngineSettings().checkFilesInWhiteList;
  if (mode != 1 && !(mode == 2 && parent == 0)) return false;
  for (auto& m : g_theScanners.modules()) {
    if (m->databaseType() != 6 || m->status() != kEngineStatusWorking) continue;
    if (m->isWhitelisted(name, parent, request)) {
      NVTRACE(kScanEnginesModule, TRACE_INFO, 3, "This is a 'whitelisted' object");
      if (request->result() == kScanResultNotSet) request->setResult(NVAVS_SRC_CLEAN);
      return true;
    }
    return false;
  }
  return false;
}

}  // namespace nvavsd

// The event callback of the engine modules: detections, errors, the go-on
// question, inner objects and their bytes, database file problems, new
// database sets and spam data, written into the scan request named by the
// call's context.
#include "scan-server/engines/emx_events.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "foundation/trace/trace.h"
#include "lib/scan/protocol/scip_messages.h"
#include "scan-server/engines/alerts.h"
#include "scan-server/engines/engine_files.h"
#include "scan-server/engines/engine_loading.h"
#include "scan-server/engines/engine_settings.h"
#include "scan-server/engines/scan_engines.h"
#include "scan-server/engines/scan_module.h"
#include "scan-server/engines/verdict_cache.h"
#include "scan-server/scan/scan_request.h"

namespace nvavsd {
using namespace scip;
namespace ct = velmoran::containers;
namespace {

constexpr const char* kEmxEventsModule = "emxevents";
constexpr size_t kMaxSpamTestsChars = 769;

FScanRequest* RequestOf(void* context) {
  if (reinterpret_cast<uintptr_t>(context) <= 4096) return nullptr;
  auto* ctx = static_cast<EMX_REQUEST_CONTEXT*>(context);
  if (ctx->dwKind != EMX_CONTEXT_SCAN || !ctx->pRequest) return nullptr;
  return static_cast<FScanRequest*>(ctx->pRequest);
}

const EMX_VALIDATION_CONTEXT* ValidationOf(void* context) {
  if (reinterpret_cast<uintptr_t>(context) <= 4096) return nullptr;
  auto* ctx = static_cast<EMX_VALIDATION_CONTEXT*>(context);
  return ctx->dwKind == EMX_CONTEXT_VALIDATE ? ctx : nullptr;
}

// Request lock for the life of the object.
class RequestLock {
 public:
  explicit RequestLock(FScanRequest* r) : m_r(r) { m_r->enter(); }
  ~RequestLock() { m_r->leave(); }
  RequestLock(const RequestLock&) = delete;
  RequestLock& operator=(const RequestLock&) = delete;

 private:
  FScanRequest* m_r;
};

void NoRequest() { NVTRACE(kEmxEventsModule, TRACE_WARNING, 2, "theScanRequest is NULL"); }

int32_t OnDetection(uint16_t action, uint32_t flags, const char* text, FScanRequest* request) {
  if (!request) {
    NoRequest();
    return 1;
  }
  int32_t engine = request->engineId();
  if (engine == kEngineIdSpamScanner) return 1;
  bool taken;
  uint32_t result;
  std::string alert;
  bool rescan;
  {
    RequestLock lock(request);
    taken = request->alert(action, flags, text ? text : "");
    result = request->result();
    alert = request->alertText();
    rescan = request->options().get(&ScanOptionValues::rescan);
  }
  if (taken && result != NVAVS_SRC_GREYWARE) {
    EngineHooks hooks = GetEngineHooks();
    if (hooks.lastInfection) hooks.lastInfection(engine, alert, result, !rescan);
  }
  return 1;
}

int32_t OnContinue(FScanRequest* request) {
  if (!request) return 1;
  RequestLock lock(request);
  if (request->dropped()) {
    NVTRACE(kEmxEventsModule, TRACE_INFO, 3, "Scan request is dropped");
    return 1;
  }
  if (request->isTimedOut()) {
    NVTRACE(kEmxEventsModule, TRACE_INFO, 3, "Timeout has occured");
    return 1;
  }
  return 0;
}

// An object an engine took out of the one it scans: counted against the
// request's budget like a member the framework unpacks (depth, members,
// bytes, the stop for a drop or a passed deadline); 1 tells the engine to
// stop. Engines report inner objects only when a scope asked them to unpack.
int32_t OnInnerObject(uint16_t level, uint32_t size, const char* name, FScanRequest* request) {
  EngineUnpackScope* scope = CurrentEngineUnpackScope();
  ct::ScanBudget* budget = CurrentRequestBudget();
  if (!request || !scope || !budget) {
    if (!request) NoRequest();
    return 1;
  }
  NVTRACE(kEmxEventsModule, TRACE_INFO, 5, "Inner object at level %u: '%s' (%lu bytes)", level,
          name ? DebugEscaped(name).c_str() : "", static_cast<unsigned long>(size));
  if (!budget->AllowDepth(scope->depth() + level) || !budget->CountMember()) return 1;
  ct::BudgetStop why = ct::BudgetStop::kNone;
  budget->Grant(size, 0, &why);
  if (why != ct::BudgetStop::kNone) return 1;
  if (level == 1 && name) scope->addMember(name);
  scope->setInnerName(name ? name : "");
  return 0;
}

// The bytes of the inner object an engine reported last: known clean to
// the verdict cache under the reading of the engine's scan (the engine then
// passes over it), or given to the engines that cannot open containers
// themselves, within the request's budget (the object was counted when
// reported) and deadline, and noted for the cache; 1 tells the engine to
// stop. Only an engine asked to unpack hands bytes over.
int32_t OnInnerData(uint32_t size, const char* bytes, FScanRequest* request) {
  EngineUnpackScope* scope = CurrentEngineUnpackScope();
  if (!request) {
    NoRequest();
    return 1;
  }
  if (!scope || !CurrentRequestBudget() || (!bytes && size > 0)) {
    inner_object_not_given(request);
    return 1;
  }
  const std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(bytes), size);
  VerdictKey key;
  const InnerObjectVerdict known = look_up_inner_object(request, scope->innerName(), data, &key);
  if (known == InnerObjectVerdict::KnownClean) {
    NVTRACE(kEmxEventsModule, TRACE_INFO, 5, "Inner object '%s' is known clean under this reading",
            DebugEscaped(scope->innerName()).c_str());
    return EMX_INNER_KNOWN_CLEAN;
  }
  if (other_engines_take_inner_objects(request) &&
      !scan_inner_object_with_other_engines(request, scope->innerName(), data))
    return 1;
  if (known == InnerObjectVerdict::Unknown) CurrentVerdictSession()->scanned(key);
  return 0;
}

// A module put a new database set in use: what the engines answered
// before may no longer hold.
int32_t OnDatabases(uint32_t engineId) {
  const std::string why = "engine " + std::to_string(engineId) + " put a database set in use";
  InvalidateVerdicts(why.c_str());
  return 1;
}

// An engine stopped at a limit of its own: the request's unpacking budget
// is taken as stopped there, and the request is suspected with the
// budget's text unless it already holds a verdict of its own.
int32_t OnLimit(uint16_t code, const char* text, FScanRequest* request) {
  if (!request) {
    NoRequest();
    return 1;
  }
  const ct::BudgetStop why = code == EMX_LIMIT_DEPTH   ? ct::BudgetStop::kDepth
                             : code == EMX_LIMIT_FILES ? ct::BudgetStop::kMembers
                             : code == EMX_LIMIT_TIME  ? ct::BudgetStop::kTime
                                                       : ct::BudgetStop::kMemberSize;
  NVTRACE(kEmxEventsModule, TRACE_WARNING, 2, "The engine stopped at its limit '%s'",
          text ? DebugEscaped(text).c_str() : "");
  if (ct::ScanBudget* budget = CurrentRequestBudget()) budget->Stop(why);
  RequestLock lock(request);
  const uint32_t result = request->result();
  if (result == NVAVS_SRC_INFECTED || result == NVAVS_SRC_DISINFECTED || result == NVAVS_SRC_SUSPECTED) return 1;
  request->setResult(NVAVS_SRC_SUSPECTED);
  request->setAlert(ct::SuspicionText(why));
  return 1;
}

int32_t OnDbFile(uint16_t code, uint32_t flags, const char* text, void* context) {
  const char* name = text ? text : "";
  if (const EMX_VALIDATION_CONTEXT* v = ValidationOf(context)) {
    if (v->pBlock && v->pBlock->pfnFile) v->pBlock->pfnFile(v->pBlock->pModule, v->pBlock->pDateAccumulator, name, code, flags);
    return 1;
  }
  if (context) return 1;  // a scan's context: nothing to report
  if (code == EMX_DBFILE_MISSING) {
    NVTRACE(kEmxEventsModule, TRACE_ERROR, 1, "File %s is missing", name);
    RaiseEngineAlert(alerts::kDatabaseMissing, {name});
  } else if (code >= EMX_DBFILE_INVALID && code <= EMX_DBFILE_INVALID_LAST) {
    NVTRACE(kEmxEventsModule, TRACE_ERROR, 1, "File %s is invalid", name);
    RaiseEngineAlert(alerts::kDatabaseBad, {name});
  }
  return 1;
}

int32_t OnSpam(uint16_t code, const char* text, FScanRequest* request) {
  if (!request) {
    NoRequest();
    return 1;
  }
  if (request->engineId() != kEngineIdSpamScanner || !text) return 1;
  RequestLock lock(request);
  if (code == EMX_SPAM_LEVEL) {
    request->setSpamLevel(static_cast<int32_t>(std::strtol(text, nullptr, 10)));
  } else if (code == EMX_SPAM_TESTS && request->options().get(&ScanOptionValues::reportSpamTests)) {
    size_t n = 0;
    for (const char* p = text; *p; ++p, ++n) {
      unsigned char c = static_cast<unsigned char>(*p);
      if (c < 0x20 || c > 0x7E || n >= kMaxSpamTestsChars) return 1;
    }
    request->addSpamTestsStr(text);
  }
  return 1;
}

}  // namespace

std::string EmxErrorText(FScanRequest* request, uint32_t code, const char* message, const std::string& engineName,
                         uint32_t fmError, uint32_t fmExtended) {
  const char* errName = code >= 1 && code <= 20 ? EmxErrorName(code) : "Internal error";
  char buf[4096];
  if (!request) {
    std::snprintf(buf, sizeof(buf), "%s returned EMX error %d (%s).", engineName.c_str(), static_cast<int>(code),
                  errName);
    return buf;
  }
  const std::string& object = request->objectName();
  bool inMemory = object.size() > 1 && object[0] == '*';
  if (!message) {
    if (code >= EMXERROR_FILEOPEN && code <= EMXERROR_FILEWRITE && (fmError != 0 || fmExtended != 0)) {
      std::string fm = FmFormatError(fmError);
      if (inMemory)
        std::snprintf(buf, sizeof(buf), "File cannot be processed due to error: %s. Extended error code: %lu.",
                      fm.c_str(), static_cast<unsigned long>(fmExtended));
      else
        std::snprintf(buf, sizeof(buf), "File '%s' cannot be processed due to error: %s. Extended error code: %lu.",
                      object.c_str(), fm.c_str(), static_cast<unsigned long>(fmExtended));
    } else {
      std::snprintf(buf, sizeof(buf), "%s returned EMX error %d (%s).", engineName.c_str(), static_cast<int>(code),
                    errName);
    }
  } else if (inMemory) {
    std::snprintf(buf, sizeof(buf), "%s returned EMX error %d (%s) on scanning, message: %s.", engineName.c_str(),
                  static_cast<int>(code), errName, message);
  } else {
    std::snprintf(buf, sizeof(buf), "%s returned EMX error %d (%s) on scanning %s, message: %s.", engineName.c_str(),
                  static_cast<int>(code), errName, object.c_str(), message);
  }
  return buf;
}

int32_t emxEventError(FScanRequest* request, uint16_t code, uint32_t flags, const char* message) {
  NVTRACE(kEmxEventsModule, TRACE_INFO, 5, "emxEventError(%u, 0x%X, '%s')", code, flags,
          message ? DebugEscaped(message).c_str() : "(null)");
  std::string engineName = "The scanner";
  if (request) {
    NVTRACE(kEmxEventsModule, TRACE_INFO, 3, "Set scanning failed flag for %s",
            DebugEscaped(request->objectName()).c_str());
    request->setScanFailed(true);
    std::string builtIn = BuiltInEngineName(request->engineId());
    engineName = EngineNameById(request->engineId(), builtIn.empty() ? engineName : builtIn);
  }
  IFileFramework& fm = theFileFramework();
  std::string text = EmxErrorText(request, code, message, engineName, fm.lastError(), fm.extendedError());
  if (request) request->setErrorText(text);
  NVTRACE(kEmxEventsModule, TRACE_ERROR, 1, "%s", DebugEscaped(text).c_str());
  if (code == EMXERROR_NODBFILE || code == EMXERROR_BADDBFILE)
    RaiseEngineAlert(code == EMXERROR_NODBFILE ? alerts::kDatabaseMissing : alerts::kDatabaseBad, {message && *message ? message : " "});
  return 0;
}

extern "C" int32_t emxCallback(uint16_t event, uint16_t code, uint32_t flags, const char* text, void* context) {
  // An inner object's bytes are no text.
  NVTRACE(kEmxEventsModule, TRACE_INFO, 6, "emxCallback(%u, %u, 0x%X, '%s', %p)", event, code, flags,
          event == EMX_EVENT_INNER_DATA ? "(bytes)"
          : text                        ? DebugEscaped(text).c_str()
                                        : "(null)",
          context);
  // An engine's event must never unwind into it.
  try {
    FScanRequest* request = RequestOf(context);
    switch (event) {
      case EMX_EVENT_DETECTION: return OnDetection(code, flags, text, request);
      case EMX_EVENT_INNER_OBJECT: return OnInnerObject(code, flags, text, request);
      case EMX_EVENT_ERROR: return emxEventError(request, code, flags, text);
      case EMX_EVENT_CONTINUE: return OnContinue(request);
      case EMX_EVENT_DBFILE: return OnDbFile(code, flags, text, context);
      case EMX_EVENT_SPAM: return OnSpam(code, text, request);
      case EMX_EVENT_LIMIT: return OnLimit(code, text, request);
      case EMX_EVENT_INNER_DATA: return OnInnerData(flags, text, request);
      case EMX_EVENT_DATABASES: return OnDatabases(flags);
      default: return emxEventError(request, EMXERROR_UNKNOWN, flags, "invalid event");
    }
  } catch (...) {
    NVTRACE(kEmxEventsModule, TRACE_ERROR, 1, "Exception in the event callback");
    if (event != EMX_EVENT_INNER_DATA) return event == EMX_EVENT_CONTINUE ? 1 : 0;
    // Bytes no other engine looked at: the scan fails.
    inner_object_not_given(RequestOf(context));
    return 1;
  }
}

}  // namespace nvavsd

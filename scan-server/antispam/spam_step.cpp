#include "scan-server/antispam/spam_step.h"

#include <atomic>
#include <cstring>

#include "foundation/trace/trace.h"
#include "lib/scan/protocol/scip_messages.h"
#include "scan-server/antispam/ctengine.h"
#include "scan-server/engines/engine_loading.h"
#include "scan-server/engines/engine_settings.h"
#include "scan-server/engines/scan_module.h"
#include "scan-server/scan/scan_request.h"

namespace nvavsd {

namespace {
constexpr const char* kSpamStepModule = "filescan";
std::atomic<SpamLevelCounter*> g_spamLevelCounter{nullptr};
}  // namespace

void SetSpamLevelCounter(SpamLevelCounter* counter) { g_spamLevelCounter.store(counter); }

void append_spam_scanner_custom_setting(std::string& settings, const char* key, const char* value) {
  if (!key || !value) return;
  while (*value == ' ' || *value == '\t') ++value;
  std::string v = value;
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == ',' || v.back() == ';')) v.pop_back();
  if (v.empty()) return;
  if (!settings.empty()) settings += ' ';
  settings += key;
  settings += '"';
  for (char c : v) {
    if (c == '"') settings += '"';
    settings += c;
  }
  settings += '"';
}

bool scan_file_with_spam_engines(FScanRequest* request, const std::string& sender, const std::string& recipients,
                                 int64_t size) {
  const CScanOptions& o = request->options();
  bool spam = o.get(&ScanOptionValues::spamCheck);
  bool heuristics = spam && o.get(&ScanOptionValues::spamHeuristics);
  const bool vod = o.get(&ScanOptionValues::vod);
  if (!spam && !vod) {
    NVTRACE(kSpamStepModule, TRACE_INFO, 4, "Omit spam/vod checking.");
    request->setResult(scip::NVAVS_SRC_CLEAN);
    return true;
  }
  const uint32_t kept = request->result();
  const int32_t threshold = o.get(&ScanOptionValues::spamThreshold);
  const CtEngineSettings settings = GetCtEngineSettings();
  const bool classification = settings.spamDetection != 0;

  ClassificationOutcome outcome;
  int scl = 0;
  int vtl = 0;
  if (ctengine_is_loaded()) {
    NVTRACE(kSpamStepModule, TRACE_INFO, 4, "Scanning '%s' with CtEngine...", request->objectName().c_str());
    std::string refId;
    const int cls = ctengine_scan_file(request, scl, vtl, sender.c_str(), recipients.c_str(), refId);
    if (cls < 0) {
      NVTRACE(kSpamStepModule, TRACE_INFO, 3, "CtEngine scanning failed");
    } else {
      NVTRACE(kSpamStepModule, TRACE_INFO, 4, "CtEngine scanning succeeded ctengres=%d, ct_scl=%d, ct_vtl=%d", cls, scl,
              vtl);
      outcome.succeeded = true;
      outcome.refId = refId;
      outcome.threatLevel = vtl;
      if (spam && classification) {
        std::string name;
        ctengine_class_name(cls, name);
        request->enter();
        request->addSpamTestsStr(name.c_str());
        request->setSpamLevel(scl);
        request->leave();
      }
      if (scl >= threshold || (cls == kCtClassNone && scl <= 1) || (vod && vtl > 0)) {
        NVTRACE(kSpamStepModule, TRACE_INFO, 4, "Omit heuristics checking. scl=%u threshold=%u vtl=%u TS=%u",
                static_cast<unsigned>(scl), static_cast<unsigned>(threshold), static_cast<unsigned>(vtl),
                static_cast<unsigned>(heuristics));
        heuristics = false;
      }
    }
  } else {
    NVTRACE(kSpamStepModule, TRACE_INFO, 3, "CtEngine is not available");
  }
  if (spam && classification && !outcome.succeeded) {
    if (settings.actionOnFailure == 2) {
      NVTRACE(kSpamStepModule, TRACE_INFO, 3, "Heuristics checking is forcedly turned ON");
      heuristics = true;
    } else {
      NVTRACE(kSpamStepModule, TRACE_INFO, 3, "Heuristics checking is forcedly turned OFF");
      heuristics = false;
      spam = false;
    }
  }

  if (heuristics) {
    FScanModule* engine = TheSpamScanner();
    const uint32_t maxSize = GetEngineSettings().maxSpamMailSize;
    if (!engine) {
      NVTRACE(kSpamStepModule, TRACE_INFO, 3, "Spam scanner is not available");
    } else if (size >= static_cast<int64_t>(maxSize)) {
      NVTRACE(kSpamStepModule, TRACE_INFO, 3,
              "Omit heuristics checking. File size (%d) exceeds the max mail size (%d) to check for spam",
              static_cast<int>(size), static_cast<int>(maxSize));
    } else {
      std::string call;
      append_spam_scanner_custom_setting(call, "/sender=", sender.c_str());
      append_spam_scanner_custom_setting(call, "/recipients=", recipients.c_str());
      NVTRACE(kSpamStepModule, TRACE_INFO, 4, "Scanning '%s' with %s...", request->objectName().c_str(),
              engine->displayName().c_str());
      if (!engine->scanFile(request->objectName().c_str(), 0, request, 0, call.c_str())) {
        request->setResult(kept);
        request->setAlert({});
        if (request->dropped()) {
          NVTRACE(kSpamStepModule, TRACE_INFO, 3, "The request is being dropped -> don't send alert");
        } else {
          NVTRACE(kSpamStepModule, TRACE_ERROR, 1, "Scannig for spam failed");
        }
      }
    }
  }

  outcome.spamChecking = spam;
  request->enter();
  const int32_t level = request->buildKeywordLine(outcome);
  request->leave();
  if (level >= 0) {
    if (SpamLevelCounter* counter = g_spamLevelCounter.load()) counter->countSpamLevel(static_cast<uint32_t>(level));
  }
  NVTRACE(kSpamStepModule, TRACE_INFO, 4, "AddedResult: %s", request->alertText().c_str());
  if (request->result() == kScanResultNotSet) request->setResult(scip::NVAVS_SRC_CLEAN);
  return true;
}

}  // namespace nvavsd

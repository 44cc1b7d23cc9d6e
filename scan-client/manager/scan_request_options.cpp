#include "scan-client/manager/scan_request_options.h"

#include <algorithm>

#include "foundation/trace/trace.h"

namespace velmoran::scanclient {

namespace {

namespace word = nvavsd::scan_option;

constexpr const char* kScanRequestOptionsModule = "scanopts";

void Put(std::string& text, const char* name, std::string_view value) {
  if (!text.empty()) text += ' ';
  text += '-';
  text += name;
  text += '=';
  text += value;
}

void PutFlag(std::string& text, const char* name, bool on) { Put(text, name, on ? "1" : "0"); }

void PutFlag(std::string& text, const char* name, const std::optional<bool>& on) {
  if (on) PutFlag(text, name, *on);
}

void PutNumber(std::string& text, const char* name, int32_t value) { Put(text, name, std::to_string(value)); }

void PutList(std::string& text, const char* name, const std::string& list) {
  if (list.empty()) return;
  if (!IsQuotableList(list)) {
    NVTRACE(kScanRequestOptionsModule, TRACE_WARNING, 2,
            "The list of -%s holds a quote or a control character: left out\n", name);
    return;
  }
  Put(text, name, "\"" + list + "\"");
}

}  // namespace

bool IsQuotableList(std::string_view list) {
  if (!list.empty() && list.back() == '\\') return false;
  return std::none_of(list.begin(), list.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return c == '"' || ((u < 0x20 || u == 0x7F) && c != '\r' && c != '\n');
  });
}

ScanRequestOptions WholeMailOptions(bool virusHeuristics) {
  ScanRequestOptions o;
  o.virusHeuristics = virusHeuristics;
  o.maxNestedMime = 0;
  o.scanMime = true;
  o.scanArchive = true;
  o.greywareCheck = GreywareCheck::kOff;
  o.archiveRealTypes = true;
  o.suspectNestedArchive = false;
  o.suspectPasswordArchive = false;
  return o;
}

std::string EncodeScanOptions(const ScanRequestOptions& o) {
  std::string text;
  PutFlag(text, word::kVirusCheck, o.virusCheck);
  PutFlag(text, word::kSpamCheck, o.spamCheck);
  PutFlag(text, word::kReportSpamTests, o.reportSpamTests);
  PutFlag(text, word::kSuspectMalformedMails, o.suspectMalformedMails);
  PutFlag(text, word::kSuspectPartialMails, o.suspectPartialMails);
  PutFlag(text, word::kVirusHeuristics, o.virusHeuristics);
  if (o.maxNestedMime) PutNumber(text, word::kMaxNestedMime, *o.maxNestedMime);
  PutFlag(text, word::kScanMime, o.scanMime);
  PutFlag(text, word::kScanArchive, o.scanArchive);
  if (o.greywareCheck) PutNumber(text, word::kGreywareCheck, static_cast<int32_t>(*o.greywareCheck));
  if (o.scanArchive.value_or(false)) {
    PutFlag(text, word::kArchiveLftrExe, o.archiveRealTypes);
    PutFlag(text, word::kArchiveLftrOle, o.archiveRealTypes);
    PutNumber(text, word::kMaxNestedArchive, o.maxNestedArchive < 1 ? kUnlimitedArchiveNesting : o.maxNestedArchive);
    PutFlag(text, word::kSuspectNestedArchive, o.suspectNestedArchive);
    PutFlag(text, word::kSuspectPwdArchive, o.suspectPasswordArchive);
    PutList(text, word::kArchiveIncluded, o.archiveIncluded);
    PutList(text, word::kArchiveExcluded, o.archiveExcluded);
    PutList(text, word::kArchiveDisallowed, o.archiveDisallowed);
  }
  PutFlag(text, word::kVod, o.vod);
  PutFlag(text, word::kCtQueryOnly, o.ctQueryOnly);
  PutFlag(text, word::kSpamHeuristics, o.spamHeuristics);
  if (o.spamThreshold) PutNumber(text, word::kSpamThreshold, *o.spamThreshold);
  PutFlag(text, word::kCtRefid, o.ctRefid);
  return text;
}

}  // namespace velmoran::scanclient

#include "scan-server/scan/scan_options.h"

#include <getopt.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>

#include "foundation/trace/trace.h"
#include "scan-server/protocol/scan_option_names.h"
#include "scan-server/scan/file_helpers.h"
#include "scan-server/scan/getopt_r.h"
#include "scan-server/scan/option_words.h"

namespace nvavsd {

const char* const kDefaultArchiveExtensions =
    ". ACM APP ARJ ASD ASP AX BAT BIN BOO BZ2 CAB CHM CMD CNV COM CPL CSC DLL DO? DRV EML EXE GZ HLP HTA HTM "
    "HTML HTT INF INI JS JSE LHA LNK LZH MDB MP? MSG MSO OBD OBT OCX OV? P?T PCI PDF PGM PIF PP? PRC PWZ RAR "
    "RTF SCR SHB SHS SYS TAR TD0 TGZ TLB TSP TT6 VBE VBS VSD VWP VXD WB? WIZ WML WPC WS? XL? XML ZIP ZL? {*";

namespace {

constexpr const char* kModule = "scanopts";

enum OptionCode {
  kVirusCheck = 0x100,
  kSpamCheck,
  kReportSpamTests,
  kScanArchive,
  kMaxNestedArchive,
  kArchiveIncluded,
  kArchiveExcluded,
  kSuspectPwdArchive,
  kArchiveLftrExe,
  kArchiveLftrOle,
  kSuspectNestedArchive,
  kScanMime,
  kMaxNestedMime,
  kMimeIncluded,
  kMimeExcluded,
  kScanMimeHeaders,
  kSuspectMalformedMails,
  kSuspectPartialMails,
  kCtQueryOnly,
  kVod,
  kGreywareCheck,
  kSpamHeuristics,
  kSpamThreshold,
  kCtRefid,
  kRescan,
  kVirusHeuristics,
  kVirusSandbox,
  kArchiveDisallowed,
};

const struct option kOptionWords[] = {
    {scan_option::kVirusCheck, required_argument, nullptr, kVirusCheck},
    {scan_option::kSpamCheck, required_argument, nullptr, kSpamCheck},
    {scan_option::kReportSpamTests, required_argument, nullptr, kReportSpamTests},
    {scan_option::kScanArchive, required_argument, nullptr, kScanArchive},
    {scan_option::kMaxNestedArchive, required_argument, nullptr, kMaxNestedArchive},
    {scan_option::kArchiveIncluded, required_argument, nullptr, kArchiveIncluded},
    {scan_option::kArchiveExcluded, required_argument, nullptr, kArchiveExcluded},
    {scan_option::kSuspectPwdArchive, required_argument, nullptr, kSuspectPwdArchive},
    {scan_option::kArchiveLftrExe, required_argument, nullptr, kArchiveLftrExe},
    {scan_option::kArchiveLftrOle, required_argument, nullptr, kArchiveLftrOle},
    {scan_option::kSuspectNestedArchive, required_argument, nullptr, kSuspectNestedArchive},
    {scan_option::kScanMime, required_argument, nullptr, kScanMime},
    {scan_option::kMaxNestedMime, required_argument, nullptr, kMaxNestedMime},
    {scan_option::kMimeIncluded, required_argument, nullptr, kMimeIncluded},
    {scan_option::kMimeExcluded, required_argument, nullptr, kMimeExcluded},
    {scan_option::kScanMimeHeaders, required_argument, nullptr, kScanMimeHeaders},
    {scan_option::kSuspectMalformedMails, required_argument, nullptr, kSuspectMalformedMails},
    {scan_option::kSuspectPartialMails, required_argument, nullptr, kSuspectPartialMails},
    {scan_option::kCtQueryOnly, required_argument, nullptr, kCtQueryOnly},
    {scan_option::kVod, required_argument, nullptr, kVod},
    {scan_option::kGreywareCheck, required_argument, nullptr, kGreywareCheck},
    {scan_option::kSpamHeuristics, required_argument, nullptr, kSpamHeuristics},
    {scan_option::kSpamThreshold, required_argument, nullptr, kSpamThreshold},
    {scan_option::kCtRefid, required_argument, nullptr, kCtRefid},
    {scan_option::kRescan, required_argument, nullptr, kRescan},
    {scan_option::kVirusHeuristics, required_argument, nullptr, kVirusHeuristics},
    {scan_option::kVirusSandbox, required_argument, nullptr, kVirusSandbox},
    {scan_option::kArchiveDisallowed, required_argument, nullptr, kArchiveDisallowed},
    {nullptr, 0, nullptr, 0},
};

// The decimal integer at the start of the value ("3x" is 3, "x" is 0);
// values beyond the 32-bit range stop at its ends.
int32_t LeadingInt(const char* value) {
  if (!value) return 0;
  errno = 0;
  long v = std::strtol(value, nullptr, 10);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

bool LeadingFlag(const char* value) { return LeadingInt(value) != 0; }

const char* OnOff(bool on) { return on ? "Enabled" : "Disabled"; }
const char* YesNo(bool on) { return on ? "Yes" : "No"; }
const char* SafeUnsafe(int32_t v) { return v == 1 ? "Unsafe" : "Safe"; }

using ReadGuard = NvReadGuard;
using WriteGuard = NvWriteGuard;

}  // namespace

void ExtensionListToPatterns(const std::string& value, std::string& list) {
  if (value.find_first_of("\r\n") != std::string::npos) {
    list = value;
    return;
  }
  make_wildcard_list(value.c_str(), list);
}

void CScanOptions::ApplySettings(const ScanOptionSettings& s, Values& v) {
  v.scanArchive = s.scanInsideArchives != 0;
  ExtensionListToPatterns(s.archiveExtensions, v.archiveIncluded);
  v.suspectNestedArchive = s.suspectOverNestedArchives;
  v.suspectPwdArchive = s.suspectPasswordProtectedArchives;
  v.maxNestedArchive = s.maxNestedArchiveLevels;
  v.acceptableUnpackedSize = s.acceptableUnpackedSize;
  ExtensionListToPatterns(s.pwdArchiveAllowedExtensions, v.pwdArchiveAllowed);
  v.scanMime = s.scanEmailMessages != 0;
  ExtensionListToPatterns(s.emailExtensions, v.mimeIncluded);
  v.scanMimeHeaders = s.scanEmailHeaders;
  v.suspectMalformedMails = s.suspectMalformedEmails != 0;
  v.suspectPartialMails = s.suspectPartialEmails != 0;
  v.maxNestedMime = s.maxNestedEmailLevels;
  v.maxTimeout = s.maxScanTimeout;
  v.greywareCheck = s.graywareScan != 0;
  v.continueIfGreyware = s.graywareScan > 1;
}

const CScanOptions::Values& CScanOptions::BuiltInDefaults() {
  static const Values defaults = [] {
    Values v;
    // The fields that have a setting start from the settings' defaults.
    ApplySettings(ScanOptionSettings{}, v);
    v.virusCheck = true;
    v.spamCheck = false;
    v.archiveLftrExe = true;
    v.archiveLftrOle = true;
    v.stopOnDecompressionErrors = 1;
    v.reportSpamTests = false;
    v.ctQueryOnly = true;
    v.vod = false;
    // Grayware is looked for only when the settings or a request ask for it.
    v.greywareCheck = false;
    v.continueIfGreyware = false;
    v.spamHeuristics = false;
    v.spamThreshold = 9;
    v.ctRefid = false;
    v.rescan = false;
    v.virusHeuristics = false;
    v.virusSandbox = false;
    return v;
  }();
  return defaults;
}

CScanOptions::CScanOptions(Sharing sharing)
    : m_lock(sharing == Shared ? std::make_unique<NvReadWriteLock>() : nullptr), m_v(BuiltInDefaults()) {}

void CScanOptions::setDefaults() {
  Values v = BuiltInDefaults();
  WriteGuard guard(m_lock.get());
  m_v = std::move(v);
}

void CScanOptions::copyFromSettings(const ScanOptionSettings& s) {
  WriteGuard guard(m_lock.get());
  ApplySettings(s, m_v);
}

void CScanOptions::copyFrom(const CScanOptions& other) {
  if (&other == this) return;
  Values copy;
  {
    ReadGuard source(other.m_lock.get());
    copy = other.m_v;
  }
  WriteGuard guard(m_lock.get());
  m_v = std::move(copy);
}

void CScanOptions::applyWord(int code, const char* value) {
  switch (code) {
    case kVirusCheck: m_v.virusCheck = LeadingFlag(value); break;
    case kSpamCheck: m_v.spamCheck = LeadingFlag(value); break;
    case kReportSpamTests: m_v.reportSpamTests = LeadingFlag(value); break;
    case kScanArchive: m_v.scanArchive = LeadingFlag(value); break;
    case kMaxNestedArchive: m_v.maxNestedArchive = LeadingInt(value); break;
    case kArchiveIncluded: ExtensionListToPatterns(value, m_v.archiveIncluded); break;
    case kArchiveExcluded: ExtensionListToPatterns(value, m_v.archiveExcluded); break;
    case kArchiveDisallowed: ExtensionListToPatterns(value, m_v.archiveDisallowed); break;
    case kSuspectPwdArchive: m_v.suspectPwdArchive = LeadingFlag(value); break;
    case kArchiveLftrExe: m_v.archiveLftrExe = LeadingFlag(value); break;
    case kArchiveLftrOle: m_v.archiveLftrOle = LeadingFlag(value); break;
    case kSuspectNestedArchive: m_v.suspectNestedArchive = LeadingFlag(value); break;
    case kScanMime: m_v.scanMime = LeadingFlag(value); break;
    case kMaxNestedMime: m_v.maxNestedMime = LeadingInt(value); break;
    case kMimeIncluded: ExtensionListToPatterns(value, m_v.mimeIncluded); break;
    case kMimeExcluded: ExtensionListToPatterns(value, m_v.mimeExcluded); break;
    case kScanMimeHeaders: {
      int32_t v = LeadingInt(value);
      m_v.scanMimeHeaders = (v < 0 || v > 2) ? 2 : v;
      break;
    }
    case kSuspectMalformedMails: m_v.suspectMalformedMails = LeadingFlag(value); break;
    case kSuspectPartialMails: m_v.suspectPartialMails = LeadingFlag(value); break;
    case kCtQueryOnly: m_v.ctQueryOnly = LeadingFlag(value); break;
    case kVod: m_v.vod = LeadingFlag(value); break;
    case kGreywareCheck: {
      int32_t v = LeadingInt(value);
      m_v.greywareCheck = v != 0;
      m_v.continueIfGreyware = v > 1;
      break;
    }
    case kSpamHeuristics: m_v.spamHeuristics = LeadingFlag(value); break;
    case kSpamThreshold: {
      int32_t v = LeadingInt(value);
      m_v.spamThreshold = (v < 0 || v > 9) ? 9 : v;
      break;
    }
    case kCtRefid: m_v.ctRefid = LeadingFlag(value); break;
    case kRescan: m_v.rescan = LeadingFlag(value); break;
    case kVirusHeuristics: m_v.virusHeuristics = LeadingFlag(value); break;
    case kVirusSandbox: m_v.virusSandbox = LeadingFlag(value); break;
    default: break;
  }
}

bool CScanOptions::parse(const char* optionString) {
  if (!optionString) return true;
  NVTRACE(kModule, TRACE_INFO, 5, "Option string '%s'", DebugEscaped(optionString).c_str());
  OptionWords words(optionString);
  NVTRACE(kModule, TRACE_INFO, 5, "numargs=%d numchars=%d", words.argc(), static_cast<int>(words.charCount()));

  // The record may be shared with a settings refresh of the client defaults,
  // so the words are applied under the write lock.
  WriteGuard guard(m_lock.get());
  GetoptState state{};
  for (;;) {
    int code = getopt_long_only_r(words.argc(), words.argv(), kOptionWords, nullptr, &state);
    if (code == -1) break;
    if (code >= kVirusCheck && code <= kArchiveDisallowed) {
      applyWord(code, state.optarg);
    } else {
      NVTRACE(kModule, TRACE_WARNING, 1, "Unknown options: %d", code);
    }
  }
  return true;
}

namespace {

// One line of the options dump.
void DumpLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
void DumpLine(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  DebugTraceV(kModule, TRACE_INFO, 5, format, ap);
  va_end(ap);
}

}  // namespace

void CScanOptions::dump() const {
  if (!DebugIsOutputOn()) return;
  Values v;
  {
    ReadGuard guard(m_lock.get());
    v = m_v;
  }
  DumpLine("Check for viruses: %s\n", OnOff(v.virusCheck));
  DumpLine("Check for spam: %s\n", OnOff(v.spamCheck));
  DumpLine("Max nested levels: %d\n", v.maxNestedArchive);
  DumpLine("Scan in archives: %s\n", OnOff(v.scanArchive != 0));
  DumpLine("Files included on scanning inside archives: %s\n", v.archiveIncluded.c_str());
  DumpLine("Files excluded on scanning inside archives: %s\n", v.archiveExcluded.c_str());
  DumpLine("Files disallowed on scanning inside archives: %s\n", v.archiveDisallowed.c_str());
  DumpLine("Max nesting levels treat as: %s\n", SafeUnsafe(v.suspectNestedArchive));
  DumpLine("Password protected treat as: %s\n", SafeUnsafe(v.suspectPwdArchive));
  DumpLine("Files allowed in pwd-protected archives: %s\n", v.pwdArchiveAllowed.c_str());
  DumpLine("Detect EXE inside archives: %s\n", OnOff(v.archiveLftrExe));
  DumpLine("Detect OLE inside archives: %s\n", OnOff(v.archiveLftrOle));
  DumpLine("Scan emails: %s\n", OnOff(v.scanMime != 0));
  DumpLine("Scan files inside mail messages: %s\n", v.mimeIncluded.c_str());
  DumpLine("Don't scan files inside mail messages: %s\n", v.mimeExcluded.c_str());
  DumpLine("Scan email headers: %u\n", static_cast<unsigned>(v.scanMimeHeaders));
  DumpLine("Suspect malformed emails: %s\n", OnOff(v.suspectMalformedMails != 0));
  DumpLine("Treat partial emails as: %s\n", SafeUnsafe(v.suspectPartialMails));
  DumpLine("Stop on decompression errors: %s\n", OnOff(v.stopOnDecompressionErrors != 0));
  DumpLine("Max email nested levels: %d\n", v.maxNestedMime);
  DumpLine("Maximum timeout: %ld\n", static_cast<long>(v.maxTimeout));
  DumpLine("Report spam tests: %s\n", OnOff(v.reportSpamTests));
  DumpLine("Commtouch query: %s\n", v.ctQueryOnly ? "'Query Only'" : "'Query & Update'");
  DumpLine("Virus Outbreak Detection (VOD): %s\n", OnOff(v.vod));
  DumpLine("Check for grayware: %s, continue if grayware found: %s\n", OnOff(v.greywareCheck),
       YesNo(v.continueIfGreyware));
  DumpLine("Spam heuristics: %s\n", OnOff(v.spamHeuristics));
  DumpLine("Spam threshold: %u\n", static_cast<unsigned>(v.spamThreshold));
  DumpLine("Report CtEngine RefID: %s\n", OnOff(v.ctRefid));
  DumpLine("Rescan: %s\n", YesNo(v.rescan));
  DumpLine("Virus Heuristics: %s\n", YesNo(v.virusHeuristics));
  DumpLine("Virus Sandbox: %s\n", YesNo(v.virusSandbox));
}

template <typename T>
T CScanOptions::read(T Values::*field) const {
  ReadGuard guard(m_lock.get());
  return m_v.*field;
}

template <typename T>
void CScanOptions::write(T Values::*field, T value) {
  WriteGuard guard(m_lock.get());
  m_v.*field = value;
}

void CScanOptions::setMaxNestedMime(int32_t value) { write(&Values::maxNestedMime, value); }
void CScanOptions::setSuspectMalformedMails(int32_t value) { write(&Values::suspectMalformedMails, value); }
void CScanOptions::setSuspectPartialMails(int32_t value) { write(&Values::suspectPartialMails, value); }
void CScanOptions::setStopOnDecompressionErrors(int32_t value) {
  write(&Values::stopOnDecompressionErrors, value);
}

bool CScanOptions::virusCheck() const { return read(&Values::virusCheck); }
bool CScanOptions::spamCheck() const { return read(&Values::spamCheck); }
int32_t CScanOptions::scanArchive() const { return read(&Values::scanArchive); }
std::string CScanOptions::archiveIncluded() const { return read(&Values::archiveIncluded); }
std::string CScanOptions::archiveExcluded() const { return read(&Values::archiveExcluded); }
std::string CScanOptions::archiveDisallowed() const { return read(&Values::archiveDisallowed); }
int32_t CScanOptions::suspectNestedArchive() const { return read(&Values::suspectNestedArchive); }
int32_t CScanOptions::suspectPwdArchive() const { return read(&Values::suspectPwdArchive); }
int32_t CScanOptions::maxNestedArchive() const { return read(&Values::maxNestedArchive); }
uint32_t CScanOptions::acceptableUnpackedSize() const { return read(&Values::acceptableUnpackedSize); }
std::string CScanOptions::pwdArchiveAllowed() const { return read(&Values::pwdArchiveAllowed); }
bool CScanOptions::archiveLftrExe() const { return read(&Values::archiveLftrExe); }
bool CScanOptions::archiveLftrOle() const { return read(&Values::archiveLftrOle); }
int32_t CScanOptions::scanMime() const { return read(&Values::scanMime); }
std::string CScanOptions::mimeIncluded() const { return read(&Values::mimeIncluded); }
std::string CScanOptions::mimeExcluded() const { return read(&Values::mimeExcluded); }
int32_t CScanOptions::scanMimeHeaders() const { return read(&Values::scanMimeHeaders); }
int32_t CScanOptions::suspectMalformedMails() const { return read(&Values::suspectMalformedMails); }
int32_t CScanOptions::suspectPartialMails() const { return read(&Values::suspectPartialMails); }
int32_t CScanOptions::stopOnDecompressionErrors() const { return read(&Values::stopOnDecompressionErrors); }
int32_t CScanOptions::maxNestedMime() const { return read(&Values::maxNestedMime); }
int32_t CScanOptions::maxTimeout() const { return read(&Values::maxTimeout); }
bool CScanOptions::reportSpamTests() const { return read(&Values::reportSpamTests); }
bool CScanOptions::ctQueryOnly() const { return read(&Values::ctQueryOnly); }
bool CScanOptions::vod() const { return read(&Values::vod); }
bool CScanOptions::greywareCheck() const { return read(&Values::greywareCheck); }
bool CScanOptions::continueIfGreyware() const { return read(&Values::continueIfGreyware); }
bool CScanOptions::spamHeuristics() const { return read(&Values::spamHeuristics); }
int32_t CScanOptions::spamThreshold() const { return read(&Values::spamThreshold); }
bool CScanOptions::ctRefid() const { return read(&Values::ctRefid); }
bool CScanOptions::rescan() const { return read(&Values::rescan); }
bool CScanOptions::virusHeuristics() const { return read(&Values::virusHeuristics); }
bool CScanOptions::virusSandbox() const { return read(&Values::virusSandbox); }

void ApplyClientTypeAdjustment(CScanOptions& options, uint16_t clientType) {
  if (clientType == 2 || clientType == 4) options.setMaxNestedMime(0);
  if (clientType == 2 || clientType == 4 || clientType == 8) {
    options.setSuspectMalformedMails(0);
    options.setSuspectPartialMails(0);
    options.setStopOnDecompressionErrors(0);
  }
}

void FillClientDefaults(CScanOptions& defaults, const ScanOptionSettings& settings, uint16_t clientType,
                        const char* defaultOptionString) {
  defaults.setDefaults();
  defaults.copyFromSettings(settings);
  ApplyClientTypeAdjustment(defaults, clientType);
  defaults.parse(defaultOptionString);
}

void FillTransactionOptions(CScanOptions& transaction, const CScanOptions& clientDefaults,
                            const char* requestOptionString) {
  transaction.copyFrom(clientDefaults);
  transaction.parse(requestOptionString);
}

}  // namespace nvavsd

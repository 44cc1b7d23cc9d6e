#include "scan-server/scan/scan_options.h"

#include <getopt.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <type_traits>
#include <variant>
#include <vector>

#include "foundation/trace/trace.h"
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

namespace table = scan_option;
using table::Read;
using table::Row;
using table::Show;

constexpr int kFirstCode = 0x100;
constexpr int kRowCount = static_cast<int>(sizeof table::kRows / sizeof table::kRows[0]);

// The parser's word table: a row's code is kFirstCode plus its index.
const struct option* WordTable() {
  static const std::vector<struct option> words = [] {
    std::vector<struct option> w;
    for (int i = 0; i < kRowCount; ++i)
      if (table::kRows[i].word != nullptr)
        w.push_back({table::kRows[i].word, required_argument, nullptr, kFirstCode + i});
    w.push_back({nullptr, 0, nullptr, 0});
    return w;
  }();
  return words.data();
}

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

// A row's value of a word.
int32_t ReadNumber(const Row& row, const char* value) {
  if (row.read == Read::kFlag) return LeadingInt(value) != 0;
  int32_t v = LeadingInt(value);
  return v < row.min || v > row.max ? row.fallback : v;
}

void ApplyWord(const Row& row, const char* value, ScanOptionValues& v) {
  std::visit(
      [&](auto member) {
        auto& field = v.*member;
        using T = std::remove_reference_t<decltype(field)>;
        if constexpr (std::is_same_v<T, std::string>) {
          ExtensionListToPatterns(value ? value : "", field);
        } else {
          field = static_cast<T>(ReadNumber(row, value));
        }
      },
      row.field);
}

const char* OnOff(bool on) { return on ? "Enabled" : "Disabled"; }
const char* YesNo(bool on) { return on ? "Yes" : "No"; }

// One line of the options dump.
void DumpLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
void DumpLine(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  DebugTraceV(kModule, TRACE_INFO, 5, format, ap);
  va_end(ap);
}

void DumpRow(const Row& row, const ScanOptionValues& v) {
  std::visit(
      [&](auto member) {
        const auto& field = v.*member;
        using T = std::remove_cvref_t<decltype(field)>;
        if constexpr (std::is_same_v<T, std::string>) {
          DumpLine("%s: %s\n", row.label, field.c_str());
        } else {
          const int64_t n = field;
          switch (row.show) {
            case Show::kOnOff: DumpLine("%s: %s\n", row.label, OnOff(n != 0)); break;
            case Show::kYesNo: DumpLine("%s: %s\n", row.label, YesNo(n != 0)); break;
            case Show::kSafeUnsafe: DumpLine("%s: %s\n", row.label, n == 1 ? "Unsafe" : "Safe"); break;
            case Show::kQuery: DumpLine("%s: %s\n", row.label, n != 0 ? "'Query Only'" : "'Query & Update'"); break;
            case Show::kSigned: DumpLine("%s: %lld\n", row.label, static_cast<long long>(n)); break;
            case Show::kUnsigned: DumpLine("%s: %u\n", row.label, static_cast<unsigned>(n)); break;
            case Show::kText: DumpLine("%s: %lld\n", row.label, static_cast<long long>(n)); break;
            case Show::kGreyware:
              DumpLine("%s: %s, continue if grayware found: %s\n", row.label, OnOff(n != 0), YesNo(n > 1));
              break;
          }
        }
      },
      row.field);
}

}  // namespace

void ExtensionListToPatterns(const std::string& value, std::string& list) {
  if (value.find_first_of("\r\n") != std::string::npos) {
    list = value;
    return;
  }
  make_wildcard_list(value.c_str(), list);
}

void CScanOptions::ApplySettings(const ScanOptionSettings& s, ScanOptionValues& v) {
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
  v.greyware = s.graywareScan;
}

const ScanOptionValues& CScanOptions::BuiltInDefaults() {
  static const ScanOptionValues defaults = [] {
    ScanOptionValues v;
    // The fields that have a setting start from the settings' defaults;
    // grayware keeps the record's own (off).
    ApplySettings(ScanOptionSettings{}, v);
    v.greyware = ScanOptionValues{}.greyware;
    return v;
  }();
  return defaults;
}

CScanOptions::CScanOptions(Sharing sharing)
    : m_lock(sharing == Shared ? std::make_unique<NvReadWriteLock>() : nullptr), m_v(BuiltInDefaults()) {}

void CScanOptions::setDefaults() {
  ScanOptionValues v = BuiltInDefaults();
  WriteGuard guard(m_lock.get());
  m_v = std::move(v);
}

void CScanOptions::copyFromSettings(const ScanOptionSettings& s) {
  WriteGuard guard(m_lock.get());
  ApplySettings(s, m_v);
}

void CScanOptions::copyFrom(const CScanOptions& other) {
  if (&other == this) return;
  ScanOptionValues copy;
  {
    ReadGuard source(other.m_lock.get());
    copy = other.m_v;
  }
  WriteGuard guard(m_lock.get());
  m_v = std::move(copy);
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
    int code = getopt_long_only_r(words.argc(), words.argv(), WordTable(), nullptr, &state);
    if (code == -1) break;
    if (code >= kFirstCode && code < kFirstCode + kRowCount) {
      ApplyWord(table::kRows[code - kFirstCode], state.optarg, m_v);
    } else {
      NVTRACE(kModule, TRACE_WARNING, 1, "Unknown options: %d", code);
    }
  }
  return true;
}

void CScanOptions::relaxMailChecks(bool alsoMailNesting) {
  WriteGuard guard(m_lock.get());
  if (alsoMailNesting) m_v.maxNestedMime = 0;
  m_v.suspectMalformedMails = 0;
  m_v.suspectPartialMails = 0;
  m_v.stopOnDecompressionErrors = 0;
}

void CScanOptions::dump() const {
  if (!DebugIsOutputOn()) return;
  ScanOptionValues v;
  {
    ReadGuard guard(m_lock.get());
    v = m_v;
  }
  for (const Row& row : table::kRows)
    if (row.label != nullptr) DumpRow(row, v);
}

void ApplyClientTypeAdjustment(CScanOptions& options, uint16_t clientType) {
  if (clientType == 2 || clientType == 4 || clientType == 8) options.relaxMailChecks(clientType != 8);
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

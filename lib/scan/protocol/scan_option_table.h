#pragma once
// The scan options, one row per option, the one table that both ends walk:
// the scan client's encoder (scan-client/manager/scan_request_options.h)
// writes the words a request sets, the scan server's option parser
// (scan-server/scan/scan_options.h) reads them into its record, applies its
// layers and dumps the record. A new option is a row here, the member it
// fills on each side, the scanner code that sets it and the server code that
// reads it; no other file spells a word.
//
// On the wire a word goes out as "-<word>=<value>", words separated by one
// blank, in the rows' sendOrder; a flag is "1" or "0", a number decimal, a
// list its pattern lines between double quotes.
//
// A row:
//  - word: the option word; null for a field of the server's record that no
//    word sets (the server's settings or the client type fill it).
//  - field: the member of Values the server keeps the value in. Members that
//    a server setting feeds take their built-in defaults from the settings'
//    defaults (ScanOptionSettings in scan-server/scan/scan_options.h); the
//    others from their initialisers below.
//  - read: how the server reads the value: kFlag, any non-zero leading
//    integer is 1 ("3x" is 3, "x" is 0); kNumber, the leading decimal integer,
//    and with a range [min, max] a value outside it becomes `fallback`;
//    kList, an extension list made pattern lines (ExtensionListToPatterns).
//  - label, show: the dump line "<label>: <value>"; a null label is not
//    dumped. Lines are dumped in table order.
//  - sent: the member of Request the client sends it from (none: the client
//    never sends it). An optional member goes out only when set, a plain one
//    always, a list only when not empty (the server keeps its own list then).
//  - sendOrder: its place in the client's string (ascending).
//  - archiveOnly: sent only when the request's scanArchive is set and true.
//  - noLimit: for a number, the value sent for one below 1 (0: sent as is).
#include <climits>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace nvavsd::scan_option {

// The words that other code looks for by name (the result keywords answer
// them, the client checks the server's support for spam checking).
inline constexpr char kVirusCheck[] = "virus-check";
inline constexpr char kSpamCheck[] = "spam-check";
inline constexpr char kVod[] = "vod";
inline constexpr char kCtRefid[] = "ct-refid";

// Values of greyware-check: 0 off, 1 detections reported, above 1 reported
// and the remaining engines and archive members still scanned.
enum class GreywareCheck : int { kOff = 0, kReport = 1, kReportAndContinue = 2 };

// The archive nesting sent for "no limit" (a setting below 1).
inline constexpr int kUnlimitedArchiveNesting = 255;
// The mail nesting sent for "no limit"; the server's unpacking budget still
// bounds the depth. (0 is no limit only for a scanner's own setting: sent,
// it opens no mail.)
inline constexpr int kUnlimitedMailNesting = 255;

// The scan server's record of the options of a client, transaction or scan
// request. Flags kept as integers hold 0 or 1 once a word set them, and
// what the settings gave before.
struct Values {
  bool virusCheck = true;
  bool spamCheck = false;
  int32_t maxNestedArchive{};
  int32_t scanArchive{};
  std::string archiveIncluded;
  std::string archiveExcluded;
  std::string archiveDisallowed;
  int32_t suspectNestedArchive{};
  int32_t suspectPwdArchive{};
  std::string pwdArchiveAllowed;
  uint32_t acceptableUnpackedSize{};
  bool archiveLftrExe = true;
  bool archiveLftrOle = true;
  int32_t scanMime{};
  std::string mimeIncluded;
  std::string mimeExcluded;
  int32_t scanMimeHeaders{};
  int32_t suspectMalformedMails{};
  int32_t suspectPartialMails{};
  int32_t stopOnDecompressionErrors = 1;
  int32_t maxNestedMime{};
  int32_t maxTimeout{};  // seconds
  bool reportSpamTests = false;
  bool ctQueryOnly = true;
  bool vod = false;
  // A GreywareCheck level. Grayware is looked for only when the settings or
  // a request ask for it: off in the built-in record whatever the settings'
  // default.
  int32_t greyware = 0;
  bool spamHeuristics = false;
  int32_t spamThreshold = 9;
  bool ctRefid = false;
  bool rescan = false;
  bool virusHeuristics = false;
  bool virusSandbox = false;
};

// What a scanner asks of one request, typed. A plain value type.
struct Request {
  // The scan client's own words.
  std::optional<bool> virusCheck;
  std::optional<bool> spamCheck;
  std::optional<bool> reportSpamTests;
  std::optional<bool> suspectMalformedMails;
  std::optional<bool> suspectPartialMails;
  // A scanner's words.
  std::optional<bool> virusHeuristics;
  std::optional<int32_t> maxNestedMime;
  std::optional<bool> scanMime;
  std::optional<bool> scanArchive;
  std::optional<GreywareCheck> greywareCheck;
  // Only with scanArchive on.
  std::optional<bool> archiveRealTypes;  // members recognised as programs or OLE documents scanned anyway
  int32_t maxNestedArchive = 3;          // below 1: no limit (kUnlimitedArchiveNesting)
  bool suspectNestedArchive = true;
  bool suspectPasswordArchive = true;
  std::string archiveIncluded;  // pattern lines; empty: the server's list
  std::string archiveExcluded;
  std::string archiveDisallowed;
  // The spam and outbreak query's words.
  std::optional<bool> vod;
  std::optional<bool> ctQueryOnly;
  std::optional<bool> spamHeuristics;
  std::optional<int32_t> spamThreshold;  // 0..9; the server takes any other as 9
  std::optional<bool> ctRefid;
};

enum class Read : uint8_t { kFlag, kNumber, kList };

// How a dump line shows the value.
enum class Show : uint8_t {
  kOnOff,       // non-zero "Enabled", zero "Disabled"
  kYesNo,       // "Yes", "No"
  kSafeUnsafe,  // 1 "Unsafe", any other "Safe"
  kQuery,       // non-zero "'Query Only'", zero "'Query & Update'"
  kSigned,      // decimal
  kUnsigned,    // decimal of the value taken as unsigned
  kText,        // as it stands
  kGreyware,    // "<on/off>, continue if grayware found: <yes/no>" of the level
};

using Field = std::variant<bool Values::*, int32_t Values::*, uint32_t Values::*, std::string Values::*>;
using Source =
    std::variant<std::monostate, std::optional<bool> Request::*, bool Request::*, std::optional<int32_t> Request::*,
                 int32_t Request::*, std::optional<GreywareCheck> Request::*, std::string Request::*>;

struct Row {
  const char* word = nullptr;
  Field field;
  Read read = Read::kFlag;
  int32_t min = INT32_MIN, max = INT32_MAX, fallback = 0;
  const char* label = nullptr;
  Show show = Show::kOnOff;
  Source sent{};
  int sendOrder = 0;
  bool archiveOnly = false;
  int32_t noLimit = 0;
};

namespace detail {
using V = Values;
using R = Request;
}  // namespace detail

// In dump order.
// clang-format off
inline constexpr Row kRows[] = {
    {.word = kVirusCheck, .field = &detail::V::virusCheck, .label = "Check for viruses",
     .sent = &detail::R::virusCheck, .sendOrder = 10},
    {.word = kSpamCheck, .field = &detail::V::spamCheck, .label = "Check for spam",
     .sent = &detail::R::spamCheck, .sendOrder = 20},
    {.word = "max-nested-archive", .field = &detail::V::maxNestedArchive, .read = Read::kNumber,
     .label = "Max nested levels", .show = Show::kSigned, .sent = &detail::R::maxNestedArchive, .sendOrder = 130,
     .archiveOnly = true, .noLimit = kUnlimitedArchiveNesting},
    {.word = "scan-archive", .field = &detail::V::scanArchive, .label = "Scan in archives",
     .sent = &detail::R::scanArchive, .sendOrder = 90},
    {.word = "archive-included", .field = &detail::V::archiveIncluded, .read = Read::kList,
     .label = "Files included on scanning inside archives", .show = Show::kText,
     .sent = &detail::R::archiveIncluded, .sendOrder = 160, .archiveOnly = true},
    {.word = "archive-excluded", .field = &detail::V::archiveExcluded, .read = Read::kList,
     .label = "Files excluded on scanning inside archives", .show = Show::kText,
     .sent = &detail::R::archiveExcluded, .sendOrder = 170, .archiveOnly = true},
    {.word = "archive-disallowed", .field = &detail::V::archiveDisallowed, .read = Read::kList,
     .label = "Files disallowed on scanning inside archives", .show = Show::kText,
     .sent = &detail::R::archiveDisallowed, .sendOrder = 180, .archiveOnly = true},
    {.word = "suspect-nested-archive", .field = &detail::V::suspectNestedArchive,
     .label = "Max nesting levels treat as", .show = Show::kSafeUnsafe, .sent = &detail::R::suspectNestedArchive,
     .sendOrder = 140, .archiveOnly = true},
    {.word = "suspect-pwd-archive", .field = &detail::V::suspectPwdArchive, .label = "Password protected treat as",
     .show = Show::kSafeUnsafe, .sent = &detail::R::suspectPasswordArchive, .sendOrder = 150, .archiveOnly = true},
    {.field = &detail::V::pwdArchiveAllowed, .read = Read::kList, .label = "Files allowed in pwd-protected archives",
     .show = Show::kText},
    {.field = &detail::V::acceptableUnpackedSize, .read = Read::kNumber},
    {.word = "archive-lftr-exe", .field = &detail::V::archiveLftrExe, .label = "Detect EXE inside archives",
     .sent = &detail::R::archiveRealTypes, .sendOrder = 110, .archiveOnly = true},
    {.word = "archive-lftr-ole", .field = &detail::V::archiveLftrOle, .label = "Detect OLE inside archives",
     .sent = &detail::R::archiveRealTypes, .sendOrder = 120, .archiveOnly = true},
    {.word = "scan-mime", .field = &detail::V::scanMime, .label = "Scan emails", .sent = &detail::R::scanMime,
     .sendOrder = 80},
    {.word = "mime-included", .field = &detail::V::mimeIncluded, .read = Read::kList,
     .label = "Scan files inside mail messages", .show = Show::kText},
    {.word = "mime-excluded", .field = &detail::V::mimeExcluded, .read = Read::kList,
     .label = "Don't scan files inside mail messages", .show = Show::kText},
    {.word = "scan-mime-headers", .field = &detail::V::scanMimeHeaders, .read = Read::kNumber, .min = 0, .max = 2,
     .fallback = 2, .label = "Scan email headers", .show = Show::kUnsigned},
    {.word = "suspect-malformed-mails", .field = &detail::V::suspectMalformedMails,
     .label = "Suspect malformed emails", .sent = &detail::R::suspectMalformedMails, .sendOrder = 40},
    {.word = "suspect-partial-mails", .field = &detail::V::suspectPartialMails, .label = "Treat partial emails as",
     .show = Show::kSafeUnsafe, .sent = &detail::R::suspectPartialMails, .sendOrder = 50},
    {.field = &detail::V::stopOnDecompressionErrors, .label = "Stop on decompression errors"},
    {.word = "max-nested-mime", .field = &detail::V::maxNestedMime, .read = Read::kNumber,
     .label = "Max email nested levels", .show = Show::kSigned, .sent = &detail::R::maxNestedMime, .sendOrder = 70},
    {.field = &detail::V::maxTimeout, .read = Read::kNumber, .label = "Maximum timeout", .show = Show::kSigned},
    {.word = "report-spam-tests", .field = &detail::V::reportSpamTests, .label = "Report spam tests",
     .sent = &detail::R::reportSpamTests, .sendOrder = 30},
    {.word = "ct-query-only", .field = &detail::V::ctQueryOnly, .label = "Commtouch query", .show = Show::kQuery,
     .sent = &detail::R::ctQueryOnly, .sendOrder = 200},
    {.word = kVod, .field = &detail::V::vod, .label = "Virus Outbreak Detection (VOD)", .sent = &detail::R::vod,
     .sendOrder = 190},
    {.word = "greyware-check", .field = &detail::V::greyware, .read = Read::kNumber, .label = "Check for grayware",
     .show = Show::kGreyware, .sent = &detail::R::greywareCheck, .sendOrder = 100},
    {.word = "spam-heuristics", .field = &detail::V::spamHeuristics, .label = "Spam heuristics",
     .sent = &detail::R::spamHeuristics, .sendOrder = 210},
    {.word = "spam-threshold", .field = &detail::V::spamThreshold, .read = Read::kNumber, .min = 0, .max = 9,
     .fallback = 9, .label = "Spam threshold", .show = Show::kUnsigned, .sent = &detail::R::spamThreshold,
     .sendOrder = 220},
    {.word = kCtRefid, .field = &detail::V::ctRefid, .label = "Report CtEngine RefID", .sent = &detail::R::ctRefid,
     .sendOrder = 230},
    {.word = "rescan", .field = &detail::V::rescan, .label = "Rescan", .show = Show::kYesNo},
    {.word = "virus-heuristics", .field = &detail::V::virusHeuristics, .label = "Virus Heuristics",
     .show = Show::kYesNo, .sent = &detail::R::virusHeuristics, .sendOrder = 60},
    {.word = "virus-sandbox", .field = &detail::V::virusSandbox, .label = "Virus Sandbox", .show = Show::kYesNo},
};
// clang-format on

// Whether `word` is an option word of the table.
constexpr bool IsWord(std::string_view word) {
  for (const Row& row : kRows)
    if (row.word != nullptr && word == row.word) return true;
  return false;
}

namespace detail {
// Every word once; every row the client sends has a word and a place of
// its own in the string.
constexpr bool TableIsSound() {
  constexpr size_t n = sizeof kRows / sizeof kRows[0];
  for (size_t i = 0; i < n; ++i) {
    const Row& a = kRows[i];
    const bool sent = !std::holds_alternative<std::monostate>(a.sent);
    if (sent && (a.word == nullptr || a.sendOrder <= 0)) return false;
    for (size_t j = i + 1; j < n; ++j) {
      const Row& b = kRows[j];
      if (a.word != nullptr && b.word != nullptr && std::string_view(a.word) == b.word) return false;
      if (sent && a.sendOrder == b.sendOrder) return false;
    }
  }
  return true;
}
static_assert(TableIsSound());
}  // namespace detail

}  // namespace nvavsd::scan_option

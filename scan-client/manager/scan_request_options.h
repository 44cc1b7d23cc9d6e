#pragma once
// The options of one scan request, typed, and their one encoder into the
// option string the scan server parses. Every scanner (the SMTP sink, the
// store scanner, the on-demand scanner) fills a ScanRequestOptions from its
// own settings and hands the encoded text to the scan client through
// SM_CONTEXT_IF::GetScanOptions; the client encodes its own words (virus and
// spam checking, the mail checks it turns off) the same way and puts them in
// front. The words are those of scan-server/protocol/scan_option_names.h.
//
// Encoding: "-<word>=<value>" per set field, separated by one blank, in the
// order of the struct's members; a flag is "1" or "0"; a list is its pattern
// lines between double quotes and is left out when empty (the server keeps
// its own list then) or when it could break out of its quotes (see
// IsQuotableList; traced). The archive words go out only when scanArchive is
// set and true. A plain value type; no locks.
//
// Mails: scanMime with maxNestedMime of 1 or more asks the server to open
// mails it finds in the object (an attached mail whatever its name, a mail
// in an archive) and scan their parts; a mail nested deeper than
// maxNestedMime (0: any mail) goes whole to the engines, which open it with
// their own mail, archive and encoding parsing when scanArchive and
// scanMime are on (WholeMailOptions).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "scan-server/protocol/scan_option_names.h"

namespace velmoran::scanclient {

using nvavsd::scan_option::GreywareCheck;
using nvavsd::scan_option::kUnlimitedArchiveNesting;
using nvavsd::scan_option::kUnlimitedMailNesting;

struct ScanRequestOptions {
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

// The options of the scan of a whole mail or store item as received, under
// the part walk: nothing opened by the server's own walk, the engines'
// own mail, archive and encoding parsing on, grayware not reported.
ScanRequestOptions WholeMailOptions(bool virusHeuristics);

// The option string of `options`.
std::string EncodeScanOptions(const ScanRequestOptions& options);

// Whether a list can stand between the quotes of its word: no double quote,
// no control character but the line breaks that separate its patterns, and
// no trailing backslash (which would escape the closing quote).
bool IsQuotableList(std::string_view list);

}  // namespace velmoran::scanclient

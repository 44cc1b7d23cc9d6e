#pragma once
// The options of one scan request, typed, and their one encoder into the
// option string the scan server parses. Every scanner (the SMTP sink, the
// store scanner, the on-demand scanner) fills a ScanRequestOptions from its
// own settings and hands the encoded text to the scan client through
// SM_CONTEXT_IF::GetScanOptions; the client encodes its own words (virus and
// spam checking, the mail checks it turns off) the same way and puts them in
// front. The options, their words and how each is sent are the rows of
// lib/scan/protocol/scan_option_table.h; the encoder walks them. A list
// that could break out of its quotes (see IsQuotableList) is left out and
// traced. A plain value type; no locks.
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

#include "lib/scan/protocol/scan_option_table.h"

namespace velmoran::scanclient {

using nvavsd::scan_option::GreywareCheck;
using nvavsd::scan_option::kUnlimitedArchiveNesting;
using nvavsd::scan_option::kUnlimitedMailNesting;

using ScanRequestOptions = nvavsd::scan_option::Request;

// The options of the scan of a whole mail or store item as received, under
// the part walk: nothing opened by the server's own walk, the engines'
// own mail, archive and encoding parsing on. Grayware is reported when the
// scanner's grayware policy acts on what this scan finds (`grayware`), and
// the engines go on past it, so that an infection found after it still
// decides.
ScanRequestOptions WholeMailOptions(bool virusHeuristics, bool grayware);

// The option string of `options`.
std::string EncodeScanOptions(const ScanRequestOptions& options);

// Whether a list can stand between the quotes of its word: no double quote,
// no control character but the line breaks that separate its patterns, and
// no trailing backslash (which would escape the closing quote).
bool IsQuotableList(std::string_view list);

}  // namespace velmoran::scanclient

#pragma once
// The words of the scan option string, the one list that both ends use: the
// scan client's encoder (scan-client/manager/scan_request_options.h) writes
// them, the scan server's option parser (scan-server/scan/scan_options.cpp)
// reads them. A word goes out as "-<word>=<value>", words separated by one
// blank, a list value between double quotes. No other file spells a word.
namespace nvavsd::scan_option {

inline constexpr char kVirusCheck[] = "virus-check";
inline constexpr char kSpamCheck[] = "spam-check";
inline constexpr char kReportSpamTests[] = "report-spam-tests";
inline constexpr char kScanArchive[] = "scan-archive";
inline constexpr char kMaxNestedArchive[] = "max-nested-archive";
inline constexpr char kArchiveIncluded[] = "archive-included";
inline constexpr char kArchiveExcluded[] = "archive-excluded";
inline constexpr char kSuspectPwdArchive[] = "suspect-pwd-archive";
inline constexpr char kArchiveLftrExe[] = "archive-lftr-exe";
inline constexpr char kArchiveLftrOle[] = "archive-lftr-ole";
inline constexpr char kSuspectNestedArchive[] = "suspect-nested-archive";
inline constexpr char kScanMime[] = "scan-mime";
inline constexpr char kMaxNestedMime[] = "max-nested-mime";
inline constexpr char kMimeIncluded[] = "mime-included";
inline constexpr char kMimeExcluded[] = "mime-excluded";
inline constexpr char kScanMimeHeaders[] = "scan-mime-headers";
inline constexpr char kSuspectMalformedMails[] = "suspect-malformed-mails";
inline constexpr char kSuspectPartialMails[] = "suspect-partial-mails";
inline constexpr char kCtQueryOnly[] = "ct-query-only";
inline constexpr char kVod[] = "vod";
inline constexpr char kGreywareCheck[] = "greyware-check";
inline constexpr char kSpamHeuristics[] = "spam-heuristics";
inline constexpr char kSpamThreshold[] = "spam-threshold";
inline constexpr char kCtRefid[] = "ct-refid";
inline constexpr char kRescan[] = "rescan";
inline constexpr char kVirusHeuristics[] = "virus-heuristics";
inline constexpr char kVirusSandbox[] = "virus-sandbox";
inline constexpr char kArchiveDisallowed[] = "archive-disallowed";

// Values of greyware-check as the parser reads them: 0 off, 1 detections
// reported, above 1 reported and the remaining engines and archive members
// still scanned.
enum class GreywareCheck : int { kOff = 0, kReport = 1, kReportAndContinue = 2 };

// The archive nesting sent for "no limit" (a setting below 1).
inline constexpr int kUnlimitedArchiveNesting = 255;
// The mail nesting sent for "no limit"; the server's unpacking budget still
// bounds the depth. (0 is no limit only for a scanner's own setting: sent,
// it opens no mail.)
inline constexpr int kUnlimitedMailNesting = 255;

}  // namespace nvavsd::scan_option

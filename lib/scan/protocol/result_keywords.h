#pragma once
// The keywords of a scan result text, the one definition that both ends
// use: the scan server writes them into the text it answers a request with
// (scan-server/scan/scan_request.cpp), the scan client puts its rulebase
// version before the spam level (scan-client/manager/nvcip_interaction.cpp)
// and the scanners read them back (the SMTP sink's spam and outbreak query).
// A keyword answers the scan option of the same word (scan_option_table.h)
// followed by "=":
//
//   virus-check=<threat name or "Clean">   the virus verdict
//   ct-refid=[<id>]                         the classification's reference
//   vod=<level>                             the outbreak threat level
//   spam-check=<level>                      the spam level
//   spam-tests=<tests>                      the spam tests, to the text's end
//   database-version=[<version>]            the spam rulebase (the client's)
//
// Keywords stand in the text separated by one blank. The reader takes any
// bytes: every keyword is searched case-sensitively anywhere in the text and
// its first occurrence counts.
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/scan/protocol/scan_option_table.h"

namespace nvavsd::result_keyword {

inline constexpr std::string_view kVirusCheck = "virus-check=";
inline constexpr std::string_view kRefId = "ct-refid=";
inline constexpr std::string_view kVod = "vod=";
inline constexpr std::string_view kSpamCheck = "spam-check=";
inline constexpr std::string_view kSpamTests = "spam-tests=";
inline constexpr std::string_view kDatabaseVersion = "database-version=";

// The result keyword of an option word is that word and "=".
constexpr bool AnswersOption(std::string_view keyword, std::string_view word) {
  return keyword.size() == word.size() + 1 && keyword.substr(0, word.size()) == word && keyword.back() == '=' &&
         scan_option::IsWord(word);
}
static_assert(AnswersOption(kVirusCheck, scan_option::kVirusCheck));
static_assert(AnswersOption(kRefId, scan_option::kCtRefid));
static_assert(AnswersOption(kVod, scan_option::kVod));
static_assert(AnswersOption(kSpamCheck, scan_option::kSpamCheck));

// The verdict a virus check without a finding writes.
inline constexpr char kClean[] = "Clean";

// Each keyword with its value, as the text carries it.
std::string VirusCheck(std::string_view threat);  // kClean for an empty threat
std::string RefId(std::string_view id);
std::string Vod(uint32_t level);
std::string SpamCheck(int32_t level);
std::string SpamTests(std::string_view tests);
std::string DatabaseVersion(std::string_view version);

// What a result text says about spam and outbreaks.
struct ResultKeywords {
  bool hasSpamCheck = false;    // "spam-check=" is present
  int spamCheck = 0;            // the digits after it, at most INT_MAX (none: 0)
  std::string databaseVersion;  // "database-version=[...]"
  std::string refId;            // "ct-refid=[...]"
  std::string tests;            // "spam-tests=" to the end, trimmed
  bool vod = false;             // "vod=1" is present
};
// A bracket value is the text between the first "[" after the keyword and
// the first "]" after that; empty when there is none or no "]".
ResultKeywords Read(std::string_view text);

}  // namespace nvavsd::result_keyword

#include "lib/scan/protocol/result_keywords.h"

#include <climits>

#include "foundation/text/strings.h"

namespace nvavsd::result_keyword {
namespace {

std::string Keyword(std::string_view keyword, std::string_view value) {
  std::string text(keyword);
  text += value;
  return text;
}

std::string Bracketed(std::string_view keyword, std::string_view value) {
  std::string text(keyword);
  text += '[';
  text += value;
  text += ']';
  return text;
}

bool IsResultDigit(char c) { return c >= '0' && c <= '9'; }

// The decimal digits at the start of `text` as a number of at most INT_MAX.
int LeadingNumber(std::string_view text) {
  long long value = 0;
  for (size_t i = 0; i < text.size() && IsResultDigit(text[i]); ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > INT_MAX) return INT_MAX;
  }
  return static_cast<int>(value);
}

// The text after the first occurrence of `keyword`; npos when absent.
size_t After(std::string_view text, std::string_view keyword) {
  const size_t at = text.find(keyword);
  return at == std::string_view::npos ? at : at + keyword.size();
}

std::string BracketValue(std::string_view text, std::string_view keyword) {
  const size_t after = After(text, keyword);
  if (after == std::string_view::npos) return {};
  const size_t open = text.find('[', after);
  if (open == std::string_view::npos) return {};
  const size_t close = text.find(']', open + 1);
  if (close == std::string_view::npos) return {};
  return std::string(text.substr(open + 1, close - open - 1));
}

}  // namespace

std::string VirusCheck(std::string_view threat) { return Keyword(kVirusCheck, threat.empty() ? kClean : threat); }

std::string RefId(std::string_view id) { return Bracketed(kRefId, id); }

std::string Vod(uint32_t level) { return Keyword(kVod, std::to_string(level)); }

std::string SpamCheck(int32_t level) { return Keyword(kSpamCheck, std::to_string(level)); }

std::string SpamTests(std::string_view tests) { return Keyword(kSpamTests, tests); }

std::string DatabaseVersion(std::string_view version) { return Bracketed(kDatabaseVersion, version); }

ResultKeywords Read(std::string_view text) {
  ResultKeywords k;
  const size_t check = After(text, kSpamCheck);
  if (check != std::string_view::npos) {
    k.hasSpamCheck = true;
    k.spamCheck = LeadingNumber(text.substr(check));
  }
  k.databaseVersion = BracketValue(text, kDatabaseVersion);
  k.refId = BracketValue(text, kRefId);
  const size_t tests = After(text, kSpamTests);
  if (tests != std::string_view::npos) k.tests = std::string(Trimmed(text.substr(tests), TrimSet::Ascii));
  k.vod = text.find(Vod(1)) != std::string_view::npos;
  return k;
}

}  // namespace nvavsd::result_keyword

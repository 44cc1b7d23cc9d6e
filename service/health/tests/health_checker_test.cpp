// The health report's pieces that need no agent: the escaping of texts and
// attribute values, the database date read from a version text, and the
// ctime text of a time.
#include "service/health/health_checker.h"

#include <gtest/gtest.h>

#include <ctime>

#include "service/health/xml_text.h"
#include "tests/support/scoped_tz.h"

namespace velmoran::health {
namespace {

TEST(XmlText, EscapesMarkupAndReplacesWhatXmlForbids) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain text", "plain text"},
      {"a<b>&'\"c", "a&lt;b&gt;&amp;&apos;&quot;c"},
      {"tab\tlf\ncr\r", "tab\tlf\ncr&#13;"},
      {std::string("nul\0x", 5), "nul\xEF\xBF\xBDx"},
      {"\x01\x1f\x7f", "\xEF\xBF\xBD\xEF\xBF\xBD\x7f"},
      {"\xEF\xBF\xBE\xEF\xBF\xBF", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // U+FFFE, U+FFFF
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a lone surrogate
      {"\xC3\xA9 \xF0\x9F\x98\x80", "\xC3\xA9 \xF0\x9F\x98\x80"},
      {"cut \xE2\x82", "cut \xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    std::string out = "<";
    AppendXmlText(out, c.in);
    EXPECT_EQ(out, "<" + c.out) << c.in;
  }
}

TEST(DatabaseDate, LocalMidnightOfTheLeadingDate) {
  velmoran::test::ScopedTz tz("XST-5");  // five hours east of UTC, no daylight saving time
  // 2026-12-10 00:00 UTC and 2025-11-30 00:00 UTC, less five hours.
  constexpr int64_t kDec10 = 1796860800 - 5 * 3600;
  constexpr int64_t kNov30 = 1764460800 - 5 * 3600;
  const struct {
    const char* text;
    int64_t seconds;
  } cases[] = {
      {"2026-12-10", kDec10},
      {"2026.12.10 build 7", kDec10},
      {"2026/12/09T99", kDec10 - 86400},
      {"2026-11-40", kDec10},          // day 40 of November
      {"2026", kNov30},                    // month 0, day 0: 30 November of the year before
      {"0000-01-01", -1},              // year 0
      {"main.vdb", -1},                // no date at all
      {"", -1},
      {"1969-12-31", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(HealthChecker::ParseDatabaseDate(c.text), c.seconds) << c.text;
}

TEST(DatabaseDate, ReadsUtf16CharactersNotBytes) {
  velmoran::test::ScopedTz tz("UTC0");
  // The year is four characters, whatever their UTF-8 length.
  EXPECT_EQ(HealthChecker::ParseDatabaseDate("2026\xC3\xA9" "12\xC3\xA9" "10"), 1796860800);
}

TEST(TimeText, CtimeWithItsLineFeed) {
  velmoran::test::ScopedTz tz("UTC0");
  EXPECT_EQ(HealthChecker::TimeToText(0), "Thu Jan  1 00:00:00 1970\n");
  EXPECT_EQ(HealthChecker::TimeToText(0xFFFFFFFFu), "Sun Feb  7 06:28:15 2106\n");
}

}  // namespace
}  // namespace velmoran::health

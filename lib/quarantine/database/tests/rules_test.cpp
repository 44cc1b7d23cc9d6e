// Rules of automatic sample submission as the selections read them.
#include <gtest/gtest.h>

#include "lib/quarantine/database/vlt_database.h"

namespace vlt {
namespace {

TEST(SampleRules, ReasonThenPatternAfterTheSeparator) {
  struct Case {
    const char* rule;
    bool taken;
    int32_t reason;
    const char* pattern;
  };
  const Case cases[] = {
      {"410, Forbidden%", true, 410, "Forbidden%"},
      {"300,X", true, 300, ""},  // X is the separator: an empty pattern
      {"200, Email.0Day.Malware", true, 200, "Email.0Day.Malware"},
      {"600,\tHigh virus risk detected", true, 600, "High virus risk detected"},
      {"500, it's a 'quote'", true, 500, "it's a 'quote'"},  // bound, so quotes are plain text
      {"  -7x, %", true, -7, "%"},
      {"abc, y", true, 0, "y"},
      {"99999999999, z", true, INT32_MAX, "z"},
      {"700,", true, 700, ""},  // nothing after the comma
      {"no comma", false, 0, ""},
      {"", false, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    SampleRule r;
    ASSERT_EQ(ParseSampleRule(c.rule, r), c.taken);
    if (!c.taken) continue;
    EXPECT_EQ(r.reason, c.reason);
    EXPECT_EQ(r.pattern, c.pattern);
  }
}

}  // namespace
}  // namespace vlt

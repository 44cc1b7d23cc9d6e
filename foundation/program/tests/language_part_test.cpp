// The language part: the texts a program needs, or the start going on
// without them when the program allows it.
#include "foundation/program/language_part.h"

#include <gtest/gtest.h>

#include "foundation/policy/product_oids.h"
#include "foundation/text/lang.h"
#include "tests/support/temp_root.h"
#include "tests/support/trace/trace_capture.h"

namespace velmoran::program {
namespace {

// The language module has no text 1012.
constexpr std::initializer_list<NvTextRange> kMissingText = {{1004, 1004}, {1012, 1012}};

TEST(LanguagePart, StartsWithItsTextsOrAsTheProgramAllows) {
  velmoran::test::TempRoot root;
  const struct Case {
    const char* what;
    std::initializer_list<NvTextRange> texts;
    bool textsRequired;
    bool started;
  } cases[] = {
      {"texts loaded", kServiceTextRanges, true, true},
      {"a needed text missing", kMissingText, true, false},
      {"an optional text missing", kMissingText, false, true},
  };
  for (const Case& c : cases) {
    velmoran::test::TraceCapture trace(root.path());
    LanguagePart part(
        {.traceModule = "test", .productOid = oid::kProductArea, .texts = c.texts, .textsRequired = c.textsRequired});
    EXPECT_EQ(part.start(), c.started) << c.what;
    // A failed start leaves no language support behind.
    EXPECT_EQ(NvLangGetModuleHandle() != nullptr, c.started) << c.what;
    EXPECT_EQ(NvLocalisedText(1004).empty(), c.texts.size() != kServiceTextRanges.size()) << c.what;
    EXPECT_EQ(trace.Count("init_global_strings() Failed\n"), c.texts.size() == kServiceTextRanges.size() ? 0u : 1u)
        << c.what;
    if (c.started) part.stop();
    EXPECT_EQ(NvLangGetModuleHandle(), nullptr) << c.what;
  }
}

}  // namespace
}  // namespace velmoran::program

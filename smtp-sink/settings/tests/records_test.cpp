// The compiled keyword filter: one reference per compiled handle, given back
// once.
#include "smtp-sink/settings/records.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>

#include "standins/cfilt/cfiltlib.h"

namespace {

using velmoran::smtpsink::ContentFilterEntry;
using velmoran::smtpsink::ContentFilterHandle;
namespace test = velmoran::smtpsink::test;

// A content-filtering library whose handles count their references.
std::map<uintptr_t, int> g_refs;
uintptr_t g_next = 0;
std::map<uintptr_t, int32_t> g_flags;

ContentFilterHandle Compile(const char*, int32_t flags) {
  const uintptr_t id = ++g_next;
  g_refs[id] = 0;
  g_flags[id] = flags;
  return reinterpret_cast<ContentFilterHandle>(id);
}
void AddRef(ContentFilterHandle h) { ++g_refs[reinterpret_cast<uintptr_t>(h)]; }
void Release(ContentFilterHandle h) { --g_refs[reinterpret_cast<uintptr_t>(h)]; }
const test::ContentFilteringCalls kCalls{Compile, AddRef, Release};

class ContentFilterEntryTest : public ::testing::Test {
 protected:
  void SetUp() override { test::SetContentFilteringCalls(&kCalls); }
  void TearDown() override {
    test::SetContentFilteringCalls(nullptr);
    g_refs.clear();
    g_flags.clear();
  }
};

TEST_F(ContentFilterEntryTest, EachHeldHandleIsCountedOnceAndGivenBackOnce) {
  {
    ContentFilterEntry filter;
    filter.compile("virus\nworm");
    const auto first = reinterpret_cast<uintptr_t>(filter.handle());
    ASSERT_NE(first, 0u);
    EXPECT_EQ(g_refs[first], 1);
    EXPECT_EQ(g_flags[first], 10);
    filter.compile("other");
    EXPECT_EQ(g_refs[first], 0) << "a later compile releases the handle it held";
    const auto second = reinterpret_cast<uintptr_t>(filter.handle());
    EXPECT_EQ(g_refs[second], 1);
    filter.compile("");
    EXPECT_EQ(filter.handle(), nullptr) << "an empty text compiles to nothing";
    EXPECT_EQ(g_refs[second], 0);
    filter.compile("again");
  }
  for (const auto& [id, refs] : g_refs) EXPECT_EQ(refs, 0) << "handle " << id << " after destruction";
  EXPECT_EQ(g_refs.size(), 3u) << "the empty text was never compiled";
}

// The content-filtering library's own calls: a list compiles into a filter
// that matches, an empty one into none.
TEST(ContentFilterEntryBuiltIn, CompilesWithTheLibrary) {
  ContentFilterEntry filter;
  filter.compile("virus\n");
  ASSERT_NE(filter.handle(), nullptr);
  char16_t matched[CF_MATCHED_KEYWORD_CHARS] = {};
  const std::u16string text = u"a VIRUS here";
  EXPECT_NE(ContentFiltering_MatchWithResult(filter.handle(), text.data(), static_cast<uint32_t>(text.size()), matched,
                                             CF_MATCHED_KEYWORD_CHARS),
            0);
  EXPECT_EQ(std::u16string(matched), u"virus");
  filter.compile("");
  EXPECT_EQ(filter.handle(), nullptr);
}

}  // namespace

#include "standins/exchange/directory/ldap_text.h"

#include <gtest/gtest.h>

namespace velmoran::exchange::adsi {
namespace {

TEST(LdapText, FilterValuesEscapeEveryFilterCharacter) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain name", "plain name"},
      {"*", "\\2a"},
      {"EXCH)(name=*", "EXCH\\29\\28name=\\2a"},
      {"a\\b", "a\\5cb"},
      {std::string("x\0y", 3), "x\\00y"},
      {"tab\there", "tab\\09here"},
      {"Grüße", "Grüße"},
      {"bad\xff", "bad\\ff"},
      {"CN=Store (1)*,DC=corp", "CN=Store \\281\\29\\2a,DC=corp"},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeFilterValue(c.in), c.out) << c.in;
}

TEST(LdapText, DnValuesEscapeSpecialsAndEdgeBlanks) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Frank, Jr.", "Frank\\, Jr."},
      {"a+b=c", "a\\+b\\=c"},
      {"\"q\" <x>;", "\\\"q\\\" \\<x\\>\\;"},
      {"#lead", "\\#lead"},
      {"mid#", "mid#"},
      {" both ", "\\ both\\ "},
      {"in side", "in side"},
      {std::string("n\0l", 3), "n\\00l"},
      {"\r;Q", "\\0d\\;Q"},
      {"back\\slash", "back\\\\slash"},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeDnValue(c.in), c.out) << c.in;
}

TEST(LdapText, RedundantOuterParenthesesDropped) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"((ObjectClass=x))", "(ObjectClass=x)"},
      {"(((a=b)))", "(a=b)"},
      {"(&(a=b)(c=d))", "(&(a=b)(c=d))"},
      {"((a=b)(c=d))", "((a=b)(c=d))"},
      {"((a=b)", "((a=b)"},
      {"(a=b)", "(a=b)"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(NormalizeFilter(c.in), c.out) << c.in;
}

TEST(LdapText, PathsNameRootDseOrADn) {
  struct Case {
    const char* path;
    bool ok;
    bool root;
    const char* dn;
  } cases[] = {
      {"LDAP://rootDSE", true, true, ""},
      {"ldap://ROOTDSE", true, true, ""},
      {"LDAP://CN=Users,DC=a,DC=corp", true, false, "CN=Users,DC=a,DC=corp"},
      {"LDAP://CN=a/b,DC=corp", true, false, "CN=a/b,DC=corp"},
      {"LDAP://CN=a\\/b,DC=corp", true, false, "CN=a/b,DC=corp"},
      {"LDAP://server/CN=x,DC=corp", false, false, ""},
      {"LDAP://", false, false, ""},
      {"LDAP://nothing", false, false, ""},
      {"GC://CN=x,DC=corp", false, false, ""},
      {"CN=x,DC=corp", false, false, ""},
  };
  for (const Case& c : cases) {
    AdsPath p;
    ASSERT_EQ(ParseAdsPath(c.path, p), c.ok) << c.path;
    if (!c.ok) continue;
    EXPECT_EQ(p.rootDse, c.root) << c.path;
    EXPECT_EQ(p.dn, c.dn) << c.path;
  }
  AdsPath p;
  EXPECT_FALSE(ParseAdsPath(std::string("LDAP://CN=a\0,DC=x", 17), p));
}

TEST(LdapText, RangedNames) {
  struct Case {
    const char* name;
    bool ok;
    const char* attribute;
    bool hasRange;
    uint32_t low, high;
    bool toEnd;
  } cases[] = {
      {"homeMDBBL", true, "homeMDBBL", false, 0, 0, false},
      {"homeMDBBL;range=0-499", true, "homeMDBBL", true, 0, 499, false},
      {"member;Range=1500-*", true, "member", true, 1500, 0, true},
      {"x;range=5-4", false, "", false, 0, 0, false},
      {"x;range=-4", false, "", false, 0, 0, false},
      {"x;range=0-4294967296", false, "", false, 0, 0, false},
      {"x;binary", false, "", false, 0, 0, false},
      {";range=0-1", false, "", false, 0, 0, false},
      {"", false, "", false, 0, 0, false},
  };
  for (const Case& c : cases) {
    RangedName r;
    ASSERT_EQ(ParseRangedName(c.name, r), c.ok) << c.name;
    if (!c.ok) continue;
    EXPECT_EQ(r.attribute, c.attribute);
    EXPECT_EQ(r.hasRange, c.hasRange);
    EXPECT_EQ(r.low, c.low);
    if (!c.toEnd) {
      EXPECT_EQ(r.high, c.high);
    }
    EXPECT_EQ(r.toEnd, c.toEnd);
  }
}

}  // namespace
}  // namespace velmoran::exchange::adsi

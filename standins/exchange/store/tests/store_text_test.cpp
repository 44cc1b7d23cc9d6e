#include <gtest/gtest.h>

#include "standins/exchange/store/store_query.h"
#include "standins/exchange/store/store_url.h"

namespace velmoran::exchange::store {
namespace {

TEST(StoreUrl, ParsesAndWritesBack) {
  struct Case {
    std::string url;
    bool ok;
    const char* domain;
    const char* top;
    std::vector<std::string> names;
    const char* canonical;
  } cases[] = {
      {"file://./backofficestorage/localhost/public folders", true, "localhost", "public folders", {},
       "file://./backofficestorage/localhost/public folders"},
      {"FILE://./BackOfficeStorage/corp.test/MBX/alice/Inbox/", true, "corp.test", "MBX", {"alice", "Inbox"},
       "file://./backofficestorage/corp.test/MBX/alice/Inbox"},
      {"file:\\\\.\\backofficestorage\\corp.test\\mbx\\bob", true, "corp.test", "mbx", {"bob"},
       "file://./backofficestorage/corp.test/mbx/bob"},
      {"file://./backofficestorage/d/public folders/a%2Fb/50%25/q%22", true, "d", "public folders",
       {"a/b", "50%", "q\""}, "file://./backofficestorage/d/public folders/a%2Fb/50%25/q%22"},
      {"file://./backofficestorage/d/public folders/..", false, "", "", {}, ""},
      {"file://./backofficestorage/d/public folders/a//b", false, "", "", {}, ""},
      {"file://./backofficestorage/d/public folders/%00", false, "", "", {}, ""},
      {"file://./backofficestorage/d/public folders/%2", false, "", "", {}, ""},
      {"file://./backofficestorage/d/public folders/%zz", false, "", "", {}, ""},
      {"file://./backofficestorage/d", false, "", "", {}, ""},
      {"file://./backofficestorage//public folders", false, "", "", {}, ""},
      {"file://./backofficestorage/local\"host/public folders", false, "", "", {}, ""},
      {"http://server/exchange/alice", false, "", "", {}, ""},
      {std::string("file://./backofficestorage/d/top/") + std::string(256, 'x'), false, "", "", {}, ""},
  };
  for (const Case& c : cases) {
    StoreUrl u;
    ASSERT_EQ(ParseStoreUrl(c.url, u), c.ok) << c.url;
    if (!c.ok) continue;
    EXPECT_EQ(u.domain, c.domain);
    EXPECT_EQ(u.top, c.top);
    EXPECT_EQ(u.names, c.names);
    EXPECT_EQ(u.ToString(), c.canonical);
  }
  std::string deep = "file://./backofficestorage/d/MBX";
  for (size_t i = 0; i < kMaxFolderDepth + 1; ++i) deep += "/f";
  StoreUrl u;
  EXPECT_TRUE(ParseStoreUrl(deep, u));
  EXPECT_FALSE(ParseStoreUrl(deep + "/f", u));
}

TEST(StoreQuery, ParsesTheLanguage) {
  StoreQuery q;
  ASSERT_TRUE(ParseStoreQuery(
      "select \"DAV:contentclass\", \"DAV:displayname\", \"DAV:href\" from \"file://./x/y/public folders\" "
      "where \"DAV:isfolder\" = True",
      q));
  EXPECT_EQ(q.fields, (std::vector<std::string>{"DAV:contentclass", "DAV:displayname", "DAV:href"}));
  EXPECT_EQ(q.url, "file://./x/y/public folders");
  EXPECT_FALSE(q.deep);
  ASSERT_EQ(q.where.size(), 1u);
  EXPECT_EQ(q.where[0].property, "DAV:isfolder");
  EXPECT_TRUE(q.where[0].boolean);

  ASSERT_TRUE(ParseStoreQuery("SELECT \"a\" FROM SCOPE('deep traversal of \"u''x\"') WHERE \"b\" = 'it''s' "
                              "AND \"c\" = -12 and \"d\" = false",
                              q));
  EXPECT_TRUE(q.deep);
  EXPECT_EQ(q.url, "u'x");
  ASSERT_EQ(q.where.size(), 3u);
  EXPECT_EQ(q.where[0].text, "it's");
  EXPECT_EQ(q.where[1].number, -12);
  EXPECT_FALSE(q.where[2].boolean);

  for (const char* bad : {
           "", "select from \"u\"", "select \"a\" \"b\" from \"u\"", "select \"a\" from u",
           "select \"a\" from \"u", "select \"a\" from \"u\" where", "select \"a\" from \"u\" where \"b\" = x",
           "select \"a\" from \"u\" where \"b\" = True or \"c\" = False", "select \"a\" from \"u\" junk",
           "select \"a\" from scope('sideways traversal of \"u\"')", "select \"a\" from scope('deep traversal of u')",
           "select \"a\" from \"u\" where \"b\" = 'open", "delete from \"u\""}) {
    EXPECT_FALSE(ParseStoreQuery(bad, q)) << bad;
  }
  std::string many = "select \"f\"";
  for (size_t i = 1; i < kMaxQueryFields + 1; ++i) many += ", \"f\"";
  EXPECT_FALSE(ParseStoreQuery(many + " from \"u\"", q));
}

}  // namespace
}  // namespace velmoran::exchange::store

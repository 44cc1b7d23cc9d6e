#include <string>
#include <vector>

#include "mime/address.h"
#include "mime/tests/mime_fixture.h"

namespace velmoran::mime::testing {
namespace {

using AddressTest = MimeTest;

TEST_F(AddressTest, MailboxForms) {
  struct {
    const char* text;
    bool valid;
    const char* name;
    const char* route;
    const char* local;
    const char* domain;
    const char* composed;
  } cases[] = {
      {"john.doe@example.com", true, "", "", "john.doe", "example.com", "<john.doe@example.com>"},
      {"jd@example.com (John Doe)", true, "John Doe", "", "jd", "example.com",
       "John Doe <jd@example.com>"},
      {"John  \t Q.  Doe <jd@example.com>", true, "John Q Doe", "", "jd", "example.com",
       "John Q Doe <jd@example.com>"},
      {"\"Doe, John\" <jd@x.org>", true, "\"Doe, John\"", "", "jd", "x.org",
       "\"Doe, John\" <jd@x.org>"},
      {"<@a.net , @b.net: u@c.org>", true, "", "@a.net,@b.net", "u", "c.org",
       "<@a.net,@b.net:u@c.org>"},
      {"\"quoted local\"@example.com", true, "", "", "\"quoted local\"", "example.com",
       "<\"quoted local\"@example.com>"},
      {"<u@[10.0.0.1]> (note)", true, "note", "", "u", "[10.0.0.1]", "note <u@[10.0.0.1]>"},
      {"(only comment) <u@d>", true, "only comment", "", "u", "d", "only comment <u@d>"},
      {"nobody", false, "", "", "nobody", "", ""},
      {"user@", false, "", "", "user", "", ""},
      {"<u@d (unterminated", true, "", "", "u", "d", "<u@d>"},
  };
  for (const auto& c : cases) {
    CMfcMailBox mb(CMfcString(c.text), nullptr);
    EXPECT_EQ(S(mb.LocalPart()), c.local) << c.text;
    EXPECT_EQ(S(mb.Domain()), c.domain) << c.text;
    EXPECT_EQ(S(mb.DisplayName()), c.name) << c.text;
    EXPECT_EQ(S(mb.Route()), c.route) << c.text;
    EXPECT_EQ(mb.IsValid(), c.valid) << c.text;
    EXPECT_EQ(S(mb.AsString()), c.text);  // unchanged text stays
    mb.SetRoute(mb.Route());
    EXPECT_EQ(S(mb.AsString()), c.composed) << c.text;
  }
}

std::vector<std::string> Entries(CMfcMailBoxList& l) {
  std::vector<std::string> out;
  for (CMfcMailBox* m = l.First(); m; m = static_cast<CMfcMailBox*>(m->Next()))
    out.push_back(S(m->LocalPart()) + "@" + S(m->Domain()));
  return out;
}

TEST_F(AddressTest, MailboxLists) {
  CMfcMailBoxList l(CMfcString("a@x, , \"b, c\" <b@y>,bad,(c,omment) d@z,"), nullptr);
  EXPECT_EQ(Entries(l), (std::vector<std::string>{"a@x", "b@y", "d@z"}));
  CMfcMailBoxList empty(CMfcString(""), nullptr);
  EXPECT_EQ(empty.First(), nullptr);
  EXPECT_EQ(S(empty.AsString()), "");
  CMfcMailBoxList two(CMfcString("a@x,b@y"), nullptr);
  two.First()->SetDisplayName("A");
  EXPECT_EQ(S(two.AsString()), "A <a@x>,\r\n  b@y");  // unchanged entry as read
  two.SetFold(0);
  two.SetModified();
  EXPECT_EQ(S(two.AsString()), "A <a@x>, b@y");
}

TEST_F(AddressTest, UnlinkKeepsOrder) {
  for (int which = 0; which < 3; ++which) {
    CMfcMailBoxList l(CMfcString("a@x, b@x, c@x"), nullptr);
    CMfcMailBox* e = l.First();
    for (int i = 0; i < which; ++i) e = static_cast<CMfcMailBox*>(e->Next());
    l.Unlink(e);
    std::vector<std::string> want = {"a@x", "b@x", "c@x"};
    want.erase(want.begin() + which);
    EXPECT_EQ(Entries(l), want);
    EXPECT_EQ(l.State(), kStateModified);
    delete e;
    auto* n = NewMailBox(CMfcString("n@x"), nullptr);
    l.Append(n);
    want.push_back("n@x");
    EXPECT_EQ(Entries(l), want);
  }
}

TEST_F(AddressTest, AddressListsAndGroups) {
  CMfcAddressList l(
      CMfcString("a@x, Team: m1@y, m2@y;, <r@z>, Empty:;, NoClose: q@w, more@w"), nullptr);
  std::vector<std::string> got;
  for (CMfcAddress* a = l.First(); a; a = a->Next()) {
    if (a->IsGroup()) {
      auto* g = static_cast<CMfcGroup*>(a);
      std::string s = "G:" + S(g->GroupName()) + "[";
      for (CMfcMailBox* m = g->MailBoxList()->First(); m;
           m = static_cast<CMfcMailBox*>(m->Next()))
        s += S(m->LocalPart()) + ";";
      got.push_back(s + "]");
    } else {
      got.push_back(S(static_cast<CMfcMailBox*>(a)->LocalPart()));
    }
  }
  // The unterminated group keeps only the first token after its colon.
  EXPECT_EQ(got, (std::vector<std::string>{"a", "G:Team[m1;m2;]", "r", "G:Empty[]",
                                           "G:NoClose[]"}));
  l.SetModified();
  EXPECT_EQ(S(l.AsString()),
            "a@x,\r\n Team: m1@y, m2@y;,\r\n <r@z>,\r\n Empty:;,\r\n NoClose: q@w, more@w");
}

TEST_F(AddressTest, ChangeInsideGroupMarksAncestors) {
  CMfcAddressList l(CMfcString("G: a@x, b@x;, c@y"), nullptr);
  auto* g = static_cast<CMfcGroup*>(l.First());
  CMfcMailBox* b = static_cast<CMfcMailBox*>(g->MailBoxList()->First()->Next());
  CMfcAddress* c = g->Next();
  EXPECT_EQ(c->State(), kStateParsed);
  b->SetDomain("changed");
  EXPECT_EQ(g->MailBoxList()->State(), kStateModified);
  EXPECT_EQ(g->State(), kStateModified);
  EXPECT_EQ(l.State(), kStateModified);
  EXPECT_EQ(c->State(), kStateParsed);
  l.SetFold(0);
  EXPECT_EQ(S(l.AsString()), "G:a@x,\r\n  <b@changed>;, c@y");
}

TEST_F(AddressTest, CopiesCloneEntries) {
  CMfcAddressList l(CMfcString("G: a@x;, c@y"), nullptr);
  l.First();
  CMfcAddressList copy(l);
  ASSERT_NE(copy.First(), nullptr);
  EXPECT_NE(copy.First(), l.First());
  EXPECT_EQ(copy.First()->Parent(), &copy);
  auto* g = static_cast<CMfcGroup*>(copy.First());
  EXPECT_EQ(g->MailBoxList()->Parent(), g);
  EXPECT_EQ(S(g->GroupName()), "G");
  EXPECT_EQ(S(copy.AsString()), "G: a@x;, c@y");
}

}  // namespace
}  // namespace velmoran::mime::testing

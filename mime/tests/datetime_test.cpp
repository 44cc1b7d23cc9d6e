#include <set>
#include <string>

#include "mime/field_body.h"
#include "mime/tests/mime_fixture.h"

namespace velmoran::mime::testing {
namespace {

using DateTimeTest = MimeTest;

struct DateCase {
  const char* text;
  int y, mo, d, h, mi, s, zone;
};

TEST_F(DateTimeTest, ParsesRfc822Forms) {
  const DateCase cases[] = {
      {"Tue, 15 Jun 2004 14:05:09 +0200", 2004, 6, 15, 14, 5, 9, 120},
      {"15 Jun 04 14:05 EDT", 1904, 6, 15, 14, 5, 0, -240},
      {"1 OCT 2001 10:00 GMT", 2001, 10, 1, 10, 0, 0, 0},
      {"1 Jan 2001 10:00 N", 2001, 1, 1, 10, 0, 0, 60},
      {"1 Jan 2001 10:00 C", 2001, 1, 1, 10, 0, 0, -180},
      {"1 Jan 2001 10:00 Y", 2001, 1, 1, 10, 0, 0, 720},
      {"1 Jan 2001 10:00 M", 2001, 1, 1, 10, 0, 0, -720},
      {"1 Jan 2001 10:00 Z", 2001, 1, 1, 10, 0, 0, 0},
      {"1 Jan 2001 10:00:00 UTC", 2001, 1, 1, 10, 0, 0, 0},
      {"1 Jan 2001 10:00 pst", 2001, 1, 1, 10, 0, 0, -480},
      {"1 Jan 2001 10:00 MDT", 2001, 1, 1, 10, 0, 0, -360},
      {"Wed (weekday), 3 (x) April 104 23:59:59 -0130", 2004, 4, 3, 23, 59, 59, -90},
      {"3 Mar 97 1:2:3 +0000", 1997, 3, 3, 1, 2, 3, 0},
      {"3 Mar 05 1:02 -0500", 1905, 3, 3, 1, 2, 0, -300},
  };
  for (const auto& c : cases) {
    CMfcDateTime dt(CMfcString(c.text), nullptr);
    EXPECT_EQ(dt.State(), kStateParsed);
    EXPECT_EQ(dt.Year(), c.y) << c.text;
    EXPECT_EQ(dt.Month(), c.mo) << c.text;
    EXPECT_EQ(dt.Day(), c.d) << c.text;
    EXPECT_EQ(dt.Hour(), c.h) << c.text;
    EXPECT_EQ(dt.Minute(), c.mi) << c.text;
    EXPECT_EQ(dt.Second(), c.s) << c.text;
    EXPECT_EQ(dt.Zone(), c.zone) << c.text;
  }
}

TEST_F(DateTimeTest, InvalidFormsGiveTheEpoch) {
  const char* bad[] = {
      "Mon, 1 Jan 2001 10:00:00",     // no zone
      "32 Jan 2001 10:00 GMT",        // day
      "1 Jan 2001 24:00 GMT",         // hour
      "1 Jan 2001 10:60 GMT",         // minute
      "1 Jan 2001 10:00:61 GMT",      // second
      "1 Foo 2001 10:00 GMT",         // month
      "1 Jan 2001 10:00 J",           // J is no zone
      "1 Jan 2001 10:00 q",           // lower-case military letter
      "1 Jan 2001 10:00 +05",         // sign without four digits
      "1 Jan 2001 10:00 +05000",      // five digits
      "", "garbage", "(1 Jan 2001 10:00 GMT)", "1 Jan 2001 10:00 (unclosed GMT",
  };
  for (const char* t : bad) {
    CMfcDateTime dt(CMfcString(t), nullptr);
    EXPECT_EQ(dt.Year(), 1970) << t;
    EXPECT_EQ(dt.Month(), 1) << t;
    EXPECT_EQ(dt.Day(), 1) << t;
    EXPECT_EQ(dt.SecondsOfDay(), 0) << t;
    EXPECT_EQ(dt.Zone(), 0) << t;
    EXPECT_EQ(dt.EpochSeconds(), 0) << t;
  }
}

TEST_F(DateTimeTest, UnchangedTextIsKeptAndChangesCompose) {
  CMfcDateTime dt(CMfcString("15 Jun 04 14:05 EDT"), nullptr);
  EXPECT_EQ(S(dt.AsString()), "15 Jun 04 14:05 EDT");
  dt.SetZone(-90);
  EXPECT_EQ(S(dt.AsString()), "Wed, 15 Jun 1904 14:05:00 -0130");
  CMfcDateTime round(CMfcString("Tue, 15 Jun 2004 14:05:09 +0200"), nullptr);
  round.SetSecondsOfDay(round.SecondsOfDay());
  EXPECT_EQ(S(round.AsString()), "Tue, 15 Jun 2004 14:05:09 +0200");
  round.SetZone(0);
  EXPECT_EQ(S(round.AsString()), "Tue, 15 Jun 2004 14:05:09 +0000");
}

TEST_F(DateTimeTest, CalendarArithmetic) {
  CMfcDateTime dt(CMfcString("Tue, 15 Jun 2004 14:05:09 +0200"), nullptr);
  EXPECT_EQ(dt.EpochSeconds(), 1087301109);  // 12:05:09 UTC
  dt.SetSecondsOfDay(86400 + 3600 + 60 + 1);
  EXPECT_EQ(dt.Hour(), 1);
  EXPECT_EQ(dt.Minute(), 1);
  EXPECT_EQ(dt.Second(), 1);
  dt.SetEpochSeconds(0);
  EXPECT_EQ(dt.Year(), 1970);
  EXPECT_EQ(dt.Hour(), 2);  // the zone stays +0200
  EXPECT_EQ(dt.EpochSeconds(), 0);
  struct {
    int y, m, d, jdn;
  } days[] = {{2000, 1, 1, 2451545}, {1752, 9, 2, 2361221}, {1752, 9, 14, 2361222},
              {1970, 1, 1, 2440588}, {-4713, 1, 1, 0}, {1, 1, 1, 1721424}};
  for (const auto& c : days) {
    EXPECT_EQ(CMfcDateTime::DateToJdn(c.y, c.m, c.d), c.jdn) << c.y;
    int y, m, d;
    CMfcDateTime::JdnToDate(c.jdn, y, m, d);
    EXPECT_EQ(y, c.y);
    EXPECT_EQ(m, c.m);
    EXPECT_EQ(d, c.d);
  }
}

TEST_F(DateTimeTest, DefaultIsNowInTheLocalZone) {
  CMfcDateTime now;
  EXPECT_EQ(now.State(), kStateParsed);
  EXPECT_EQ(now.Zone(), CMfcDateTime::DefaultZone());
  EXPECT_LE(std::llabs(now.EpochSeconds() - static_cast<long long>(std::time(nullptr))), 5);
  CMfcDateTime reparsed(now.AsString(), nullptr);
  EXPECT_EQ(reparsed.EpochSeconds(), now.EpochSeconds());
  CMfcDateTime copy(now);
  EXPECT_EQ(S(copy.AsString()), S(now.AsString()));
  EXPECT_NE(copy.Serial(), now.Serial());
}

TEST_F(DateTimeTest, MessageIdParts) {
  struct {
    const char* text;
    const char* local;
    const char* domain;
  } cases[] = {
      {"<abc.def@example.com>", "abc.def", "example.com"},
      {"junk <\"q x\"@[1.2.3.4]> tail", "\"q x\"", "[1.2.3.4]"},
      {"<a (c) . b@ x (c) .y>", "a.b", "x.y"},
      {"no brackets@x", "", ""},
      {"<nodomain>", "nodomain", ""},
  };
  for (const auto& c : cases) {
    CMfcMsgId id(CMfcString(c.text), nullptr);
    EXPECT_EQ(S(id.LocalPart()), c.local) << c.text;
    EXPECT_EQ(S(id.Domain()), c.domain) << c.text;
    EXPECT_EQ(S(id.AsString()), c.text);
  }
  CMfcMsgId empty(CMfcString("x"), nullptr);
  empty.SetDomain("d");
  EXPECT_EQ(S(empty.AsString()), "<@d>");
}

int CounterOf(const std::string& id) {
  static const std::string kAlphabet = "0123456789ABCDEFGHIJKLMNPQRSTUVWXYZ";
  return static_cast<int>(kAlphabet.find(id[14]) * 35 + kAlphabet.find(id[15]));
}

TEST_F(DateTimeTest, GeneratedMessageIds) {
  CMfcMsgId::SetHostName("mail.example.org");
  CMfcMsgId id;
  id.CreateDefault();
  EXPECT_EQ(id.State(), kStateUnparsed);
  std::string first = S(id.AsString());
  ASSERT_EQ(first.size(), 23u + 16 + 1);
  EXPECT_EQ(first[0], '<');
  EXPECT_EQ(first[13], '.');
  EXPECT_EQ(first[16], '.');
  EXPECT_EQ(first[22], '@');
  EXPECT_EQ(first.substr(23), "mail.example.org>");
  EXPECT_EQ(S(id.Domain()), "mail.example.org");
  for (int i : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 17, 18, 19, 20, 21})
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(first[i]))) << i;
  // The counter runs through 35 x 35 codes without "O" and then repeats.
  int c0 = CounterOf(first);
  std::set<std::string> codes;
  std::string last;
  for (int i = 1; i <= 1225; ++i) {
    id.CreateDefault();
    last = S(id.AsString());
    EXPECT_EQ(last.find('O', 14), std::string::npos);
    codes.insert(last.substr(14, 2));
    if (i == 1) {
      EXPECT_EQ(CounterOf(last), (c0 + 1) % 1225);
    }
  }
  EXPECT_EQ(codes.size(), 1225u);
  EXPECT_EQ(last.substr(14, 2), first.substr(14, 2));

  CMfcMsgId::SetHostName(std::string(70, 'h').c_str());
  id.CreateDefault();
  std::string longId = S(id.AsString());
  EXPECT_EQ(longId.substr(23), std::string(55, 'h') + ">");
  CMfcMsgId::SetHostName(nullptr);
  id.CreateDefault();
  EXPECT_FALSE(S(id.Domain()).empty());
}

}  // namespace
}  // namespace velmoran::mime::testing

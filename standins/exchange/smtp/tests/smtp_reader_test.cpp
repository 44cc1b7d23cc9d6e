// The SMTP reader fed in slices of every size: command lines, over-long
// lines, DATA with dot-unstuffing, size limits and pipelined commands after
// DATA; the argument parsers as tables.
#include "standins/exchange/smtp/smtp_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "standins/exchange/smtp/tests/content_text.h"

namespace velmoran::exchange::smtp {
namespace {

// Everything the reader hands out for `input` fed `slice` bytes at a time;
// a DATA command switches it to data mode. Data ends show as "<data:...>".
std::vector<std::string> Read(const std::string& input, size_t slice, size_t maxLine = 64, size_t maxMessage = 100) {
  SmtpReader reader(maxLine, maxMessage);
  std::vector<std::string> out;
  for (size_t at = 0; at < input.size(); at += slice) {
    reader.Feed(input.data() + at, std::min(slice, input.size() - at));
    std::string line;
    while (true) {
      SmtpReader::Result r = reader.Next(line);
      if (r == SmtpReader::Result::NeedMore) break;
      if (r == SmtpReader::Result::LineTooLong) out.push_back("<too long>");
      if (r == SmtpReader::Result::DataDone)
        out.push_back(reader.tooBig() ? "<too big>" : "<data:" + test_content::ContentText(reader.TakeContent()) + ">");
      if (r == SmtpReader::Result::Line) {
        out.push_back(line);
        if (ParseCommand(line).verb == Verb::Data) reader.BeginData();
      }
    }
    EXPECT_LE(reader.buffered(), std::max<size_t>(maxLine, maxMessage) + slice + 2);
  }
  return out;
}

TEST(SmtpReader, SlicedInputReadsTheSame) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> expected;
  } cases[] = {
      {"lines", "EHLO a\r\nNOOP\nQUIT\r\n", {"EHLO a", "NOOP", "QUIT"}},
      {"long line skipped", "NOOP\r\n" + std::string(200, 'x') + "\r\nQUIT\r\n", {"NOOP", "<too long>", "QUIT"}},
      {"data unstuffed",
       "DATA\r\nSubject: a\r\n\r\n..dot\r\n.\r\n.x\r\nbare\nend\r\n.\r\nQUIT\r\n",
       {"DATA", "<data:Subject: a\r\n\r\n.dot\r\n>", ".x", "bare", "end", ".", "QUIT"}},
      {"data lf ends and pipelined after", "DATA\nline\n..\n.\nRSET\n", {"DATA", "<data:line\r\n.\r\n>", "RSET"}},
      {"empty data", "DATA\r\n.\r\nNOOP\r\n", {"DATA", "<data:>", "NOOP"}},
      {"bare cr kept", "DATA\r\na\rb\r\n.\r\n", {"DATA", "<data:a\rb\r\n>"}},
      {"too big", "DATA\r\n" + std::string(150, 'y') + "\r\n..\r\n.\r\nNOOP\r\n", {"DATA", "<too big>", "NOOP"}},
      {"long data line within the size",
       "DATA\r\n" + std::string(90, 'z') + "\r\n.\r\n",
       {"DATA", "<data:" + std::string(90, 'z') + "\r\n>"}},
  };
  for (const Case& c : cases)
    for (size_t slice : {1, 2, 3, 7, 4096}) EXPECT_EQ(Read(c.input, slice), c.expected) << c.name << " /" << slice;
}

TEST(SmtpReader, CommandsAndPaths) {
  EXPECT_EQ(ParseCommand("mail FROM:<a@b>").verb, Verb::Mail);
  EXPECT_EQ(ParseCommand("mail FROM:<a@b>").argument, "FROM:<a@b>");
  EXPECT_EQ(ParseCommand("DATA").argument, "");
  EXPECT_EQ(ParseCommand("DATAX").verb, Verb::Unknown);
  EXPECT_EQ(ParseCommand("").verb, Verb::Unknown);

  struct PathCase {
    const char* argument;
    bool ok;
    const char* address;
    const char* parameters;
  } cases[] = {
      {"FROM:<a@b.c>", true, "a@b.c", ""},
      {"from: <a@b.c> BODY=8BITMIME SIZE=10", true, "a@b.c", "BODY=8BITMIME SIZE=10"},
      {"FROM:<>", true, "", ""},
      {"FROM:a@b.c", true, "a@b.c", ""},
      {"FROM:<@r1,@r2:u@d>", true, "u@d", ""},
      {"FROM:<a@b", false, "", ""},
      {"FROM:<a@b>x", false, "", ""},
      {"FROM:<a <b>", false, "", ""},
      {"TO:<a@b>", false, "", ""},
      {"FROM", false, "", ""},
      {"FROM:", false, "", ""},
  };
  for (const PathCase& c : cases) {
    std::string address, parameters;
    EXPECT_EQ(ParsePath(c.argument, "FROM", address, parameters), c.ok) << c.argument;
    if (c.ok) {
      EXPECT_EQ(address, c.address) << c.argument;
      EXPECT_EQ(parameters, c.parameters) << c.argument;
    }
  }
  EXPECT_EQ(FindParameter("BODY=8BITMIME SMTPUTF8", "smtputf8"), std::string_view());
  EXPECT_EQ(FindParameter("BODY=8BITMIME SMTPUTF8", "BODY"), "8BITMIME");
  EXPECT_FALSE(FindParameter("BODY=8BITMIME", "SIZE"));
}

TEST(SmtpReader, Xforward) {
  XforwardAttributes x;
  ASSERT_TRUE(ParseXforward("NAME=host.example ADDR=192.0.2.7 PORT=4711", x));
  ASSERT_TRUE(ParseXforward("proto=ESMTP HELO=[UNAVAILABLE] IDENT=a+2Bb+20c SOURCE=REMOTE", x));
  EXPECT_EQ(x[XforwardField::Name], "host.example");
  EXPECT_EQ(x[XforwardField::Addr], "192.0.2.7");
  EXPECT_EQ(x[XforwardField::Port], "4711");
  EXPECT_EQ(x[XforwardField::Proto], "ESMTP");
  EXPECT_FALSE(x[XforwardField::Helo]);
  EXPECT_EQ(x[XforwardField::Ident], "a+b c");
  EXPECT_EQ(x[XforwardField::Source], "REMOTE");
  ASSERT_TRUE(ParseXforward("ADDR=[UNAVAILABLE]", x));
  EXPECT_FALSE(x[XforwardField::Addr]);

  // A refused argument changes nothing.
  for (const char* bad : {"", "   ", "ADDR", "COLOR=red", "ADDR=1.2.3.4 NAME", "IDENT=a+4", "IDENT=a+GG"}) {
    XforwardAttributes before = x;
    EXPECT_FALSE(ParseXforward(bad, x)) << bad;
    EXPECT_EQ(x.values, before.values) << bad;
  }
  EXPECT_FALSE(ParseXforward("HELO=" + std::string(kMaxXforwardValue + 1, 'h'), x));
  for (const char* value : {"plain", "a b+c=d\x01\xff", ""}) {
    XforwardAttributes y;
    ASSERT_TRUE(ParseXforward(std::string("IDENT=") + EncodeXtext(value) + " NAME=n", y));
    EXPECT_EQ(y[XforwardField::Ident].value_or(""), value);
  }
}

}  // namespace
}  // namespace velmoran::exchange::smtp

#include "standins/exchange/infostore/item_builder.h"

#include <gtest/gtest.h>

namespace velmoran::exchange::infostore {
namespace {

const std::string kMail =
    "From: \"Baker, Bob\" <bob@example.com>\r\nTo: Ann Archer <ann@example.com>, carl@example.com\r\n"
    "Cc: Dora <dora@example.com>\r\nSubject: plans\r\nMIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
    "--b1\r\nContent-Type: text/plain\r\n\r\nhello\r\n"
    "--b1\r\nContent-Type: application/octet-stream; name=\"a.bin\"\r\nContent-Disposition: attachment; "
    "filename=\"a.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\nAAEC\r\n"
    "--b1\r\nContent-Type: application/octet-stream\r\n\r\nraw\r\n"
    "--b1--\r\n";

TEST(ItemBuilder, PartsAndProperties) {
  ItemPlace place{"HOST", "First Storage Group\\MBX1", "ann", "/Top Of Information Store/Inbox", "file://./x/y"};
  BuiltItem item;
  ASSERT_TRUE(BuildItem(kMail, place, true, item));
  ASSERT_EQ(item.parts.size(), 3u);
  EXPECT_TRUE(item.parts[0].body);
  EXPECT_EQ(item.parts[0].contentType, "text/plain");
  EXPECT_FALSE(item.parts[1].body);
  EXPECT_EQ(item.parts[1].name, "a.bin");
  EXPECT_EQ(item.parts[1].content, std::string("\x00\x01\x02", 3));
  EXPECT_TRUE(item.parts[2].name.empty());  // untitled
  auto& p = item.properties;
  EXPECT_EQ(p[0x0C1A001F], "Baker, Bob");
  EXPECT_EQ(p[0x0C1F001F], "bob@example.com");
  EXPECT_EQ(p[0x0E04001F], "Ann Archer; carl@example.com");
  EXPECT_EQ(p[0x0E97001F], "[SMTP:ann@example.com][SMTP:carl@example.com]");
  EXPECT_EQ(p[0x0E03001F], "Dora");
  EXPECT_EQ(p[0x661C001F], "ann");
  EXPECT_EQ(p[0x8006001F], "First Storage Group\\MBX1");

  ApplyOverrides({{"vsapi:SENDER_ADDRTYPE", "EX"}, {"vsapi:NO_SUCH", "x"}, {"other", "y"}}, item);
  EXPECT_EQ(p[0x0C1E001F], "EX");
}

TEST(ItemBuilder, ComposeKeepsUnchangedPartsByteForByte) {
  std::string out;
  ASSERT_TRUE(ComposeItem(kMail, {}, out));
  EXPECT_EQ(out, kMail);
  ASSERT_TRUE(ComposeItem(kMail, {{1, ""}}, out));
  EXPECT_NE(out.find("--b1\r\nContent-Type: text/plain\r\n\r\nhello\r\n"), std::string::npos);
  EXPECT_NE(out.find("raw\r\n"), std::string::npos);
  EXPECT_EQ(out.find("AAEC"), std::string::npos);
}

// A replaced attachment gets the new name and type in both headers; quotes
// and line breaks of the name stay out of them.
TEST(ItemBuilder, ComposeRenamesParts) {
  std::string out;
  ASSERT_TRUE(ComposeItem(kMail, {{1, "warning text"}}, out, {{1, {"Warn\"ing\r\n.txt", "text/plain"}}}));
  EXPECT_NE(out.find("Content-Type: text/plain; name=\"Warning.txt\""), std::string::npos) << out;
  EXPECT_NE(out.find("Content-Disposition: attachment; filename=\"Warning.txt\""), std::string::npos) << out;
  EXPECT_EQ(out.find("a.bin"), std::string::npos);
  BuiltItem item;
  ASSERT_TRUE(BuildItem(out, ItemPlace{}, true, item));
  ASSERT_EQ(item.parts.size(), 3u);
  EXPECT_EQ(item.parts[1].name, "Warning.txt");
  EXPECT_EQ(item.parts[1].contentType, "text/plain");
  EXPECT_EQ(item.parts[1].content, "warning text");
  EXPECT_EQ(item.parts[2].content, "raw");
  // The body is not multipart: nothing to rename.
  EXPECT_FALSE(ComposeItem("Subject: x\r\n\r\nbody\r\n", {}, out, {{0, {"a.txt", "text/plain"}}}));
}

// Past the parser's part budget the rest of the body stays text: every part
// made is handed over (none dropped by the builder) and the item says it
// went over the limit.
TEST(ItemBuilder, AMailPastThePartLimitIsOverTheLimit) {
  std::string mail = "Subject: many\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n";
  struct Case {
    int parts;
    bool overLimit;
  } cases[] = {{1500, false}, {10001, true}};
  for (const Case& c : cases) {
    std::string text = mail;
    for (int i = 0; i < c.parts; ++i) text += "--b\r\nContent-Type: text/plain\r\n\r\nx\r\n";
    text += "--b\r\nContent-Type: application/octet-stream; name=\"clam.exe\"\r\n\r\nMZ\r\n--b--\r\n";
    BuiltItem item;
    ASSERT_TRUE(BuildItem(text, ItemPlace{}, true, item)) << c.parts;
    EXPECT_EQ(item.overLimit, c.overLimit) << c.parts;
    if (c.overLimit) continue;
    ASSERT_EQ(item.parts.size(), static_cast<size_t>(c.parts) + 1) << c.parts;
    EXPECT_EQ(item.parts.back().name, "clam.exe");
    EXPECT_EQ(item.parts.back().index, c.parts);
    EXPECT_EQ(item.parts.back().content, "MZ");
  }
}

// A body the parser does not cut into MIME parts is still the message's
// body; uuencoded files in it are handed over decoded, by their names, and
// yEnc blocks as its text.
TEST(ItemBuilder, PlainBodiesAndUuencodedFiles) {
  struct Case {
    const char* mail;
    size_t parts;
    const char* first;
  } cases[] = {
      {"Subject: plain\r\n\r\nhello there\r\n", 1, "hello there\r\n"},
      {"Subject: typed\r\nContent-Type: text/plain\r\n\r\nhello there\r\n", 1, "hello there\r\n"},
      {"Subject: uu\r\n\r\nsee\r\nbegin 644 a.exe\r\n#86)C\r\n`\r\nend\r\n", 2, "see\r\n"},
  };
  for (const Case& c : cases) {
    BuiltItem item;
    ASSERT_TRUE(BuildItem(c.mail, ItemPlace{}, true, item)) << c.mail;
    ASSERT_EQ(item.parts.size(), c.parts) << c.mail;
    EXPECT_EQ(item.parts[0].content, c.first) << c.mail;
    EXPECT_FALSE(item.overLimit);
  }
  BuiltItem plain;
  ASSERT_TRUE(BuildItem(cases[0].mail, ItemPlace{}, true, plain));
  EXPECT_TRUE(plain.parts[0].body);
  std::string out;
  ASSERT_TRUE(ComposeItem(cases[0].mail, {{0, "\r\n \r\n"}}, out));
  EXPECT_EQ(out, "Subject: plain\r\n\r\n\r\n \r\n");

  BuiltItem uu;
  ASSERT_TRUE(BuildItem(cases[2].mail, ItemPlace{}, true, uu));
  EXPECT_EQ(uu.parts[1].name, "a.exe");
  EXPECT_EQ(uu.parts[1].content, "abc");

  // A yEnc block stays in the text, which a change replaces whole.
  const std::string yenc =
      "Subject: y\r\n\r\nsee\r\n=ybegin line=128 size=1 name=a.exe\r\nr\r\n=yend size=1\r\nbye\r\n";
  BuiltItem y;
  ASSERT_TRUE(BuildItem(yenc, ItemPlace{}, true, y));
  ASSERT_EQ(y.parts.size(), 1u);
  EXPECT_TRUE(y.parts[0].body);
  EXPECT_EQ(y.parts[0].content, yenc.substr(yenc.find("see")));
  ASSERT_TRUE(ComposeItem(yenc, {{y.parts[0].index, "\r\n \r\n"}}, out));
  EXPECT_EQ(out, "Subject: y\r\n\r\n\r\n \r\n");
}

}  // namespace
}  // namespace velmoran::exchange::infostore

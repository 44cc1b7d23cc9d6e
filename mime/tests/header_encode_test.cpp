#include "mime/header_encode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mime/codec.h"

namespace {

using namespace velmoran::mime;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (true) {
    size_t end = text.find("\r\n", at);
    lines.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) return lines;
    at = end + 2;
  }
}

// Undoes EncodeUnstructured: unfolds and decodes the encoded words.
std::string Decode(const std::string& folded) {
  std::string out;
  for (const auto& line : Lines(folded)) {
    std::string rest = line;
    if (rest.rfind("=?", 0) != 0 && rest.find(" =?") == std::string::npos) {
      out += line;
      continue;
    }
    size_t start = rest.find("=?");
    CMfcString word(rest.substr(start).c_str()), decoded;
    EXPECT_GE(DecodeMimeWord(word, decoded, true), 0) << rest;
    out += std::string(decoded.data(), decoded.length());
  }
  return out;
}

TEST(HeaderEncode, CleanRemovesEverythingThatCouldEndAField) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Invoice\r\nBcc: victim@example.test", "Invoice  Bcc: victim@example.test"},
      {"a\nb\rc\td\x01" "e\x7F" "f", "a b c d e f"},
      {"C1 \xC2\x85 control", "C1   control"},
      {"caf\xC3\xA9 \xFF", "caf\xC3\xA9 \xEF\xBF\xBD"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanHeaderText(c.in), c.out);
}

TEST(HeaderEncode, UnstructuredTextFoldsOrBecomesEncodedWords) {
  std::string words;
  for (int i = 0; i < 60; ++i) words += "word" + std::to_string(i) + " ";
  std::string umlauts;
  for (int i = 0; i < 700; ++i) umlauts += "\xC3\xBC\xE2\x82\xAC";  // 2000+ characters with multi-byte ones
  struct Case {
    std::string text;
    bool encoded;
  } cases[] = {
      {"Quarterly report", false},
      {words, false},
      {std::string(2000, 'A'), true},
      {"Rechnung f\xC3\xBCr M\xC3\xA4rz", true},
      {umlauts, true},
      {"looks like =?utf-8?B?QQ==?= a word", true},
  };
  for (const auto& c : cases) {
    std::string folded = EncodeUnstructured(c.text, 9);
    EXPECT_EQ(folded.find("=?utf-8?B?") != std::string::npos, c.encoded) << c.text.substr(0, 40);
    auto lines = Lines(folded);
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_LE(lines[i].size() + (i == 0 ? 9 : 0), kHeaderLineTarget) << lines[i];
      if (i > 0) {
        EXPECT_EQ(lines[i][0], ' ');
      }
      for (unsigned char ch : lines[i]) {
        EXPECT_TRUE(ch >= 0x20 && ch < 0x7F);
      }
    }
    if (c.encoded) {
      EXPECT_EQ(Decode(folded), c.text);
    } else {
      std::string unfolded;
      for (const auto& l : lines) unfolded += l;
      EXPECT_EQ(unfolded, c.text);
    }
  }
  EXPECT_EQ(EncodeUnstructured("", 9), "");
}

std::string PercentDecode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() + 0) {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

TEST(HeaderEncode, ParametersQuotedOrInRfc2231Sections) {
  EXPECT_EQ(EncodeParameter("name", "report.pdf"), "name=\"report.pdf\"");
  EXPECT_EQ(EncodeParameter("name", "a \"b\" c\\d.txt"), "name=\"a \\\"b\\\" c\\\\d.txt\"");
  EXPECT_EQ(EncodeParameter("name", "r\xC3\xA9sum\xC3\xA9 1.doc"), "name*=utf-8''r%C3%A9sum%C3%A9%201.doc");

  std::string longAscii(130, 'x');
  longAscii[70] = '"';
  std::string sections = EncodeParameter("name", longAscii);
  EXPECT_EQ(sections.rfind("name*0=\"", 0), 0u) << sections;
  EXPECT_NE(sections.find(";\r\n\tname*2=\""), std::string::npos) << sections;

  std::string longName;
  for (int i = 0; i < 400; ++i) longName += "\xC3\xA9";
  std::string encoded = EncodeParameter("name", longName + ".exe");
  std::string joined;
  size_t i = 0;
  for (const auto& line : Lines(encoded)) {
    EXPECT_LE(line.size(), kHeaderLineTarget);
    std::string prefix = (i == 0 ? "" : "\tname*") + std::string(i == 0 ? "name*" : "") + std::to_string(i) + "*=";
    ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
    std::string value = line.substr(prefix.size());
    if (value.back() == ';') value.pop_back();
    if (i == 0) {
      ASSERT_EQ(value.rfind("utf-8''", 0), 0u);
      value = value.substr(7);
    }
    joined += PercentDecode(value);
    ++i;
  }
  EXPECT_EQ(joined, longName + ".exe");
}

}  // namespace

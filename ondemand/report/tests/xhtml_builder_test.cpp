// The XHTML writer: start and end tags by scope, the default style map joined
// with the caller's style, text cleaning, and Close.
#include "ondemand/report/xhtml_builder.h"

#include <gtest/gtest.h>

#include "ondemand/report/tests/report_fixture.h"
#include "tests/support/temp_folder.h"
#include "tests/support/temp_root.h"

namespace velmoran::ods {
namespace {

using velmoran::test::ReadFileBytes;

class Builder : public ::testing::Test {
 protected:
  std::string Write(const std::function<void(XHTMLBuilder&)>& body) {
    EXPECT_EQ(test::WriteWith(m_file, body), "");
    return ReadFileBytes(m_file);
  }
  velmoran::test::TempFolder m_dir{"xhtml"};
  std::filesystem::path m_file = m_dir / "doc.htm";
};

TEST_F(Builder, DocumentStartsWithItsDoctypeAndValidates) {
  const std::string doc = Write([](XHTMLBuilder& b) {
    b.Comment("ack=%d", 0);
    XHTMLBuilder::Element html(b, "html");
    {
      XHTMLBuilder::Element head(b, "head");
      XHTMLBuilder::Element(b, "title").Text("T");
    }
    XHTMLBuilder::Element body(b, "body");
    XhtmlBr{b};
    XHTMLBuilder::Element(b, "p").Format("%d items", 3);
  });
  EXPECT_EQ(doc.rfind("<!DOCTYPE html\nPUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\"\n"
                      "       \"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\">\n",
                      0),
            0u)
      << doc;
  EXPECT_EQ(doc.find("<?xml"), std::string::npos);
  EXPECT_NE(doc.find("<!--ack=0-->"), std::string::npos);
  EXPECT_NE(doc.find("<br/>"), std::string::npos);
  EXPECT_NE(doc.find("<p>3 items</p>"), std::string::npos);
  EXPECT_TRUE(test::ValidXhtml(m_file));
}

TEST_F(Builder, StyleTable) {
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> defaults;
    std::initializer_list<XHTMLBuilder::Attribute> attributes;
    const char* expected;
  } cases[] = {
      {"default only", {{"table", "background:gray;"}}, {}, "<table style=\"background:gray;\">"},
      {"caller only", {}, {{"style", "width:100%"}}, "<table style=\"width:100%\">"},
      {"both joined, style last",
       {{"table", "background:gray;"}},
       {{"style", "width:100%"}, {"cellspacing", "1"}},
       "<table cellspacing=\"1\" style=\"background:gray;width:100%\">"},
      {"two caller styles: the last wins", {}, {{"style", "a:1"}, {"style", "b:2"}}, "<table style=\"b:2\">"},
      {"TD's default applies to td", {{"TD", "x:y;"}}, {}, "<td style=\"x:y;\">"},
      {"a later default replaces", {{"table", "a:1;"}, {"TABLE", "b:2;"}}, {}, "<table style=\"b:2;\">"},
      {"neither: no attribute", {{"th", "x:y;"}}, {}, "<table>"},
  };
  for (const auto& c : cases) {
    const std::string doc = Write([&](XHTMLBuilder& b) {
      for (const auto& [element, style] : c.defaults) b.SetStyle(element, style);
      const bool td = std::string(c.expected).starts_with("<td");
      XHTMLBuilder::Element e(b, td ? "td" : "table", c.attributes);
    });
    EXPECT_NE(doc.find(c.expected), std::string::npos) << c.name << "\n" << doc;
  }
}

TEST_F(Builder, TextsAreCleanedAndEscaped) {
  const struct {
    std::string in;
    std::string out;
  } clean[] = {
      {"plain ü", "plain ü"},
      {std::string("a\0b", 3), "a\xEF\xBF\xBD" "b"},
      {"tab\tline\ncr\r", "tab\tline\ncr\r"},
      {"\x01\x1F", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"bad \xFF\xFE end", "bad \xEF\xBF\xBD\xEF\xBF\xBD end"},
      {"cut \xE2\x82", "cut \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong \xC0\xAF", "overlong \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate \xED\xA0\x80", "surrogate \xEF\xBF\xBD"},
      {"nonchar \xEF\xBF\xBF", "nonchar \xEF\xBF\xBD"},
      {"emoji \xF0\x9F\x98\x80", "emoji \xF0\x9F\x98\x80"},
  };
  for (const auto& c : clean) EXPECT_EQ(CleanXmlText(c.in), c.out) << c.in;

  const std::string doc = Write([](XHTMLBuilder& b) {
    b.Comment("user=%s", "a--b-");
    XHTMLBuilder::Element p(b, "p", {{"title", "q\"<&>'\x01"}});
    p.Text("]]> <b>&amp; \x02");
  });
  EXPECT_NE(doc.find("<!--user=a- -b- -->"), std::string::npos) << doc;
  EXPECT_NE(doc.find("]]&gt; &lt;b&gt;&amp;amp; \xEF\xBF\xBD"), std::string::npos) << doc;
  EXPECT_NE(doc.find("title=\"q&quot;&lt;&amp;&gt;'&#xFFFD;\""), std::string::npos) << doc;
}

TEST_F(Builder, CloseEndsOpenElementsOnceAndLaterScopesWriteNothing) {
  const std::string doc = Write([](XHTMLBuilder& b) {
    XHTMLBuilder::Element html(b, "html");
    XHTMLBuilder::Element body(b, "body");
    b.Close();
    b.Close();
    EXPECT_THROW(XHTMLBuilder::Element(b, "p"), XhtmlError);
  });
  EXPECT_NE(doc.find("<body/>"), std::string::npos) << doc;
  EXPECT_EQ(doc.find("</html>"), doc.rfind("</html>"));
  EXPECT_EQ(doc.find("<p"), std::string::npos);
}

TEST_F(Builder, WriteFailureThrows) {
  // A descriptor that cannot be written: the first flush fails.
  const int fd = ::open(m_file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_THROW(
      {
        XHTMLBuilder b(fd);
        XHTMLBuilder::Element(b, "html").Text(std::string(100000, 'x'));
        b.Close();
      },
      XhtmlError);
  ::close(fd);
}

}  // namespace
}  // namespace velmoran::ods

// The files a client unpacks from RTF objects, calendar inline binaries and
// PDF embedded files, and which reading a part's type, name or first bytes
// asks for: known shapes and what must not come out of them.
#include "mime/carriers.h"

#include <string>
#include <vector>

#include "mime/tests/mime_fixture.h"
#include "tests/support/carrier_files.h"
#include "tests/support/mail_shapes.h"

namespace velmoran::mime {
namespace {

using testing::MimeTest;
using testing::S;
using velmoran::test::shapes::Base64;
using velmoran::test::shapes::Mfc;
namespace cf = velmoran::test::carriers;

// Binary bytes with line ends, NULs, braces and backslashes.
const std::string kCarriedFile =
    std::string("MZ\x90\0\x03\r\n{\\}\xff", 12) + "the carried file " + std::string(100, '\xc0') + "\r\n";

std::vector<std::string> Found(const std::string& content, Carrier carrier) {
  std::vector<std::string> files;
  ReadCarried(Mfc(content), carrier, [&](CMfcString&& f) {
    files.push_back(S(f));
    return true;
  });
  return files;
}

class Carriers : public MimeTest {};

TEST_F(Carriers, RtfObjectsGiveTheFileAClientWritesOut) {
  const std::string package = cf::PackageObject("tool.exe", kCarriedFile);
  const std::string own = cf::Ole1Object("Word.Document.8", kCarriedFile);
  // Native data written with its own length before it, as OLE2's
  // Ole10Native stream keeps it.
  const std::string sized =
      cf::Ole1Object("Package", cf::Le32(0) + cf::PackageNative("a.exe", "C:\\a.exe", kCarriedFile));
  struct Case {
    const char* what;
    std::string rtf;
    std::vector<std::string> expected;
  } cases[] = {
      {"a Package, lower case", cf::RtfWithObject(cf::Hex(package, false, 128)), {kCarriedFile}},
      {"upper case, broken and blank-separated", cf::RtfWithObject(cf::Hex(package, true, 70, 5)), {kCarriedFile}},
      {"another class: its native data", cf::RtfWithObject(cf::Hex(own), "Word.Document.8"), {kCarriedFile}},
      {"the bare file", cf::RtfWithObject(cf::Hex(kCarriedFile, false, 64)), {kCarriedFile}},
      {"native data after its length", cf::RtfWithObject(cf::Hex(sized)), {kCarriedFile}},
      {"control words, ignorable groups and \\bin among the data",
       "{\\rtf1{\\object{\\*\\OBJDATA " + cf::Hex(kCarriedFile.substr(0, 10)) + "{\\*\\junk 4142}\\par " + "\\bin" +
           std::to_string(kCarriedFile.size() - 20) + " " + kCarriedFile.substr(10, kCarriedFile.size() - 20) + "{" +
           cf::Hex(kCarriedFile.substr(kCarriedFile.size() - 10)) + "}}}}",
       {kCarriedFile}},
      {"two objects",
       cf::RtfWithObject(cf::Hex(kCarriedFile)) + cf::RtfWithObject(cf::Hex(package)),
       {kCarriedFile, kCarriedFile}},
      // Its OLE1 header takes 34 bytes.
      {"a Package cut short: what stands of its native data",
       cf::RtfWithObject(cf::Hex(package.substr(0, 40))),
       {package.substr(34, 6)}},
      {"a picture and no object", cf::RtfWithPicture(), {}},
      {"\\objdatax is another word", "{\\rtf1{\\objdatax 414243}}", {}},
      {"no data", "{\\rtf1{\\object{\\*\\objdata }}}", {}},
      {"unclosed", "{\\rtf1{\\object{\\*\\objdata 4142", {"AB"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Found(c.rtf, Carrier::kRtf), c.expected);
  }
}

TEST_F(Carriers, CalendarsGiveTheirInlineBinaries) {
  std::string b64 = Base64(kCarriedFile);
  std::erase(b64, '\r');
  std::erase(b64, '\n');
  const std::string folded = cf::InlineAttach(b64);
  std::string lf = folded;
  std::erase(lf, '\r');
  std::string tabs = folded;
  for (size_t at = 0; (at = tabs.find("\r\n ", at)) != std::string::npos;) tabs[at += 2] = '\t';
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> expected;
  } cases[] = {
      {"folded on CR LF and a space", cf::Calendar(folded), {kCarriedFile}},
      {"folded on LF", cf::Calendar(lf), {kCarriedFile}},
      {"folded on a tab", cf::Calendar(tabs), {kCarriedFile}},
      {"vCard's B, quoted, a colon in a parameter",
       cf::Calendar("ATTACH;X-NOTE=\"a:b\";encoding=\"b\":" + b64 + "\r\n"),
       {kCarriedFile}},
      {"the parameter folded too",
       cf::Calendar("ATTACH;FMTTYPE=application/octet-stream;ENCO\r\n DING=BASE64;VALUE=BINARY:" + b64 + "\r\n"),
       {kCarriedFile}},
      {"no attachment", cf::Calendar(""), {}},
      {"a URI attachment", cf::Calendar("ATTACH;FMTTYPE=application/pdf:https://example.test/a.pdf\r\n"), {}},
      {"BASE64 as a value, not a parameter", cf::Calendar("X-NOTE:ENCODING=BASE64:" + b64 + "\r\n"), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Found(c.text, Carrier::kCalendar), c.expected);
  }
}

TEST_F(Carriers, PdfsGiveTheirRawEmbeddedFiles) {
  std::string noLength = cf::PdfWithEmbeddedFile("tool.exe", kCarriedFile);
  noLength.replace(noLength.find("/Length"), 7, "/Lxngth");
  std::string indirect = cf::PdfWithEmbeddedFile("tool.exe", kCarriedFile);
  indirect.replace(indirect.find("/Length ") + 8, std::to_string(kCarriedFile.size()).size(), "9 0 R");
  std::string escaped = cf::PdfWithEmbeddedFile("tool.exe", kCarriedFile);
  escaped.replace(escaped.find("/Type /EmbeddedFile "), 20, "/Type /Embedded#46ile ");
  const std::string withEndstream = kCarriedFile + "endstream";
  const std::string pdf = cf::PdfWithEmbeddedFile("tool.exe", kCarriedFile);
  struct Case {
    const char* what;
    std::string pdf;
    std::vector<std::string> expected;
  } cases[] = {
      {"no filter", cf::PdfWithEmbeddedFile("tool.exe", kCarriedFile), {kCarriedFile}},
      {"no length", noLength, {kCarriedFile}},
      {"an indirect length", indirect, {kCarriedFile}},
      {"an escaped name", escaped, {kCarriedFile}},
      {"\"endstream\" inside, its length tells", cf::PdfWithEmbeddedFile("t.exe", withEndstream), {withEndstream}},
      {"a filter", cf::PdfWithEmbeddedFile("tool.exe", kCarriedFile, "/FlateDecode"), {}},
      {"a filter array", cf::PdfWithEmbeddedFile("tool.exe", kCarriedFile, "[/ASCIIHexDecode]"), {}},
      {"a stream of another type", "1 0 obj << /Length 3 >>\r\nstream\r\nabc\r\nendstream endobj", {}},
      {"cut inside the file: what stands of it",
       pdf.substr(0, pdf.find(">>\r\nstream\r\n") + 12 + 20),
       {kCarriedFile.substr(0, 20)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Found(c.pdf, Carrier::kPdf), c.expected);
  }
}

TEST_F(Carriers, TypeNameOrFirstBytesSayWhichReading) {
  EXPECT_EQ(CarrierOf("TEXT", "rtf", ""), Carrier::kRtf);
  EXPECT_EQ(CarrierOf("application", "RTF", ""), Carrier::kRtf);
  EXPECT_EQ(CarrierOf("application", "octet-stream", "Notes.RTF"), Carrier::kRtf);
  EXPECT_EQ(CarrierOf("text", "calendar", ""), Carrier::kCalendar);
  EXPECT_EQ(CarrierOf("application", "ics", ""), Carrier::kCalendar);
  EXPECT_EQ(CarrierOf("", "", "invite.ics"), Carrier::kCalendar);
  EXPECT_EQ(CarrierOf("", "", "old.vcs"), Carrier::kCalendar);
  EXPECT_EQ(CarrierOf("application", "pdf", ""), Carrier::kPdf);
  EXPECT_EQ(CarrierOf("", "", "a.pdf"), Carrier::kPdf);
  EXPECT_EQ(CarrierOf("image", "rtf", "rtf"), Carrier::kNone);
  EXPECT_EQ(CarrierOf("text", "plain", "a.txt"), Carrier::kNone);
  EXPECT_EQ(CarrierOfContent("{\\rtf1\\ansi"), Carrier::kRtf);
  EXPECT_EQ(CarrierOfContent("{\\rtxyz"), Carrier::kRtf);
  EXPECT_EQ(CarrierOfContent(" {\\rtf1"), Carrier::kNone);
  EXPECT_EQ(CarrierOfContent("\xEF\xBB\xBF\r\nbegin:vcalendar\r\n"), Carrier::kCalendar);
  EXPECT_EQ(CarrierOfContent(std::string(1000, ' ') + "%PDF-1.4"), Carrier::kPdf);
  EXPECT_EQ(CarrierOfContent(std::string(1020, ' ') + "%PDF-1.4"), Carrier::kNone);
  EXPECT_EQ(CarrierOfContent("hello"), Carrier::kNone);
}

}  // namespace
}  // namespace velmoran::mime

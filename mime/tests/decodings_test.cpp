// What readers make of a body where they differ (other decodings), and the
// mails a file holds (mbox, opaque-signed S/MIME): known shapes and what
// must not come out of them.
#include "mime/decodings.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "mime/codec.h"
#include "mime/enclosed.h"
#include "mime/mechanism.h"
#include "mime/message.h"
#include "mime/tests/mime_fixture.h"
#include "mime/yenc.h"
#include "tests/support/carrier_files.h"
#include "tests/support/mail_shapes.h"
#include "tests/support/run_program.h"

namespace velmoran::mime {
namespace {

using testing::MimeTest;
using testing::S;
using velmoran::test::shapes::Base64;
using velmoran::test::shapes::Mfc;
using velmoran::test::shapes::QpEveryByte;
using velmoran::test::shapes::SignedData;

// Binary bytes with line ends, NULs and 8-bit bytes.
const std::string kFile = std::string("MZ\x90\0\x03\r\n\n\xff", 9) + "the file itself, long enough for several lines " +
                          std::string(120, '\xc0') + "\r\n";

class Decodings : public MimeTest {};

TEST_F(Decodings, Base64LinesPassOverLinesThatAreNoBase64) {
  struct Case {
    const char* what;
    std::string text;
    int32_t skipped;
  } cases[] = {
      {"clean", Base64(kFile), 0},
      {"a junk first line", "this line is no base64!\r\n" + Base64(kFile), 1},
      {"a first line of letters, no multiple of four", "junkjunkx\r\n" + Base64(kFile), 1},
      {"junk lines between, LF line ends", "junk!\n" + Base64(kFile).insert(78, "-- cut here --\r\n"), 2},
      {"blank lines and blanks around lines", "\r\n  " + Base64(kFile) + "\r\n\r\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CMfcString out;
    EXPECT_EQ(DecodeBase64Lines(Mfc(c.text), out).code, c.skipped);
    EXPECT_EQ(CheckBase64Lines(Mfc(c.text)).code, c.skipped);
    EXPECT_EQ(S(out), kFile);
  }
  // A short last line is kept; the same line before another is not.
  CMfcString out;
  EXPECT_EQ(DecodeBase64Lines(Mfc("YWJj\r\nYQ"), out).code, 0);
  EXPECT_EQ(S(out), "abca");
  EXPECT_EQ(DecodeBase64Lines(Mfc("YQ\r\nYWJj"), out).code, 1);
  EXPECT_EQ(S(out), "abc");
}

TEST_F(Decodings, OtherDecodingsAreWhatLenientReadersDecode) {
  struct Case {
    const char* what;
    std::string encoding;
    std::string body;
    bool text;
    bool holdsFile;  // one decoding is the file
    size_t count;
  } cases[] = {
      {"base64", "base64", Base64(kFile), false, false, 0},
      {"base64 with a junk first line", "base64", "no base64 here!\r\n" + Base64(kFile), false, true, 1},
      {"unknown name, base64", "bas64", Base64(kFile), false, true, 1},
      {"base64 with a parameter", "base64; x=1", Base64(kFile), false, true, 1},
      {"unknown name, base64 with a junk first line", "x-base64", "junk!\r\n" + Base64(kFile), false, true, 2},
      {"unknown name, quoted-printable", "x-qp", QpEveryByte(kFile, true, true), false, true, 1},
      {"unknown name, quoted-printable text", "qp", QpEveryByte(kFile, false, false), true, true, 1},
      {"unknown name, prose", "x-unknown", "Dear Ann,\r\nthe minutes are attached.\r\nBob\r\n", true, false, 0},
      {"quoted-printable", "quoted-printable", QpEveryByte(kFile, false, false), false, false, 0},
      {"7bit", "7bit", "plain text\r\n", true, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const CMfcString body = Mfc(c.body);
    const std::vector<CMfcString> decodings = OtherDecodings(body, BodyFields{MechanismCode(Mfc(c.encoding)), c.text});
    EXPECT_EQ(decodings.size(), c.count);
    EXPECT_EQ(std::any_of(decodings.begin(), decodings.end(), [](const CMfcString& d) { return S(d) == kFile; }),
              c.holdsFile);
    for (const CMfcString& d : decodings) EXPECT_FALSE(d == body);
  }
  // The entity form reads the part's own fields.
  const std::string part =
      "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: b64\r\n\r\n" + Base64(kFile);
  MfcMessageHolder entity(CMfcMessage::Create(Mfc(part), nullptr));
  ASSERT_TRUE(entity);
  const std::vector<CMfcString> decodings = OtherDecodings(*entity.Get());
  ASSERT_EQ(decodings.size(), 1u);
  EXPECT_EQ(S(decodings[0]), kFile);
  // yEnc by the names a mail client decodes as yEnc, and by no other.
  CMfcString yenc;
  EncodeYenc(Mfc(kFile), yenc, "f.bin");
  for (const auto& [encoding, decoded] : std::vector<std::pair<std::string, bool>>{
           {"x-yencode", true}, {"X-YEncode", true}, {"\"yencode\"", true}, {"x-yenc", false}, {"ybegin", false}}) {
    SCOPED_TRACE(encoding);
    EXPECT_EQ(IsYencName(encoding), decoded);
    MfcMessageHolder y(CMfcMessage::Create(
        Mfc("Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: " + encoding + "\r\n\r\n" + S(yenc)),
        nullptr));
    ASSERT_TRUE(y);
    const std::vector<CMfcString> ys = OtherDecodings(*y.Get());
    EXPECT_EQ(std::any_of(ys.begin(), ys.end(), [](const CMfcString& d) { return S(d) == kFile; }), decoded);
  }
}

// What a carrier in a part holds (mime/carriers.h) is among its other
// decodings, whatever the part's transfer encoding, found by the part's
// type, its file name or the content's first bytes; a carrier that holds
// nothing adds nothing.
TEST_F(Decodings, CarriedFilesAreOtherDecodings) {
  namespace cf = velmoran::test::carriers;
  const std::string rtf = cf::RtfWithObject(cf::Hex(cf::PackageObject("tool.exe", kFile)));
  std::string b64 = Base64(kFile);
  std::erase(b64, '\r');
  std::erase(b64, '\n');
  const std::string ics = cf::Calendar(cf::InlineAttach(b64));
  const std::string pdf = cf::PdfWithEmbeddedFile("tool.exe", kFile);
  struct Case {
    const char* what;
    std::string part;
    bool holdsFile;
  } cases[] = {
      {"RTF attachment, base64",
       "Content-Type: application/rtf\r\nContent-Transfer-Encoding: base64\r\n\r\n" + Base64(rtf), true},
      {"RTF by its name, quoted-printable",
       "Content-Type: application/octet-stream; name=a.rtf\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" +
           QpEveryByte(rtf, false, false),
       true},
      {"RTF by its first bytes, a plain text", "Content-Type: text/plain\r\n\r\n" + rtf, true},
      {"RTF by its first bytes, no Content-Type", "Subject: x\r\n\r\n" + rtf, true},
      {"RTF sent in an encoding by an unknown name",
       "Content-Type: text/plain\r\nContent-Transfer-Encoding: bas64\r\n\r\n" + Base64(rtf), true},
      {"calendar part", "Content-Type: text/calendar; method=REQUEST\r\n\r\n" + ics, true},
      {"calendar by its first bytes, base64",
       "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n" + Base64(ics), true},
      {"PDF attachment", "Content-Type: application/pdf\r\nContent-Transfer-Encoding: base64\r\n\r\n" + Base64(pdf),
       true},
      {"RTF with a picture", "Content-Type: text/rtf\r\n\r\n" + cf::RtfWithPicture(), false},
      {"invitation without an attachment", "Content-Type: text/calendar\r\n\r\n" + cf::Calendar(""), false},
      {"RTF text further down a plain text", "Content-Type: text/plain\r\n\r\nsee\r\n" + rtf, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MfcMessageHolder entity(CMfcMessage::Create(Mfc(c.part), nullptr));
    ASSERT_TRUE(entity);
    const std::vector<CMfcString> decodings = OtherDecodings(*entity.Get());
    EXPECT_EQ(std::any_of(decodings.begin(), decodings.end(), [](const CMfcString& d) { return S(d) == kFile; }),
              c.holdsFile);
    if (!c.holdsFile) {
      EXPECT_TRUE(decodings.empty());
    }
  }
  // More files than are listed alone: the rest, in order, in one more.
  std::string many, rest;
  std::vector<std::string> alone;
  for (size_t i = 0; i < kMaxCarriedFiles + 2; ++i) {
    const std::string data = "object number " + std::to_string(i);
    many += "{\\object{\\*\\objdata " + cf::Hex(data) + "}}";
    if (i < kMaxCarriedFiles) {
      alone.push_back(data);
    } else {
      rest += data;
    }
  }
  alone.push_back(rest);
  std::vector<std::string> got;
  for (const CMfcString& d : OtherDecodings(Mfc("{\\rtf1" + many + "}"), BodyFields{kCte7bit, true, false, false}))
    got.push_back(S(d));
  EXPECT_EQ(got, alone);
}

// A file carried as it stands whose lines end in CR LF (a binary file's bare
// line feeds become CR LF in SMTP) is also read with line feeds alone, as a
// mail store that keeps lines so gives it back; a text, or a file in an
// encoding whose escapes say what each byte is, is not.
TEST_F(Decodings, AFileCarriedAsItStandsIsAlsoReadWithLineFeeds) {
  const std::string lines = "MZ\x90\r\nfile\rbytes\r\n\r\nend";
  struct Case {
    const char* what;
    BodyFields fields;
    std::string body;
    std::string expected;  // the one decoding; empty: none
  } cases[] = {
      {"file, no encoding", {kCteNone, false, true, false}, lines, "MZ\x90\nfile\rbytes\n\nend"},
      {"file, 7bit", {kCte7bit, true, true, false}, lines, "MZ\x90\nfile\rbytes\n\nend"},
      {"file, 8bit", {kCte8bit, false, true, false}, lines, "MZ\x90\nfile\rbytes\n\nend"},
      {"file, binary", {kCteBinary, false, true, false}, lines, "MZ\x90\nfile\rbytes\n\nend"},
      {"file, 8bit, line feeds already", {kCte8bit, false, true, false}, "MZ\x90\nfile\rbytes\n", ""},
      {"text, 8bit", {kCte8bit, true, false, false}, lines, ""},
      {"file, quoted-printable", {kCteQuotedPrintable, false, true, false}, lines, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<CMfcString> decodings = OtherDecodings(Mfc(c.body), c.fields);
    ASSERT_EQ(decodings.size(), c.expected.empty() ? 0u : 1u);
    if (!c.expected.empty()) {
      EXPECT_EQ(S(decodings[0]), c.expected);
    }
  }
  // An entity is a file by its name or by content that is no text.
  for (const auto& [fields, file] : std::vector<std::pair<std::string, bool>>{
           {"Content-Type: text/plain\r\n", false},
           {"Content-Type: text/plain; name=\"a.txt\"\r\n", true},
           {"Content-Type: text/plain\r\nContent-Disposition: attachment; filename=a.txt\r\n", true},
           {"Content-Type: application/octet-stream\r\n", true},
           {"", false}}) {
    SCOPED_TRACE(fields);
    MfcMessageHolder entity(
        CMfcMessage::Create(Mfc(fields + "Content-Transfer-Encoding: 8bit\r\n\r\n" + lines), nullptr));
    ASSERT_TRUE(entity);
    EXPECT_EQ(SavedAsFile(*entity.Get()), file);
    EXPECT_EQ(OtherDecodings(*entity.Get()).size(), file ? 1u : 0u);
  }
}

// The data: URIs of HTML, SVG, CSS and XML, as a browser decodes them:
// quoted or bare, base64 or percent-encoded, in a body of any transfer
// encoding; each listed once, the first kMaxDataUris alone and those past
// them in one more; none in other types of text, nor a "data:" that is no
// URI.
TEST_F(Decodings, DataUrisOfMarkupAreTheirDecodedData) {
  const std::string b64 = [] {
    std::string t = Base64(kFile);
    std::erase_if(t, [](char c) { return c == '\r' || c == '\n'; });
    return t;
  }();
  const auto escaped = [](unsigned char c) {
    return std::string{'%', "0123456789ABCDEF"[c >> 4], "0123456789ABCDEF"[c & 15]};
  };
  std::string percent;
  for (unsigned char c : kFile) percent += std::isalnum(c) ? std::string(1, static_cast<char>(c)) : escaped(c);
  const std::string link = "<p><a href=\"data:application/octet-stream;base64," + b64 + "\">x</a></p>\r\n";
  const auto Referenced = [](const std::string& text, const char* slash, const char* plus) {
    std::string out;
    for (char c : text) out += c == '/' ? std::string(slash) : c == '+' ? std::string(plus) : std::string(1, c);
    return out;
  };
  const auto EveryPercent = [&](const std::string& text) {
    std::string out;
    for (char c : text) out += escaped(static_cast<unsigned char>(c));
    return out;
  };
  struct Case {
    const char* what;
    std::string type;  // subtype
    int32_t cte;
    std::string body;
    std::vector<std::string> expected;
    // Only these: a URI a browser reads otherwise is decoded as it stands
    // too, which gives other bytes.
    bool only = true;
  } cases[] = {
      {"a link", "html", kCteNone, link, {kFile}},
      {"an image, single quotes, folded base64",
       "html",
       kCte7bit,
       "<img src= ' DATA:image/png;BASE64," + b64.substr(0, 40) + "\r\n  " + b64.substr(40) + "'>",
       {kFile}},
      {"a CSS url, bare", "html", kCte8bit, "<style>b { background: url(data:;base64," + b64 + ") }</style>", {kFile}},
      {"a CSS part, quoted url", "css", kCteNone, "b { background: url(\"data:x/y;base64," + b64 + "\"); }", {kFile}},
      {"percent-encoded", "html", kCteNone, "<a href=\"data:application/octet-stream," + percent + "\">x</a>", {kFile}},
      {"a parameter before base64, escaped base64",
       "html",
       kCteNone,
       "<a href='data:application/x;name=a.exe ; base64 ," + escaped(b64[0]) + b64.substr(1) + "'>",
       {kFile}},
      {"a line end in base64", "html", kCteNone, "<a href=\"data:application/x;base\r\n64," + b64 + "\">", {kFile}},
      {"SVG",
       "svg+xml",
       kCteNone,
       "<svg xmlns='http://www.w3.org/2000/svg'><image xlink:href=\"data:application/octet-stream;base64," + b64 +
           "\"/></svg>",
       {kFile}},
      {"XHTML, base64", "xhtml+xml", kCteBase64, Base64(link), {kFile}},
      {"HTML, quoted-printable", "html", kCteQuotedPrintable, QpEveryByte(link, false, false), {kFile}},
      {"the same URI twice", "html", kCteNone, link + link, {kFile}},
      {"character references, decimal",
       "html",
       kCteNone,
       "<img src=\"data:image/png;base64," + Referenced(b64, "&#47;", "&#43") + "\">",
       {kFile},
       false},
      {"character references, hexadecimal and named, the scheme too",
       "html",
       kCteNone,
       "<a href='&#x64;ata&colon;application/x;base64," + Referenced(b64, "&#X2f;", "&plus;") + "'>",
       {kFile},
       false},
      {"every character percent-encoded",
       "html",
       kCteNone,
       "<a href=\"data:application/x;base64," + EveryPercent(b64) + "\">",
       {kFile}},
      {"tabs and line ends in the scheme", "html", kCteNone, "<a href=\"d\ta\r\nt\na:;base64," + b64 + "\">", {kFile}},
      {"CSS escapes in a style element",
       "html",
       kCteNone,
       "<style>p { background: url(\"data\\3a application/x;base64," + b64 + "\") }</style>",
       {kFile},
       false},
      {"a CSS escape in a style attribute",
       "html",
       kCteNone,
       "<p style=\"background:url(data\\:;base64," + b64 + ")\">x</p>",
       {kFile},
       false},
      {"a CSS part, escape at the end of a line",
       "css",
       kCteNone,
       "p { background: url(data\\00003A\r\n;base64," + b64 + ") }",
       {kFile},
       false},
      {"references that make no URI", "html", kCteNone, "<p>&amp; &#0; &#x110000; &unknown; &#;</p>", {}},
      {"plain text", "plain", kCteNone, link, {}},
      {"no URI", "html", kCteNone, "metadata:;base64," + b64 + " and data:no comma", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BodyFields fields{c.cte, true, false, IsMarkupSubtype(c.type)};
    std::vector<std::string> got;
    for (const CMfcString& d : OtherDecodings(Mfc(c.body), fields)) got.push_back(S(d));
    if (c.only) {
      EXPECT_EQ(got, c.expected);
    } else {
      for (const std::string& e : c.expected) EXPECT_NE(std::find(got.begin(), got.end(), e), got.end());
    }
  }
  // More URIs than are listed alone: the rest, in order, in one more.
  std::string page, rest;
  std::vector<std::string> alone;
  for (size_t i = 0; i < kMaxDataUris + 3; ++i) {
    const std::string data = "file number " + std::to_string(i);
    page += "<img src=\"data:text/plain;base64," + Base64(data) + "\">";
    if (i < kMaxDataUris) {
      alone.push_back(data);
    } else {
      rest += data;
    }
  }
  alone.push_back(rest);
  std::vector<std::string> got;
  for (const CMfcString& d : OtherDecodings(Mfc(page), BodyFields{kCteNone, true, false, true})) got.push_back(S(d));
  EXPECT_EQ(got, alone);
  // The entity form reads the type from the part's own fields; an SVG
  // image is a file too.
  MfcMessageHolder entity(CMfcMessage::Create(Mfc("Content-Type: image/SVG+XML\r\n\r\n" + link), nullptr));
  ASSERT_TRUE(entity);
  got.clear();
  for (const CMfcString& d : OtherDecodings(*entity.Get())) got.push_back(S(d));
  EXPECT_EQ(got, (std::vector<std::string>{kFile, link.substr(0, link.size() - 2) + "\n"}));
}

TEST_F(Decodings, MboxMailsSplitAtFromLinesAfterAnEmptyLine) {
  const std::string from = "From bob@example.net Mon Dec 14 12:00:00 2026\r\n";
  const std::string one = "Subject: one\r\n\r\nhello\r\nFrom the start of a line, no mail\r\n";
  const std::string two = "Subject: two\r\n\r\nbody two\r\n";
  std::vector<CMfcString> mails;
  ASSERT_TRUE(MboxMails(Mfc(from + one + "\r\n" + from + two), mails, 10));
  ASSERT_EQ(mails.size(), 2u);
  EXPECT_EQ(S(mails[0]), one + "\r\n");
  EXPECT_EQ(S(mails[1]), two);
  // LF line ends; a lone mail.
  ASSERT_TRUE(MboxMails(Mfc("From x\nSubject: a\n\nb\n\nFrom y\nSubject: c\n"), mails, 10));
  ASSERT_EQ(mails.size(), 2u);
  EXPECT_EQ(S(mails[1]), "Subject: c\n");
  ASSERT_TRUE(MboxMails(Mfc(from + two), mails, 10));
  EXPECT_EQ(mails.size(), 1u);
  // No mbox; more mails than asked for.
  EXPECT_FALSE(MboxMails(Mfc(two), mails, 10));
  EXPECT_FALSE(MboxMails(Mfc(from + one + "\r\n" + from + two + "\r\n" + from + two), mails, 2));
}

TEST_F(Decodings, SignedDataGivesItsContentInDerAndBer) {
  const std::string content = "MIME-Version: 1.0\r\n\r\n" + std::string(350, 'x');
  for (bool indefinite : {false, true}) {
    SCOPED_TRACE(indefinite ? "BER" : "DER");
    const std::string der = SignedData(content, indefinite);
    CMfcString out;
    ASSERT_TRUE(SignedDataContent(Mfc(der), out));
    EXPECT_EQ(S(out), content);
    // Cut before the content's end, it gives nothing.
    for (size_t cut : {size_t{1}, size_t{12}, der.size() / 2, der.rfind('x')}) {
      EXPECT_FALSE(SignedDataContent(Mfc(der.substr(0, cut)), out)) << cut;
      EXPECT_TRUE(out.empty());
    }
  }
  using velmoran::test::shapes::Ber;
  CMfcString out;
  // Another content type (enveloped data); a detached signature.
  const std::string signedOid("\x2A\x86\x48\x86\xF7\x0D\x01\x07\x02", 9);
  std::string enveloped = SignedData(content, false);
  enveloped[enveloped.find(signedOid) + 8] = '\x03';
  EXPECT_FALSE(SignedDataContent(Mfc(enveloped), out));
  const std::string detached = Ber(
      0x30, Ber(0x06, signedOid) +
                Ber(0xA0, Ber(0x30, Ber(0x02, "\x01") + Ber(0x31, "") +
                                        Ber(0x30, Ber(0x06, std::string("\x2A\x86\x48\x86\xF7\x0D\x01\x07\x01", 9))) +
                                        Ber(0x31, ""))));
  EXPECT_FALSE(SignedDataContent(Mfc(detached), out));
  // Constructed octet strings nested past the depth bound.
  std::string nested = Ber(0x04, "deep");
  for (int i = 0; i < 40; ++i) nested = Ber(0x24, nested, true);
  std::string deep = SignedData("x", true);
  const std::string piece = Ber(0x24, Ber(0x04, "x"), true);
  deep.replace(deep.find(piece), piece.size(), nested);
  EXPECT_FALSE(SignedDataContent(Mfc(deep), out));
}

// Signatures openssl makes, DER (smime) and streamed BER (cms -stream),
// give the signed entity back byte for byte.
TEST_F(Decodings, OpenSslSignaturesGiveTheSignedEntity) {
  namespace fs = std::filesystem;
  if (!fs::exists("/usr/bin/openssl")) GTEST_SKIP() << "openssl is not installed";
  const fs::path dir = m_root.path() / "smime";
  fs::create_directories(dir);
  const std::string entity =
      "Content-Type: application/octet-stream; name=\"a.bin\"\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\n" +
      Base64(kFile);
  std::ofstream(dir / "in.eml", std::ios::binary) << entity;
  std::string output;
  ASSERT_EQ(velmoran::test::RunProgram({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "k.pem",
                                        "-out", "c.pem", "-subj", "/CN=velmoran", "-days", "1"},
                                       dir, &output),
            0)
      << output;
  const std::vector<std::string> sign = {"-nodetach", "-binary", "-in",   "in.eml",   "-signer",
                                         "c.pem",     "-inkey",  "k.pem", "-outform", "DER"};
  for (const char* form : {"smime", "cms"}) {
    SCOPED_TRACE(form);
    std::vector<std::string> argv = {"openssl", form, "-sign", "-out", "signed.p7m"};
    argv.insert(argv.end(), sign.begin(), sign.end());
    if (std::string(form) == "cms") argv.push_back("-stream");
    ASSERT_EQ(velmoran::test::RunProgram(argv, dir, &output), 0) << output;
    std::ostringstream bytes;
    bytes << std::ifstream(dir / "signed.p7m", std::ios::binary).rdbuf();
    CMfcString content;
    ASSERT_TRUE(SignedDataContent(Mfc(bytes.str()), content));
    EXPECT_EQ(S(content), entity);
  }
}

TEST_F(Decodings, AnOpaqueSignedEntityCarriesItsMimeEntity) {
  const std::string inner = "Content-Type: text/plain\r\n\r\nsigned text";
  const auto entity = [&](const std::string& type) {
    return "Content-Type: " + type + "\r\nContent-Transfer-Encoding: base64\r\n\r\n" + Base64(SignedData(inner, true));
  };
  struct Case {
    std::string type;
    bool opens;
  } cases[] = {
      {"application/pkcs7-mime; smime-type=signed-data; name=smime.p7m", true},
      {"application/x-pkcs7-mime", true},
      {"application/pkcs7-mime; smime-type=enveloped-data", false},
      {"application/octet-stream", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    MfcMessageHolder message(CMfcMessage::Create(Mfc(entity(c.type)), nullptr));
    ASSERT_TRUE(message);
    CMfcString text;
    EXPECT_EQ(SignedEntity(*message.Get(), text), c.opens);
    EXPECT_EQ(S(text), c.opens ? inner : "");
  }
}

}  // namespace
}  // namespace velmoran::mime
